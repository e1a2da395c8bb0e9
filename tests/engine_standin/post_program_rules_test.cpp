// Every built-in post's programs, read back line by line by a reader of this
// test's own (it shares no code with the writer): the torch fires only at or
// above the pierce height once the last probe has zeroed Z, no probe runs
// under inverse time, each promise of the post's header is kept, arcs stay
// on their circle, chords within the machine's chord tolerance, and an inch
// machine gets the same program in inches.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine_standin/builtin_posts.h"
#include "engine_standin/lua_post.h"
#include "engine_standin/standin.h"

namespace spindrake::standin {
namespace {

using base::Json;

constexpr double kPierceMm = 3.8;
constexpr double kCutMm = 1.5;
constexpr double kPierceSec = 0.5;
constexpr double kKerfMm = 1.4;
constexpr double kFloatMm = 0.6;      // the floating head's switch travel
constexpr double kChordTolMm = 0.01;  // the machine's chord tolerance
constexpr double kSafeMm = 10;        // clear of the stock

// What a post writes to fire and stop the torch. `self_piercing` words
// leave the pierce to the controller: no dwell follows them.
struct TorchWord {
  const char* word;
  bool self_piercing = false;
};
struct PostWords {
  const char* id;
  std::vector<TorchWord> on;
  std::vector<const char*> off;
};
const PostWords kPosts[] = {
    {"candcnc_commandcnc", {{"M3"}}, {"M5"}},
    {"centroid_acorn", {{"M61"}, {"M150"}}, {"M62"}},
    {"edingcnc", {{"M3"}}, {"M5"}},
    {"flashcut", {{"G600", true}, {"M50"}}, {"M51"}},
    {"generic_g94", {{"M3"}}, {"M5"}},
    {"grblhal", {{"M3"}}, {"M5"}},
    {"hypertherm_eia", {{"M07"}}, {"M08"}},
    {"langmuir_firecontrol", {{"M3"}}, {"M5"}},
    {"linuxcnc_qtplasmac", {{"M3"}}, {"M5"}},
    {"mach3", {{"M3"}}, {"M5"}},
    // M62 would wait for the next move, after the pierce dwell.
    {"mach4_ess", {{"M64 P0"}}, {"M63 P0"}},
    {"masso_g3", {{"M3"}}, {"M5"}},
    {"myplasm_cnc", {{"M3"}}, {"M5"}},
    {"planetcnc", {{"M3"}}, {"M5"}},
    {"shopsabre_wincnc", {{"M11C1"}}, {"M12C1"}},
    {"simcnc", {{"M3"}}, {"M5"}},
    {"starfire_fangling", {{"M07", true}}, {"M08"}},
    {"torchmate_vmd", {{"M64"}}, {"M65"}},
    {"uccnc", {{"M3"}}, {"M5"}},
};

// `code` starts with `word` as a whole word.
bool StartsWithWord(std::string_view code, std::string_view word) {
  if (!code.starts_with(word)) {
    return false;
  }
  if (code.size() == word.size()) {
    return true;
  }
  const char next = code[word.size()];
  return !(std::isdigit(static_cast<unsigned char>(next)) != 0 || next == '.');
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// One line split into its code and its comments, by the post's style.
struct SplitLine {
  std::string code;
  std::vector<std::string> comments;
  bool comment_only = false;
};

SplitLine Split(std::string_view line, std::string_view style) {
  SplitLine out;
  std::string code;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool parens = c == '(' && style != "brackets" && style != "apostrophe";
    const bool brackets = c == '[' && style == "brackets";
    if (parens || brackets) {
      const std::size_t end = line.find(parens ? ')' : ']', i);
      out.comments.emplace_back(line.substr(i + 1, (end == std::string_view::npos ? line.size() : end) - i - 1));
      i = end == std::string_view::npos ? line.size() : end;
      continue;
    }
    if ((c == ';' && style != "brackets") || (c == '\'' && style == "apostrophe")) {
      out.comments.emplace_back(line.substr(i + 1));
      break;
    }
    code += c;
  }
  out.code = Trim(code);
  out.comment_only = out.code.empty() && !out.comments.empty();
  return out;
}

// The letter words of a code line: "G1 X2.5 A-3" gives G1, X2.5, A-3. A
// value that is an expression ("Z[#5420-#5063]") has no number.
struct Word {
  char letter;
  std::string text;  // as written: "G01", "X2.5"
  std::optional<double> value;
};

std::vector<Word> Words(std::string_view code) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c < 'A' || c > 'Z' || i + 1 >= code.size()) {
      continue;
    }
    const char n = code[i + 1];
    if (n == '[' || n == '#') {
      out.push_back({c, std::string(1, c) + "[", std::nullopt});
      const std::size_t close = code.find(n == '[' ? ']' : ' ', i + 1);
      i = close == std::string_view::npos ? code.size() : close;
      continue;
    }
    if (!(std::isdigit(static_cast<unsigned char>(n)) != 0 || n == '-' || n == '+' || n == '.')) {
      continue;
    }
    std::size_t j = i + 1;
    while (j < code.size() && (std::isdigit(static_cast<unsigned char>(code[j])) != 0 || code[j] == '.' ||
                               ((code[j] == '-' || code[j] == '+') && j == i + 1))) {
      ++j;
    }
    out.push_back({c, std::string(code.substr(i, j - i)), std::strtod(std::string(code.substr(i + 1, j - i - 1)).c_str(), nullptr)});
    i = j - 1;
  }
  return out;
}

bool IsG(const Word& w, double code) { return w.letter == 'G' && w.value && std::abs(*w.value - code) < 1e-9; }

struct Point {
  double x = 0;
  double y = 0;  // Y in mm, or the rotary axis in degrees
};

// A feed move with the torch on, in mm (or mm and degrees).
struct CutMove {
  int line;
  int motion;  // 1, 2 or 3
  Point from;
  Point to;
  std::optional<Point> centre;
  double z_from = 0;
};

// What the reader found in one program.
struct Reading {
  std::vector<std::string> faults;
  std::vector<CutMove> cuts;
  std::vector<double> dwells;  // each pierce dwell's value as written
  int torch_ons = 0;
  int probes = 0;
  bool inch = false;
  bool any_g93 = false;
  bool rotary_words = false;  // a rotary axis word on a move
  bool arcs = false;
  std::vector<std::string> codes;  // code lines in order
};

// The program as a controller would run it, for the rules that hold across
// posts. `header` is the post's own table as the engine lists it.
Reading Read(const std::string& text, const Json& header, const PostWords& words) {
  Reading r;
  const std::string style = header.value("comment_style", "parens");
  const bool z_explicit = header.value("z_model", "explicit") == "explicit";
  const std::string probe_word = header.value("default_probe_gcode", "G38.2");
  const std::string rotary = header.value("rotary_axis_letter", "A");
  double scale = 1;  // mm per program unit
  bool incremental = false;
  bool inverse = false;
  bool torch = false;
  int motion = 0;
  Point at;
  std::optional<double> z;  // the tip's height over the surface, when known
  bool zeroed = true;       // no probe waits for its zero
  double last_zero = 0;             // the Z the last zeroing set
  bool zero_known = false;          // and whether it was a number
  bool macro_zero = false;          // the last touch-off zeroed Z itself
  bool probed_since_fire = false;
  std::optional<int> fired_at;  // the line of a torch-on still waiting for its dwell
  bool needs_dwell = false;
  bool cut_since_retract = false;
  int n = 0;
  auto fault = [&](const std::string& what) { r.faults.push_back("line " + std::to_string(n) + ": " + what); };

  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    ++n;
    const SplitLine line = Split(raw, style);
    const std::string& code = line.code;
    if (code.empty() || code == "%") {
      continue;
    }
    r.codes.push_back(code);
    // Subroutine touch-offs that end at the height they are given.
    if (code.starts_with("o<touchoff> call")) {
      const auto open = code.find('[');
      z = open == std::string::npos ? std::nullopt : std::optional(std::strtod(code.c_str() + open + 1, nullptr) * scale);
      zeroed = true;
      macro_zero = true;
      probed_since_fire = true;
      ++r.probes;
      continue;
    }
    const char first = code.front();
    if (std::string_view("GMXYZAIJF").find(first) == std::string_view::npos) {
      continue;  // macros, variables, conditionals, cut-chart setup
    }
    bool fired = false;
    for (const TorchWord& t : words.on) {
      if (StartsWithWord(code, t.word)) {
        fired = true;
        needs_dwell = !t.self_piercing;
      }
    }
    if (fired) {
      ++r.torch_ons;
      if (z_explicit && !zeroed) {
        fault("torch on after a probe that zeroed nothing");
      }
      // A floating head trips its switch the float travel below the surface.
      if (z_explicit && zeroed && !macro_zero && zero_known && std::abs(last_zero + kFloatMm) > 0.003) {
        fault("Z zeroed at " + std::to_string(last_zero) + " mm, not at the float travel below the surface");
      }
      if (z_explicit && !probed_since_fire) {
        fault("torch on without a probe before it");
      }
      if (z_explicit && !z) {
        fault("torch on at an unknown height");
      }
      if (z && *z < kPierceMm - 0.003) {
        fault("torch on at Z " + std::to_string(*z) + " mm, under the pierce height");
      }
      if (inverse && header.value("g93_scope", "program") == "stroke_only") {
        fault("torch on under G93 of a stroke-only post");
      }
      torch = true;
      cut_since_retract = true;
      fired_at = n;
      probed_since_fire = false;
      continue;
    }
    for (const char* off : words.off) {
      if (StartsWithWord(code, off)) {
        torch = false;
      }
    }
    const std::vector<Word> ws = Words(code);
    bool dwell = false, probe = false, g92 = false, g10 = false, touch = false, other_g = false;
    for (const Word& w : ws) {
      if (w.letter != 'G' || !w.value) {
        continue;
      }
      const double g = *w.value;
      if (IsG(w, 20) || IsG(w, 70)) {
        scale = 25.4;
        r.inch = true;
      } else if (IsG(w, 21) || IsG(w, 71)) {
        scale = 1;
      } else if (IsG(w, 90)) {
        incremental = false;
      } else if (IsG(w, 91)) {
        incremental = true;
      } else if (IsG(w, 93) || IsG(w, 93.1)) {
        inverse = true;
        r.any_g93 = true;
      } else if (IsG(w, 94)) {
        inverse = false;
      } else if (IsG(w, 0) || IsG(w, 1) || IsG(w, 2) || IsG(w, 3)) {
        motion = static_cast<int>(g);
        if (header.value("zero_pad_motion_codes", false) && w.text.size() < 3) {
          fault("motion word " + w.text + " is not zero-padded");
        }
      } else if (IsG(w, 4)) {
        dwell = true;
      } else if (std::floor(g) == 38 || std::floor(g) == 31) {
        probe = true;
        if (w.text != probe_word) {
          fault("probe " + w.text + " where the post declares " + probe_word);
        }
      } else if (IsG(w, 92)) {
        g92 = true;
      } else if (IsG(w, 10)) {
        g10 = true;
      } else if (IsG(w, 200) || IsG(w, 605)) {
        touch = true;
      } else {
        other_g = true;
      }
    }
    auto word = [&](char letter) -> const Word* {
      for (const Word& w : ws) {
        if (w.letter == letter) {
          return &w;
        }
      }
      return nullptr;
    };
    if (dwell) {
      const Word* p = word(header.value("dwell_param_word", "P").front());
      if (code.substr(0, code.find(' ')) != header.value("dwell_g_word", "G4")) {
        fault("dwell word " + code + " where the post declares " + header.value("dwell_g_word", "G4"));
      }
      if (p == nullptr || !p->value) {
        fault("dwell without its " + header.value("dwell_param_word", "P") + " word");
      } else if (fired_at) {
        r.dwells.push_back(*p->value);
      }
      fired_at.reset();
      continue;
    }
    if (probe) {
      ++r.probes;
      if (inverse) {
        fault("probe under G93");
      }
      z.reset();
      zeroed = false;
      macro_zero = false;
      zero_known = false;
      probed_since_fire = true;
      continue;
    }
    if (touch) {
      const Word* p = word('P');
      z = p != nullptr && p->value ? std::optional(*p->value * scale) : std::nullopt;
      zeroed = true;
      macro_zero = true;
      probed_since_fire = true;
      ++r.probes;
      continue;
    }
    if (g92 || g10) {
      if (const Word* zw = word('Z')) {
        zero_known = zw->value.has_value();
        last_zero = zw->value.value_or(0) * scale;
        z = zw->value ? std::optional(*zw->value * scale) : std::nullopt;
        zeroed = true;
      }
      if (const Word* xw = word('X'); xw && xw->value) {
        at.x = *xw->value * scale;
      }
      if (const Word* yw = word('Y'); yw && yw->value) {
        at.y = *yw->value * scale;
      }
      continue;
    }
    if (first == 'M' || other_g) {
      if (first == 'M') {
        continue;
      }
    }
    const Word* xw = word('X');
    const Word* yw = word('Y');
    const Word* zw = word('Z');
    const Word* aw = word(rotary.front());
    if (!xw && !yw && !zw && !aw) {
      continue;
    }
    for (char other : {'A', 'B', 'C', 'W'}) {
      if (other != rotary.front() && word(other) != nullptr) {
        fault(std::string("rotary word ") + other + " where the post declares " + rotary);
      }
    }
    if (aw) {
      r.rotary_words = true;
    }
    if (header.value("emits_explicit_motion_code_per_line", false) && first != 'G') {
      fault("a move without its motion code");
    }
    if (fired_at && needs_dwell && (xw || yw || aw || zw)) {
      fault("the torch moves before its pierce dwell");
    }
    fired_at.reset();
    Point to = at;
    auto axis = [&](const Word* w, double base, double k) {
      return w && w->value ? (incremental ? base : 0) + *w->value * k : base;
    };
    to.x = axis(xw, at.x, scale);
    to.y = aw ? axis(aw, at.y, 1) : axis(yw, at.y, scale);
    const std::optional<double> z_from = z;
    if (zw) {
      if (!zw->value || (incremental && !z)) {
        z.reset();
      } else {
        z = (incremental ? *z : 0) + *zw->value * scale;
      }
    }
    if (motion == 0 && aw && z && *z < kSafeMm && header.value("ensure_safe_z_before_rotary_rapid", false)) {
      fault("a rotary rapid with the torch low");
    }
    // The retract after a cut: back in G94 first where the post says so.
    if (motion == 0 && zw && !xw && !yw && !aw && cut_since_retract) {
      cut_since_retract = false;
      if (inverse && header.value("restores_g94_before_safe_z", false)) {
        fault("the retract runs under G93");
      }
    }
    if (motion != 0 && inverse) {
      if (word('F') == nullptr) {
        fault("a feed move under G93 without its F word");
      }
      if (!xw && !yw && !aw) {
        fault("a Z move under G93");
      }
    }
    if (motion != 0 && torch && (xw || yw || aw)) {
      CutMove m{n, motion, at, to, std::nullopt, z_from.value_or(0)};
      const double micro = header.value("micro_move_min_mm", 0.0);
      if (motion == 1 && micro > 0 && !aw && std::hypot(to.x - at.x, to.y - at.y) < micro) {
        fault("a move shorter than the post's smallest");
      }
      if (motion == 2 || motion == 3) {
        r.arcs = true;
        const Word* iw = word('I');
        const Word* jw = word('J');
        m.centre = Point{at.x + (iw && iw->value ? *iw->value * scale : 0),
                         at.y + (jw && jw->value ? *jw->value * scale : 0)};
      }
      r.cuts.push_back(m);
    }
    at = to;
  }
  if (z_explicit && header.value("emits_program_end_safe_z_before_footer", false) && z && *z < kSafeMm) {
    fault("the program ends with the torch low");
  }
  return r;
}

// The header promises a program's text keeps, whatever it cuts.
std::vector<std::string> TextFaults(const std::string& text, const Json& header, const Json& options) {
  std::vector<std::string> faults;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
  }
  const std::string percent = header.value("percent_framing", "none");
  const bool first_pct = !lines.empty() && lines.front() == "%";
  const bool last_pct = !lines.empty() && lines.back() == "%";
  if (first_pct != (percent == "both" || percent == "leading")) {
    faults.push_back("percent framing " + percent + ": first line " + (lines.empty() ? "" : lines.front()));
  }
  if (last_pct != (percent == "both" || percent == "trailing")) {
    faults.push_back("percent framing " + percent + ": last line " + (lines.empty() ? "" : lines.back()));
  }
  if (text.ends_with('\n') != header.value("trailing_newline", true)) {
    faults.push_back("trailing newline not as the header says");
  }
  if (text.ends_with("\n\n")) {
    faults.push_back("a blank line at the end");
  }
  const std::string style = header.value("comment_style", "parens");
  const std::size_t max = header.value("max_line_length", 0);
  const bool upper = header.value("uppercase_ascii_comments", false);
  const bool semicolons_only = style == "semicolon" || header.value("converts_parens_to_semicolon", false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string where = "line " + std::to_string(i + 1) + " \"" + l + "\": ";
    const SplitLine s = Split(l, style);
    if (max > 0 && l.size() > max && !(header.value("preserve_coord_lines_over_max", false) && !s.comment_only)) {
      faults.push_back(where + "longer than " + std::to_string(max));
    }
    if (header.value("strip_realtime_chars", false) && l.find_first_of("?!~") != std::string::npos) {
      faults.push_back(where + "a realtime character");
    }
    if (semicolons_only && l.find('(') != std::string::npos) {
      faults.push_back(where + "a parenthesised comment");
    }
    if ((style == "parens" && l.find(';') != std::string::npos) ||
        (style == "brackets" && l.find_first_of("(;") != std::string::npos) ||
        (style == "apostrophe" && l.find_first_of("(;") != std::string::npos)) {
      faults.push_back(where + "a comment not in the " + style + " style");
    }
    for (const std::string& c : s.comments) {
      if (upper && std::any_of(c.begin(), c.end(), [](char ch) { return std::islower(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) > 0x7e; })) {
        faults.push_back(where + "a comment not in upper-case ASCII");
      }
    }
    if (!header.value("emit_line_numbers", false) && !s.code.empty() && s.code.front() == 'N' && s.code.size() > 1 &&
        std::isdigit(static_cast<unsigned char>(s.code[1])) != 0) {
      faults.push_back(where + "a line number");
    }
  }
  if (const std::string sentinel = header.value("preamble_sentinel_line", ""); !sentinel.empty()) {
    const auto it = std::find(lines.begin(), lines.end(), sentinel);
    if (it == lines.end() || it - lines.begin() > 3) {
      faults.push_back("no preamble sentinel " + sentinel);
    }
  }
  // The last code line ends the program with one of the post's end codes.
  std::string last;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const SplitLine s = Split(*it, style);
    if (!s.code.empty() && s.code != "%") {
      last = s.code;
      break;
    }
  }
  bool ends = false;
  for (const Json& code : header.value("program_end_codes", Json::array())) {
    ends = ends || StartsWithWord(last, code.get<std::string>());
  }
  if (!ends) {
    faults.push_back("the program ends with " + last + ", none of the post's end codes");
  }
  const std::string mode = options.value("coordinate_mode", header.value("coordinate_mode", "absolute"));
  bool g91 = false;
  for (const std::string& l : lines) {
    const SplitLine s = Split(l, style);
    for (const Word& w : Words(s.code)) {
      g91 = g91 || IsG(w, 91);
    }
  }
  if (g91 != (mode == "incremental")) {
    faults.push_back("coordinates not " + mode);
  }
  return faults;
}

struct Fixture {
  const char* name;
  const char* fixture;
  bool flat;
  Point hole;         // the hole's centre on the surface, in mm
  double hole_r;      // its kerf-compensated radius
  double mm_per_deg;  // surface mm per degree round the tube
};
const Fixture kFixtures[] = {
    {"flat", "flat_part", true, {30, 30}, 6.5 - kKerfMm / 2, 1},
    // 50 x 30 tube: 160 mm round, the hole at 90 degrees.
    {"tube", "rect_tube", false, {120, 90 * 160.0 / 360}, 5 - kKerfMm / 2, 160.0 / 360},
};

class PostProgramRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EngineStandin::Start({.token = "t", .load_fixture_sessions = false});
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", engine_->port());
    cli_->set_read_timeout(30, 0);
    // Each post's own table, as its script declares it.
    for (const auto& [id, source] : EmbeddedPosts()) {
      auto post = LuaPost::Load(source, id);
      ASSERT_TRUE(post) << id << ": " << post.error().message;
      headers_[id] = (*post)->Header();
    }
  }

  // The program of `post` for a fresh session of `fx` on a machine in `units`.
  std::string Program(const std::string& post, const Fixture& fx, const std::string& units) {
    const std::string id = "rules-" + post + "-" + fx.name + "-" + units;
    EXPECT_TRUE(engine_->sessions().AddFromFixture(fx.fixture, id));
    const httplib::Headers auth = {{"Authorization", "Bearer t"}};
    const Json patch = {{"post_processor_id", post},
                        {"pierce_height", kPierceMm},
                        {"cut_height", kCutMm},
                        {"pierce_time_seconds", kPierceSec},
                        {"feed_rate", 2400},
                        {"kerf_width", kKerfMm},
                        {"cut_settings_overridden", true},
                        {"machine_config",
                         {{"advanced",
                           {{"controllerDialect", post},
                            {"units", units},
                            {"chordToleranceMm", kChordTolMm},
                            {"floatSwitchOffsetMm", kFloatMm}}}}}};
    auto put = cli_->Put(("/v1/process/" + id + "/settings").c_str(), auth, patch.dump(), "application/json");
    EXPECT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    auto gen = cli_->Post(("/v1/process/" + id + "/gcode").c_str(), auth, "{}", "application/json");
    if (!gen || gen->status != 201) {
      ADD_FAILURE() << post << " " << fx.name << ": " << (gen ? gen->body : "no answer");
      return "";
    }
    const Json reply = base::ParseJSON(gen->body).value_or(Json::object());
    auto raw = cli_->Get(("/v1/gcode/" + reply.value("gcode_id", "")).c_str(), auth);
    EXPECT_TRUE(raw && raw->status == 200);
    return raw ? raw->body : "";
  }

  std::unique_ptr<EngineStandin> engine_;
  std::unique_ptr<httplib::Client> cli_;
  std::map<std::string, Json> headers_;
};

TEST_F(PostProgramRules, EveryPostKeepsItsPromises) {
  ASSERT_EQ(headers_.size(), std::size(kPosts));
  for (const PostWords& post : kPosts) {
    ASSERT_TRUE(headers_.contains(post.id)) << post.id;
    const Json& header = headers_[post.id];
    Json options = Json::object();
    for (const Json& o : header.value("options", Json::array())) {
      options[o.value("key", "")] = o.value("default", Json());
    }
    const bool y_wrap = header.value("force_rotary_y_wrap", false);
    const bool g94_only =
        header.value("forces_modal_g94_only", false) || header.value("rotary_feed_mode", "") != "inverse_time_g93";
    const bool arcs_allowed = header.value("allow_native_arcs", false) &&
                              options.value("arc_output_mode", std::string("arcs_180")) != "linearize_g01";
    const double max_sweep = header.value("max_arc_sweep_deg", 180.0);
    for (const Fixture& fx : kFixtures) {
      const std::string name = std::string(post.id) + " " + fx.name;
      const std::string text = Program(post.id, fx, "mm");
      ASSERT_FALSE(text.empty()) << name;
      for (const std::string& f : TextFaults(text, header, options)) {
        ADD_FAILURE() << name << ": " << f;
      }
      const Reading r = Read(text, header, post);
      for (const std::string& f : r.faults) {
        ADD_FAILURE() << name << ": " << f << "\n" << text;
      }
      EXPECT_GE(r.torch_ons, fx.flat ? 2 : 4) << name;
      if (header.value("z_model", "explicit") == "explicit") {
        EXPECT_GE(r.probes, r.torch_ons) << name << ": a probe before every pierce";
      }
      // The pierce dwell, in the post's unit.
      const std::string unit = header.value("dwell_unit", "seconds");
      const double want = unit == "milliseconds" ? kPierceSec * 1000 : unit == "centiseconds" ? kPierceSec * 100 : kPierceSec;
      for (double d : r.dwells) {
        EXPECT_NEAR(d, want, 1e-6) << name << ": dwell in " << unit;
      }
      // Inverse time only on a rotary tube of a post that takes it.
      if (fx.flat || y_wrap || g94_only) {
        EXPECT_FALSE(r.any_g93) << name;
      } else {
        EXPECT_TRUE(r.any_g93) << name << ": rotary feed is inverse time";
      }
      EXPECT_EQ(r.rotary_words, !fx.flat && !y_wrap) << name;

      // The hole: arcs on its circle where the post takes arcs, else chords
      // with every vertex on the circle and no chord farther from it than
      // the machine's tolerance.
      const double k = fx.flat || y_wrap ? 1 : fx.mm_per_deg;  // the second axis in mm
      auto surface = [&](Point p) { return Point{p.x, p.y * k}; };
      auto dist = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
      // Where the program's zero is not the part's (incremental posts start
      // where the torch stands), the hole is found by its radius alone.
      double swept = 0;
      const bool arcs_here = arcs_allowed && (fx.flat || y_wrap);
      EXPECT_EQ(r.arcs, arcs_here) << name;
      for (const CutMove& m : r.cuts) {
        const Point a = surface(m.from);
        const Point b = surface(m.to);
        if (m.centre) {
          const Point c = surface(*m.centre);
          const double ra = dist(a, c);
          const double rb = dist(b, c);
          EXPECT_NEAR(ra, rb, 0.01) << name << " line " << m.line << ": arc ends off its circle";
          double sweep = std::atan2(b.y - c.y, b.x - c.x) - std::atan2(a.y - c.y, a.x - c.x);
          sweep = m.motion == 3 ? sweep : -sweep;
          while (sweep <= 1e-9) {
            sweep += 2 * std::numbers::pi;
          }
          EXPECT_LE(sweep * 180 / std::numbers::pi, max_sweep + 1e-6) << name << " line " << m.line;
          if (std::abs(ra - fx.hole_r) < 0.01) {
            swept += sweep;
          }
          continue;
        }
        // Chords of the hole: both ends on its circle.
        const Point c = fx.hole;
        if (header.value("coordinate_mode", "absolute") != "incremental" &&
            std::abs(dist(a, c) - fx.hole_r) < 0.004 && std::abs(dist(b, c) - fx.hole_r) < 0.004) {
          const Point mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
          EXPECT_LE(fx.hole_r - dist(mid, c), kChordTolMm + 0.004) << name << " line " << m.line << ": chord too long";
          const double turn = std::abs(std::remainder(std::atan2(b.y - c.y, b.x - c.x) - std::atan2(a.y - c.y, a.x - c.x),
                                                      2 * std::numbers::pi));
          swept += turn;
        }
      }
      if (arcs_here || header.value("coordinate_mode", "absolute") != "incremental") {
        EXPECT_NEAR(swept * 180 / std::numbers::pi, 360, 1) << name << ": the hole cut round once";
      }
    }
  }
}

// An inch machine gets the same program in inches: every move lands where
// the millimetre program's does, and a post that always writes millimetres
// still does.
TEST_F(PostProgramRules, AnInchMachineGetsTheSameProgramInInches) {
  for (const PostWords& post : kPosts) {
    const Json& header = headers_[post.id];
    for (const Fixture& fx : kFixtures) {
      const std::string name = std::string(post.id) + " " + fx.name;
      const Reading mm = Read(Program(post.id, fx, "mm"), header, post);
      const Reading in = Read(Program(post.id, fx, "in"), header, post);
      EXPECT_FALSE(mm.inch) << name;
      EXPECT_EQ(in.inch, !header.value("forces_metric_output", false)) << name;
      EXPECT_TRUE(in.faults.empty()) << name << ": " << (in.faults.empty() ? "" : in.faults.front());
      EXPECT_EQ(in.torch_ons, mm.torch_ons) << name;
      ASSERT_EQ(in.cuts.size(), mm.cuts.size()) << name;
      for (std::size_t i = 0; i < mm.cuts.size(); ++i) {
        const double tol = 0.01;  // 4 decimals of an inch, accumulated
        EXPECT_NEAR(in.cuts[i].to.x, mm.cuts[i].to.x, tol) << name << " move " << i;
        EXPECT_NEAR(in.cuts[i].to.y, mm.cuts[i].to.y, tol) << name << " move " << i;
      }
    }
  }
}

}  // namespace
}  // namespace spindrake::standin
