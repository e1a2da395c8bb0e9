#include "engine_standin/post_program.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "engine_standin/json_keys.h"

namespace spindrake::standin {

namespace {

using base::Json;

constexpr double kSafeZMm = 25.0;
constexpr double kPlungeRate = 1000.0;  // mm/min
// How far above the surface a second, slow probe starts.
constexpr double kBackOffMm = 1.5;

// A number as the posts write theirs: fixed decimals, no trailing zeros.
std::string Num(double v, int decimals) {
  std::string s = fmt::format("{:.{}f}", v, decimals);
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') {
      s.pop_back();
    }
    if (s.back() == '.') {
      s.pop_back();
    }
  }
  return s == "-0" ? "0" : s;
}

std::string Text(const Json& obj, const char* key, std::string fallback) {
  std::string v = TextKey(obj, key);
  return v.empty() ? fallback : v;
}

// A comment line in any of the posts' styles.
bool IsCommentLine(std::string_view l) {
  return !l.empty() && (l.front() == '(' || l.front() == ';' || l.front() == '[' || l.front() == '\'');
}

class Writer final : public ProbeWriter {
 public:
  Writer(LuaPost& post, const ProgramJob& job)
      : post_(post), job_(job), header_(post.Header()), options_(ResolvePostOptions(header_, job.post_options)) {
    // A post that always writes millimetres gets a millimetre ctx too.
    metric_out_ = !job.inch || FlagKey(header_, "forces_metric_output", false);
    scale_ = metric_out_ ? 1 : 1 / 25.4;
    decimals_ = metric_out_ ? 3 : 4;
    zero_pad_ = FlagKey(header_, "zero_pad_motion_codes", false);
    incremental_ = Text(options_, "coordinate_mode", Text(header_, "coordinate_mode", "absolute")) == "incremental";
    z_explicit_ = Text(header_, "z_model", "explicit") == "explicit" && !incremental_;
    y_wrap_ = !job.flat && FlagKey(header_, "force_rotary_y_wrap", false);
    rotary_ = !job.flat && !y_wrap_;
    g93_ = rotary_ && Text(header_, "rotary_feed_mode", "modal_g94") == "inverse_time_g93" &&
           !FlagKey(header_, "forces_modal_g94_only", false);
    g93_program_ = g93_ && Text(header_, "g93_scope", "program") != "stroke_only";
    axis_ = Text(header_, "rotary_axis_letter", "A");
    feed_words_ = FlagKey(options_, "emit_feedrate", FlagKey(header_, "emit_feedrate", true));
    strict_feed_ = FlagKey(header_, "strict_rs274_cartesian_feed", false);
    comments_ = FlagKey(options_, "emit_comments", FlagKey(header_, "emit_comments", true));
    // Arc moves only where the program's plane is the surface's: a sheet,
    // or a tube wrapped onto Y. Round a rotary axis they are chords.
    arcs_ = (job.flat || y_wrap_) && FlagKey(header_, "allow_native_arcs", false) && job.arcs_enabled &&
            Text(options_, "arc_output_mode", "arcs_180") != "linearize_g01";
    max_sweep_deg_ = std::clamp(NumberKey(header_, "max_arc_sweep_deg", 180), 1.0, 360.0);
    chord_tol_ = job.chord_tolerance_mm > 0 ? job.chord_tolerance_mm : 0.01;
    micro_move_ = std::max(0.0, NumberKey(header_, "micro_move_min_mm", 0));

    fields_ = {
        {"unit_word", metric_out_ ? "G21" : "G20"},
        {"unit_scale_mm", metric_out_ ? 1.0 : 25.4},
        {"linear_decimals", decimals_},
        {"safe_z", kSafeZMm},
        {"pierce_surface_z", 0.0},
        {"entry_z", 0.0},
        {"effective_dwell_sec", job.cut.pierce_delay_sec},
        {"plunge_rate", kPlungeRate},
        {"should_emit_vertical_plunge", z_explicit_},
        {"is_flat", job.flat},
        {"is_rotary_g93", g93_},
        {"use_y_wrap", y_wrap_},
        {"rotary_axis_letter", axis_},
        {"rotary_zero_line", "G92 " + axis_ + "0"},
        {"recenter_axis", job.flat ? "" : "Y"},
        {"reason", ""},
        {"arc_volts", job.cut.arc_volts},
        {"amps", job.cut.amperage},
    };
  }

  ScriptResult<std::string> Run() {
    post_.SetShared(job_.settings, options_, job_.stock);
    post_.ResetBudget();
    if (!Program()) {
      return std::unexpected(*failed_);
    }
    Finish();
    std::string text;
    for (const std::string& l : lines_) {
      text += l;
      text += '\n';
    }
    if (!FlagKey(header_, "trailing_newline", true) && !text.empty()) {
      text.pop_back();
    }
    return text;
  }

  // A surface probe from where the torch stands, the zeroing of Z at the
  // surface and the rise to the pierce height: the torch fires there, never
  // touching the metal.
  ProbeLines Probe(std::string_view kind) const override {
    const std::string probe = Text(header_, "default_probe_gcode", "G38.2");
    // A floating head trips its switch the float travel below the surface.
    const std::string zero = "G92 Z" + Linear(-NumberKey(job_.settings, "switch_offset_mm", 0));
    const std::string rise = G(0) + " Z" + Linear(job_.cut.pierce_height);
    auto move = [&](double to_mm, double rate) {
      return probe + " Z" + Linear(to_mm) + " F" + Num(rate * scale_, 1);
    };
    if (kind == "raw_zero") {
      return {{}, {"G92 Z0"}, {}};
    }
    if (kind == "edge_start") {
      return {{G(0) + " X" + Linear(at_.x)}, {}, {}};
    }
    if (kind == "firecontrol") {
      // A fast probe, then a slow one from just above the surface: the
      // second takes up the backlash and springback of the first.
      return {{move(-job_.probe_search_mm, kPlungeRate)},
              {"G92 Z0"},
              {G(0) + " Z" + Linear(kBackOffMm), move(-kBackOffMm, kPlungeRate / 4), zero, rise}};
    }
    return {{move(-job_.probe_search_mm, kPlungeRate)}, {zero}, {rise}};
  }

 private:
  bool Program() {
    std::vector<std::string> scratch;
    Json ignored;
    if (post_.Has("on_capabilities")) {
      if (auto r = post_.Call("on_capabilities", fields_, *this, scratch, ignored); !r) {
        return Fail(r.error());
      }
    }
    if (post_.Has("on_validate")) {
      auto r = post_.Call("on_validate", fields_, *this, scratch, ignored);
      if (!r) {
        return Fail(r.error());
      }
      if (r->returned_text && !r->text.empty()) {
        return Fail(ScriptFailure{"the post-processor refuses the job: " + r->text, 0});
      }
    }
    if (!Preamble()) {
      return false;
    }
    for (std::size_t i = 0; i < job_.pieces.size(); ++i) {
      const ProgramPiece& piece = job_.pieces[i];
      if (i > 0 && !HookIf("on_between_pieces")) {
        return false;
      }
      if (!HookIf("on_piece_start")) {
        return false;
      }
      Comment("PART " + (piece.name.empty() ? piece.solid_id : piece.name));
      for (const FeaturePath& f : piece.features) {
        if (!Feature(f)) {
          return false;
        }
      }
    }
    if (!job_.flat && !HookIf("on_post_piece_wrap")) {
      return false;
    }
    return Footer();
  }

  bool Preamble() {
    if (post_.Has("on_startup_variable_init")) {
      const char* feed = job_.pack && post_.Has("on_pack_startup_feed_and_blending")
                             ? "on_pack_startup_feed_and_blending"
                             : "on_startup_feed_and_blending";
      if (!Hook("on_startup_variable_init") || !HookIf(feed)) {
        return false;
      }
    } else if (post_.Has("on_preamble")) {
      if (!Hook("on_preamble")) {
        return false;
      }
    } else {
      lines_.push_back(fields_["unit_word"].get<std::string>());
      lines_.push_back("G90");
    }
    Comment("SPINDRAKE SIM " + job_.process_id);
    if (!HookIf("on_preamble_post_sim")) {
      return false;
    }
    for (const std::string& c : job_.header_comments) {
      Comment(c);
    }
    // Inverse time for the whole program: the post's preamble says so with
    // a G93 of its own (whose word we repeat), else we do.
    if (g93_program_) {
      if (auto word = G93Word(0)) {
        g93_word_ = *word;
      } else {
        lines_.push_back(g93_word_);
      }
      inverse_time_ = true;
    }
    return true;
  }

  // The first inverse-time word ("G93", "G93.1") in the lines from `from` on.
  std::optional<std::string> G93Word(std::size_t from) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      const std::string& l = lines_[i];
      for (std::size_t at = l.find("G93"); at != std::string::npos; at = l.find("G93", at + 1)) {
        if (at > 0 && l[at - 1] != ' ') {
          continue;
        }
        std::size_t end = at + 3;
        while (end < l.size() && (std::isdigit(static_cast<unsigned char>(l[end])) != 0 || l[end] == '.')) {
          ++end;
        }
        if (end == l.size() || l[end] == ' ') {
          return l.substr(at, end - at);
        }
      }
    }
    return std::nullopt;
  }

  bool Footer() {
    if (z_explicit_ && FlagKey(header_, "emits_program_end_safe_z_before_footer", false) && !at_safe_z_) {
      RetractToSafeZ();
    }
    if (post_.Has("on_footer")) {
      return Hook("on_footer");
    }
    if (post_.Has("on_program_end")) {
      return Hook("on_program_end");
    }
    std::string end = "M30";
    if (auto it = header_.find("program_end_codes"); it != header_.end() && it->is_array() && !it->empty() &&
                                                     (*it)[0].is_string()) {
      end = (*it)[0].get<std::string>();
    }
    lines_.push_back(end);
    return true;
  }

  void RetractToSafeZ() {
    lines_.push_back(G(0) + " Z" + Linear(kSafeZMm));
    at_safe_z_ = true;
  }

  bool Feature(const FeaturePath& f) {
    Comment("FEATURE " + f.id + " " + f.type);
    if (!HookIf("on_pre_cut_setup")) {
      return false;
    }
    // A rotary move with the torch low could swing the stock into it.
    if (z_explicit_ && rotary_ && !at_safe_z_ && FlagKey(header_, "ensure_safe_z_before_rotary_rapid", false)) {
      RetractToSafeZ();
    }
    Rapid(f.pierce);
    if (z_explicit_) {
      lines_.push_back(G(0) + " Z" + Linear(job_.cut.pierce_height));
      at_safe_z_ = false;
    }
    // Probing, piercing and the plunge run under G94: under G93 an F word is
    // a reciprocal time, not a speed.
    if (inverse_time_) {
      lines_.push_back("G94");
      inverse_time_ = false;
    }
    bool plunged = false;
    if (!Pierce(plunged)) {
      return false;
    }
    if (z_explicit_ && !plunged) {
      lines_.push_back(G(1) + " Z" + Linear(job_.cut.cut_height) +
                       FeedWord(std::abs(job_.cut.pierce_height - job_.cut.cut_height), kPlungeRate, true));
    }
    if (g93_program_) {
      lines_.push_back(g93_word_);
      inverse_time_ = true;
      last_feed_.clear();
    }
    if (!EnterFeedMode()) {
      return false;
    }
    for (const PathPoint& p : f.lead_in) {
      Cut(p, "");
    }
    // Inner contours keep the torch height where it is; elsewhere the
    // height control takes over once the lead-in is done.
    if (!Thc(f.hole, f.hole ? "small_hole" : "lead_in_complete")) {
      return false;
    }
    for (const PathPoint& p : f.cut) {
      Cut(p, suffix_);
    }
    for (const PathPoint& p : f.lead_out) {
      Cut(p, suffix_);
    }
    if (!ExitFeedMode()) {
      return false;
    }
    suffix_.clear();
    if (post_.Has("on_torch_off_and_retract")) {
      if (!Hook("on_torch_off_and_retract")) {
        return false;
      }
    } else if (post_.Has("on_torch_off")) {
      if (!Hook("on_torch_off")) {
        return false;
      }
    } else {
      lines_.push_back("M5");
    }
    if (z_explicit_) {
      if (inverse_time_ && FlagKey(header_, "restores_g94_before_safe_z", false)) {
        lines_.push_back("G94");
        inverse_time_ = false;
      }
      RetractToSafeZ();
      if (!HookIf("on_post_safe_z_retract")) {
        return false;
      }
    }
    return true;
  }

  // The pierce hooks; `plunged` says the post dropped to the cut height
  // itself (a stepped pierce drop).
  bool Pierce(bool& plunged) {
    bool ok = true;
    if (post_.Has("on_torch_on")) {
      ok = HookIf("on_pre_pierce_z_comment") && HookIf("on_pre_torch_on") && Hook("on_torch_on");
    } else if (post_.Has("on_pierce")) {
      ok = Hook("on_pierce");
    } else {
      lines_.push_back("M3");
      return job_.cut.pierce_delay_sec <= 0 || Dwell();
    }
    plunged = ok && FlagKey(last_.state, "plunged", false);
    return ok;
  }

  bool Dwell() {
    if (post_.Has("on_dwell")) {
      return Hook("on_dwell");
    }
    const std::string unit = Text(header_, "dwell_unit", "seconds");
    const double sec = job_.cut.pierce_delay_sec;
    const std::string value = unit == "milliseconds"   ? fmt::format("{}", std::lround(sec * 1000))
                              : unit == "centiseconds" ? fmt::format("{}", std::lround(sec * 100))
                                                       : Num(sec, 3);
    lines_.push_back(Text(header_, "dwell_g_word", "G4") + " " + Text(header_, "dwell_param_word", "P") + value);
    return true;
  }

  bool Thc(bool lock, const char* reason) {
    if (post_.Has("on_flat_param_thc_sync_boundary")) {
      if (!Hook("on_flat_param_thc_sync_boundary", lock ? "lock" : "unlock")) {
        return false;
      }
    } else if (!HookIf(lock ? "on_thc_lock" : "on_thc_unlock", reason)) {
      return false;
    }
    if (post_.Has("on_inline_thc_suffix")) {
      if (!Hook("on_inline_thc_suffix", lock ? "locked" : "unlocked")) {
        return false;
      }
      suffix_ = last_.returned_text ? last_.text : std::string();
    } else if (auto it = state_.find("thc_suffix"); it != state_.end() && it->is_string()) {
      suffix_ = it->get<std::string>();
    }
    return true;
  }

  // Inverse-time feed per rotary stroke: written by the post where it has
  // a hook for it (and said so with a G93 of its own), else by us.
  bool EnterFeedMode() {
    if (!g93_ || g93_program_) {
      return true;
    }
    if (post_.Has("on_enter_cut_feed_mode")) {
      const std::size_t before = lines_.size();
      if (!Hook("on_enter_cut_feed_mode")) {
        return false;
      }
      inverse_time_ = G93Word(before).has_value();
    } else {
      lines_.push_back("G93");
      inverse_time_ = true;
    }
    last_feed_.clear();
    return true;
  }

  bool ExitFeedMode() {
    if (!g93_ || g93_program_) {
      return true;
    }
    if (post_.Has("on_exit_cut_feed_mode")) {
      if (!Hook("on_exit_cut_feed_mode")) {
        return false;
      }
    } else if (inverse_time_) {
      lines_.push_back("G94");
    }
    inverse_time_ = false;
    last_feed_.clear();
    return true;
  }

  void Rapid(const PathPoint& p) { lines_.push_back(G(0) + Words(p)); }

  // A point on the surface, in surface millimetres.
  struct Surface {
    double x;
    double y;
  };
  Surface OnSurface(double x, double s) const { return {x, s * job_.mm_per_s}; }

  void Cut(const PathPoint& p, const std::string& suffix) {
    if (p.arc) {
      Arc(p, suffix);
      return;
    }
    Line(p, suffix);
  }

  void Line(const PathPoint& p, const std::string& suffix) {
    const double dist = std::hypot(p.x - at_.x, (p.s - at_.s) * job_.mm_per_s);
    if (dist < 1e-6 || (micro_move_ > 0 && dist < micro_move_)) {
      return;
    }
    PathPoint to{p.x, p.s};
    lines_.push_back(G(1) + Words(to) + FeedWord(dist, job_.cut.feed_rate, false) + suffix);
  }

  // An arc from where the torch stands to `p` about its centre: arc moves
  // of at most the post's largest sweep where arcs may be written, else
  // chords that stay within the chord tolerance of the circle.
  void Arc(const PathPoint& p, const std::string& suffix) {
    const Surface c = OnSurface(p.cx, p.cs);
    const Surface a = OnSurface(at_.x, at_.s);
    const Surface b = OnSurface(p.x, p.s);
    const double r = std::hypot(a.x - c.x, a.y - c.y);
    if (r < 1e-6) {
      Line(p, suffix);
      return;
    }
    const double a0 = std::atan2(a.y - c.y, a.x - c.x);
    const double a1 = std::atan2(b.y - c.y, b.x - c.x);
    const double two_pi = 2 * std::numbers::pi;
    double sweep = p.ccw ? a1 - a0 : a0 - a1;
    while (sweep <= 1e-9) {
      sweep += two_pi;
    }
    while (sweep > two_pi + 1e-9) {
      sweep -= two_pi;
    }
    const double sign = p.ccw ? 1 : -1;
    int pieces = 1;
    if (arcs_) {
      pieces = static_cast<int>(std::ceil(sweep * 180 / std::numbers::pi / max_sweep_deg_ - 1e-9));
    } else {
      const double step = chord_tol_ >= r ? std::numbers::pi / 2 : 2 * std::acos(1 - chord_tol_ / r);
      pieces = static_cast<int>(std::ceil(sweep / step - 1e-9));
    }
    pieces = std::max(1, pieces);
    for (int i = 1; i <= pieces; ++i) {
      Surface q = b;
      if (i < pieces) {
        const double t = a0 + sign * sweep * i / pieces;
        q = {c.x + r * std::cos(t), c.y + r * std::sin(t)};
      }
      const PathPoint to{q.x, q.y / job_.mm_per_s};
      if (!arcs_) {
        Line(to, suffix);
        continue;
      }
      const Surface from = OnSurface(at_.x, at_.s);
      const double length = r * sweep / pieces;
      const std::string centre = " I" + Linear(c.x - from.x) + " J" + Linear(c.y - from.y);
      lines_.push_back(G(p.ccw ? 3 : 2) + Words(to) + centre + FeedWord(length, job_.cut.feed_rate, false) + suffix);
    }
  }

  // " F..." for a move of `dist` mm at `rate` mm/min: the rate in output
  // units, or under inverse time the moves per minute; empty while the
  // modal feed already says it (`always` writes it anyway).
  std::string FeedWord(double dist, double rate, bool always) {
    if (!feed_words_ || (inverse_time_ && dist < 1e-6)) {
      return {};
    }
    const std::string feed = inverse_time_ ? Num(rate / dist, 4) : Num(rate * scale_, 1);
    if (!inverse_time_ && !always && !strict_feed_ && feed == last_feed_) {
      return {};
    }
    // A feed written for one move only does not become the modal one.
    if (!always) {
      last_feed_ = feed;
    } else {
      last_feed_.clear();
    }
    return " F" + feed;
  }

  // The axis words of a move to `p`, and the new position.
  std::string Words(const PathPoint& p) {
    const PathPoint from = incremental_ ? at_ : PathPoint{};
    std::string out = " X" + Linear(p.x - from.x);
    if (rotary_) {
      out += " " + axis_ + Num(p.s - from.s, 3);
    } else {
      out += " Y" + Linear((p.s - from.s) * job_.mm_per_s);
    }
    at_ = PathPoint{p.x, p.s};
    return out;
  }

  std::string Linear(double mm) const { return Num(mm * scale_, decimals_); }

  std::string G(int code) const { return zero_pad_ ? fmt::format("G{:02d}", code) : fmt::format("G{}", code); }

  void Comment(std::string text) {
    if (!comments_) {
      return;
    }
    const std::string style = Text(header_, "comment_style", "parens");
    const bool upper = FlagKey(header_, "uppercase_ascii_comments", false);
    const bool realtime = FlagKey(header_, "strip_realtime_chars", false);
    std::string clean;
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || ch == '(' || ch == ')' || ch == '[' || ch == ']' ||
          (realtime && (ch == '?' || ch == '!' || ch == '~'))) {
        continue;
      }
      clean += upper ? static_cast<char>(std::toupper(c)) : ch;
    }
    std::string line;
    if (style == "semicolon" || FlagKey(header_, "converts_parens_to_semicolon", false)) {
      line = "; " + clean;
    } else if (style == "brackets") {
      line = "[" + clean + "]";
    } else if (style == "apostrophe") {
      line = "' " + clean;
    } else {
      line = "(" + clean + ")";
    }
    lines_.push_back(line);
  }

  // What the post's header promises of the whole program: its `%` lines,
  // no real-time characters where the controller acts on them, and comment
  // lines no longer than the controller takes.
  void Finish() {
    const std::string percent = Text(header_, "percent_framing", "none");
    if ((percent == "both") && (lines_.empty() || lines_.front() != "%")) {
      lines_.insert(lines_.begin(), "%");
    }
    if ((percent == "both" || percent == "trailing") && (lines_.size() < 2 || lines_.back() != "%")) {
      lines_.push_back("%");
    }
    const bool realtime = FlagKey(header_, "strip_realtime_chars", false);
    const auto max = static_cast<std::size_t>(std::max(0.0, NumberKey(header_, "max_line_length", 0)));
    for (std::string& l : lines_) {
      if (realtime) {
        std::erase_if(l, [](char c) { return c == '?' || c == '!' || c == '~'; });
      }
      if (max > 2 && l.size() > max && IsCommentLine(l)) {
        const char close = l.front() == '(' ? ')' : l.front() == '[' ? ']' : '\0';
        l.resize(close != '\0' ? max - 1 : max);
        if (close != '\0') {
          l += close;
        }
      }
    }
  }

  bool Hook(std::string_view name, std::string_view reason = "") {
    fields_["reason"] = reason;
    auto r = post_.Call(name, fields_, *this, lines_, state_);
    if (!r) {
      return Fail(r.error());
    }
    last_ = std::move(*r);
    // A hook may have written a feed (a probe's, a plunge's) of its own.
    last_feed_.clear();
    // A text a hook returns is lines to write (a refusal or a suffix is
    // read by the caller instead).
    if (last_.returned_text && name != "on_inline_thc_suffix") {
      std::size_t start = 0;
      while (start < last_.text.size()) {
        const std::size_t nl = last_.text.find('\n', start);
        std::string line = last_.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) {
          lines_.push_back(std::move(line));
        }
        start = nl == std::string::npos ? last_.text.size() : nl + 1;
      }
    }
    return true;
  }

  bool HookIf(std::string_view name, std::string_view reason = "") {
    return !post_.Has(name) || Hook(name, reason);
  }

  bool Fail(ScriptFailure f) {
    failed_ = std::move(f);
    return false;
  }

  LuaPost& post_;
  const ProgramJob& job_;
  const Json& header_;
  const Json options_;
  Json fields_;
  Json state_ = Json::object();
  std::vector<std::string> lines_;
  LuaPost::HookOutcome last_;
  std::optional<ScriptFailure> failed_;
  PathPoint at_;
  std::string last_feed_;
  std::string suffix_;
  std::string axis_;
  std::string g93_word_ = "G93";
  bool metric_out_ = true;
  double scale_ = 1;
  int decimals_ = 3;
  bool zero_pad_ = false;
  bool incremental_ = false;
  bool z_explicit_ = true;
  bool y_wrap_ = false;
  bool rotary_ = false;
  bool g93_ = false;
  bool g93_program_ = false;
  bool inverse_time_ = false;
  bool feed_words_ = true;
  bool strict_feed_ = false;
  bool comments_ = true;
  bool arcs_ = false;
  bool at_safe_z_ = false;
  double max_sweep_deg_ = 180;
  double chord_tol_ = 0.01;
  double micro_move_ = 0;
};

bool HasDeclaredType(const Json& v, const std::string& type) {
  if (type == "bool") {
    return v.is_boolean();
  }
  if (type == "int" || type == "float") {
    return v.is_number();
  }
  return v.is_string();
}

}  // namespace

Json ResolvePostOptions(const Json& header, const Json& overrides) {
  Json out = Json::object();
  auto declared = header.find("options");
  if (declared == header.end() || !declared->is_array()) {
    return out;
  }
  for (const Json& o : *declared) {
    if (!o.is_object() || !o.value("key", Json()).is_string()) {
      continue;
    }
    const std::string key = o["key"].get<std::string>();
    const std::string type = Text(o, "type", "");
    out[key] = o.value("default", Json());
    if (overrides.is_object()) {
      if (auto it = overrides.find(key); it != overrides.end() && HasDeclaredType(*it, type)) {
        out[key] = type == "int" ? Json(static_cast<std::int64_t>(it->get<double>())) : *it;
      }
    }
  }
  return out;
}

ScriptResult<std::string> WriteProgram(LuaPost& post, const ProgramJob& job) { return Writer(post, job).Run(); }

std::string ProgramExtension(const Json& header) {
  std::string ext = Text(header, "file_extension", "");
  ext.erase(0, ext.find_first_not_of(" \t\r\n"));
  ext.erase(ext.find_last_not_of(" \t\r\n") + 1);
  if (!ext.empty() && ext.front() == '.') {
    ext.erase(0, 1);
  }
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool safe = !ext.empty() && ext.size() <= 8 &&
                    std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  return safe ? ext : "nc";
}

}  // namespace spindrake::standin
