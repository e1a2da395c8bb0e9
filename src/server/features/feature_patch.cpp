/*
 * Builds the JSON patch of a feature edit from form fields, and brings patches to one spelling and
 * one set of types. Form builders write snake keys directly; alias folders and rewriters move
 * camel and flat keys onto those same snake keys, and canonicalise known words.
 * coerceFeaturePatchTypes then compares the patch with field tables and names the first value of a
 * wrong type. Those tables list snake keys alone, so aliases have to be folded before the type
 * check for it to cover them. The functions share no state: each works on the patch it is given,
 * in place.
 */
#include "server/features/feature_patch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>

#include "base/ascii.h"
#include "base/fold.h"
#include "base/form.h"
#include "base/strconv.h"
#include "base/text_space.h"

namespace spindrake::server {

namespace {

using base::Json;

std::string lowerTrimmed(std::string_view text) { return base::ToLowerASCII(base::TrimSpace(text)); }

// Compares the whole trimmed, lower-cased text with the left words of the table and returns the
// right word of the first match. An unknown word gives none rather than a default, so each caller
// decides whether to drop it, keep it or pass it on.
std::optional<std::string> lookUp(std::string_view text,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  std::string word = lowerTrimmed(text);
  for (const auto& [from, to] : table) {
    if (word == from) {
      return std::string(to);
    }
  }
  return std::nullopt;
}

// Null means either that obj is no object or that the key is missing, which spares callers the
// separate type test. The pointer leads into obj, so it must not be used once that member is
// erased or replaced.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Moves `camel` to `snake` when `snake` is absent; `camel` goes either way.
void foldCamel(Json& patch, std::string_view camel, std::string_view snake) {
  auto it = patch.find(camel);
  if (it == patch.end()) {
    return;
  }
  if (!patch.contains(snake)) {
    patch[std::string(snake)] = *it;
  }
  patch.erase(std::string(camel));
}

using Recogniser = std::optional<std::string> (*)(std::string_view);

// The camel string replaces the snake value; otherwise the snake string is
// canonicalised when recognised.
void foldWord(Json& patch, std::string_view camel, std::string_view snake, Recogniser recognise) {
  if (!patch.is_object()) {
    return;
  }
  if (const Json* c = find(patch, camel); c != nullptr && c->is_string()) {
    const std::string& text = c->get_ref<const std::string&>();
    if (auto word = recognise(text)) {
      // An unrecognised camel word still replaces the snake value, trimmed but otherwise as sent,
      // while a blank one leaves the snake value alone. For kerfSide, " Exterior " becomes
      // "outside" and "diagonal" stays "diagonal". The camel key is erased last because text
      // refers into it.
      patch[std::string(snake)] = *word;
    } else if (std::string_view trimmed = base::TrimSpace(text); !trimmed.empty()) {
      patch[std::string(snake)] = std::string(trimmed);
    }
    patch.erase(std::string(camel));
    return;
  }
  if (const Json* s = find(patch, snake); s != nullptr && s->is_string()) {
    if (auto word = recognise(s->get_ref<const std::string&>())) {
      patch[std::string(snake)] = *word;
    }
  }
}

// Calls `use` with each piece of a comma list, trimmed, blank pieces left
// out.
template <class F>
void forEachCommaPiece(std::string_view text, F use) {
  while (true) {
    auto comma = text.find(',');
    // With no comma left, substr takes the rest of the text, so the last piece is handled before
    // the return below. "a, ,b" yields "a" and "b". A piece is a view into the caller's text and
    // has to be copied to outlive it.
    if (std::string_view piece = base::TrimSpace(text.substr(0, comma)); !piece.empty()) {
      use(piece);
    }
    if (comma == std::string_view::npos) {
      return;
    }
    text.remove_prefix(comma + 1);
  }
}

// ---- Form readers.

std::string rawValue(const base::FormValues& form, std::string_view name) { return base::FormValue(form, name); }

// A number field: the raw first value, finite, else none.
std::optional<double> number(const base::FormValues& form, std::string_view name) {
  if (!base::hasFormField(form, {name})) {
    return std::nullopt;
  }
  return base::ParseFiniteFloat(rawValue(form, name));
}

std::optional<std::int64_t> integer(const base::FormValues& form, std::string_view name) {
  if (!base::hasFormField(form, {name})) {
    return std::nullopt;
  }
  return base::ParseInt(rawValue(form, name));
}

void putNumber(Json& obj, std::string_view key, const base::FormValues& form, std::string_view name) {
  if (auto v = number(form, name)) {
    obj[std::string(key)] = *v;
  }
}

// The drawer shows zero-bevel intensity in percent; the engine takes a
// fraction.
void putIntensityPercent(Json& obj, const base::FormValues& form) {
  if (auto v = number(form, "zero_bevel_intensity")) {
    obj["intensity"] = *v / 100;
  }
}

// Tab counts outside what the engine cuts are clamped, never swapped for
// the default; only a missing or unreadable count takes the default.
std::int64_t tabCount(const base::FormValues& form) {
  auto n = integer(form, "tabs_count");
  if (!n) {
    return 4;
  }
  return std::clamp<std::int64_t>(*n, 2, 8);
}

// A missing, unreadable, zero or negative width takes 4.0 mm. Unlike the tab count, a positive
// width has no upper limit here.
double tabWidth(const base::FormValues& form) {
  auto w = number(form, "tabs_width_mm");
  return w && *w > 0 ? *w : 4.0;
}

// The posted form wins over the query string, and within each the snake name wins over the camel
// one. A blank value counts as missing, so a blank form field still lets the query supply the id.
std::string solidIDOf(const FeatureFormInput& in) {
  if (std::string v = firstNonEmptyForm(in.form, {"solid_id", "solidId"}); !v.empty()) {
    return v;
  }
  return firstNonEmptyForm(in.query, {"solid_id", "solidId"});
}

void putScribeWords(Json& patch, const base::FormValues& form) {
  if (auto mode = normalizeScribeMode(firstNonEmptyForm(form, {"scribe_mode", "scribeMode"}))) {
    patch["scribe_mode"] = *mode;
  }
  if (auto target = normalizeScribeTarget(firstNonEmptyForm(form, {"scribe_target", "scribeTarget"}))) {
    // Browsers do not submit an unchecked box, so the marker field tells "shown but off" from "not
    // on this form". With the marker and no recognised target the patch says "contour"; without it
    // the target is left out and stays unmentioned.
    patch["scribe_target"] = *target;
  } else if (base::hasFormField(form, {"scribe_target_present", "scribeTargetPresent"})) {
    patch["scribe_target"] = "contour";
  }
}

// Each switch is written only when the form carries it or its marker field. A marker alone
// therefore sends the switch with its box unchecked, and a form with neither leaves the key out of
// the patch.
void putCornerLoopAndEnabled(Json& patch, const base::FormValues& form) {
  if (base::hasFormField(form, {"corner_loop", "corner_loop_present", "cornerLoop", "cornerLoopPresent"})) {
    patch["corner_loop"] = base::isCheckboxChecked(form, {"corner_loop", "cornerLoop"});
  }
  if (base::hasFormField(form, {"feature_enabled", "feature_enabled_present", "enabled"})) {
    patch["enabled"] = base::isCheckboxChecked(form, {"feature_enabled", "enabled"});
  }
}

// Keeps a section for which the form had no usable field out of the patch altogether, instead of
// sending an empty object.
void putIfNotEmpty(Json& patch, std::string_view key, Json obj) {
  if (!obj.empty()) {
    patch[std::string(key)] = std::move(obj);
  }
}

// The first of the two distance fields that reads as a number (above 0
// when `positive`).
std::optional<double> earlyTorchOutDistance(const base::FormValues& form, bool positive) {
  for (std::string_view name : {"early_torch_out_mm", "lead_out_early_torch_out_mm"}) {
    if (auto v = number(form, name); v && (!positive || *v > 0)) {
      return v;
    }
  }
  return std::nullopt;
}

// Camel values win over snake ones here, as in foldWord, but an unrecognised camel word is dropped
// instead of passed on, leaving the snake value as it was. An unrecognised snake word stays in the
// patch unchanged.
void foldScribeAliases(Json& patch) {
  if (const Json* m = find(patch, "scribeMode"); m != nullptr && m->is_string()) {
    if (auto word = normalizeScribeMode(m->get_ref<const std::string&>())) {
      patch["scribe_mode"] = *word;
    }
    patch.erase("scribeMode");
  } else if (const Json* s = find(patch, "scribe_mode"); s != nullptr && s->is_string()) {
    if (auto word = normalizeScribeMode(s->get_ref<const std::string&>())) {
      patch["scribe_mode"] = *word;
    }
  }
  // A target can also come as a JSON boolean, as from a checkbox: true reads as "center" and false
  // as "contour". Numbers and other types give none, although the texts "1" and "0" are known
  // words.
  auto targetOf = [](const Json& v) -> std::optional<std::string> {
    if (v.is_string()) {
      return normalizeScribeTarget(v.get_ref<const std::string&>());
    }
    if (v.is_boolean()) {
      return std::string(v.get<bool>() ? "center" : "contour");
    }
    return std::nullopt;
  };
  if (const Json* t = find(patch, "scribeTarget"); t != nullptr && (t->is_string() || t->is_boolean())) {
    if (auto word = targetOf(*t)) {
      patch["scribe_target"] = *word;
    }
    patch.erase("scribeTarget");
  } else if (const Json* s = find(patch, "scribe_target"); s != nullptr) {
    if (auto word = targetOf(*s)) {
      patch["scribe_target"] = *word;
    }
  }
}

// The lead object a top-level value folds into: the snake object, else the
// camel one, else a new one; stored under the snake key.
Json& leadObject(Json& patch, std::string_view snake, std::string_view camel) {
  if (const Json* s = find(patch, snake); s != nullptr && s->is_object()) {
    return patch[std::string(snake)];
  }
  // The camel object is copied before the snake key is written, because c points into the patch. A
  // snake value that is not an object is overwritten. The returned reference holds only until the
  // patch next gains or loses a member.
  Json obj = Json::object();
  if (const Json* c = find(patch, camel); c != nullptr && c->is_object()) {
    obj = *c;
  }
  patch[std::string(snake)] = std::move(obj);
  return patch[std::string(snake)];
}

void canonicalStrategyIn(Json& patch, std::string_view lead) {
  // The contains test comes first because operator[] on a missing key would add a null member to
  // the patch.
  Json* obj = patch.is_object() && patch.contains(lead) ? &patch[std::string(lead)] : nullptr;
  if (obj == nullptr || !obj->is_object()) {
    return;
  }
  if (auto it = obj->find("strategy"); it != obj->end() && it->is_string()) {
    *it = canonicalLeadStrategy(it->get_ref<const std::string&>());
  }
}

}  // namespace

// ---- Word recognisers.

std::optional<std::string> normalizeScribeMode(std::string_view text) {
  return lookUp(text, {{"cut", "cut"},
                       {"mark", "mark"},
                       {"scribe", "mark"},
                       {"plasma_mark", "plasma_mark"},
                       {"plasmamark", "plasma_mark"},
                       {"etch", "plasma_mark"},
                       {"score", "plasma_mark"}});
}

std::optional<std::string> normalizeScribeTarget(std::string_view text) {
  return lookUp(text, {{"contour", "contour"},
                       {"0", "contour"},
                       {"no", "contour"},
                       {"off", "contour"},
                       {"false", "contour"},
                       {"center", "center"},
                       {"centre", "center"},
                       {"center_mark", "center"},
                       {"1", "center"},
                       {"on", "center"},
                       {"yes", "center"},
                       {"true", "center"}});
}

std::optional<std::string> normalizeOpenPathKerf(std::string_view text) {
  return lookUp(text, {{"left", "left"}, {"right", "right"}, {"center", "center"}});
}

// Several words mean cutting on the line itself: "center" and "none" both become "on_line". The
// open path kerf keeps "center" as its own word, so the two tables cannot be merged.
std::optional<std::string> normalizeKerfSide(std::string_view text) {
  return lookUp(text, {{"auto", "auto"},
                       {"inside", "inside"},
                       {"interior", "inside"},
                       {"outside", "outside"},
                       {"exterior", "outside"},
                       {"on_line", "on_line"},
                       {"online", "on_line"},
                       {"center", "on_line"},
                       {"none", "on_line"}});
}

// ---- Value readers.

std::optional<bool> parseLooseBool(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  return base::ParseFormBool(value.get_ref<const std::string&>());
}

// Takes a JSON number as it is and a text once trimmed. It does not test that the result is
// finite; parseFiniteFloat adds that test, and is the one to use for values that go into a patch.
std::optional<double> parseLooseFloat(const Json& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    return base::ParseFloat(base::TrimSpace(value.get_ref<const std::string&>()));
  }
  return std::nullopt;
}

std::optional<double> parseFiniteFloat(const Json& value) {
  auto v = parseLooseFloat(value);
  if (!v || !std::isfinite(*v)) {
    return std::nullopt;
  }
  return v;
}

// Wraps any finite position into the range from 0 up to but not including 1, as a place on a
// closed contour. 1.25 becomes 0.25, -0.25 becomes 0.75, and 1.0 lands on 0, since start and end
// are the same point.
std::optional<double> normalizeTabRatio(double x) {
  if (!std::isfinite(x)) {
    return std::nullopt;
  }
  double r = std::fmod(x, 1.0);
  if (r < 0) {
    r += 1;
  }
  // A tiny negative remainder such as -1e-20 rounds to exactly 1 when 1 is added, which would
  // break the range, so it is folded to 0 as well.
  if (r >= 1 || r == 0) {
    r = 0;  // also turns -0 into +0
  }
  return r;
}

// Pieces that do not read as finite numbers are skipped without failing the list, and the rest
// keep their order and any repeats. "0.1, x, 1.5" gives 0.1 and 0.5, the latter wrapped by
// normalizeTabRatio.
std::vector<double> parseCommaTabPositions(std::string_view text) {
  std::vector<double> out;
  forEachCommaPiece(text, [&](std::string_view piece) {
    if (auto v = base::ParseFloat(piece)) {
      if (auto r = normalizeTabRatio(*v)) {
        out.push_back(*r);
      }
    }
  });
  return out;
}

// An array may mix numbers and numeric texts; elements that are neither, or not finite, are
// skipped. A text is read as a comma list. Any other type gives an empty list, not a failure.
std::vector<double> normalizeTabPositionsAny(const Json& value) {
  std::vector<double> out;
  if (value.is_array()) {
    for (const Json& v : value) {
      if (auto f = parseFiniteFloat(v)) {
        if (auto r = normalizeTabRatio(*f)) {
          out.push_back(*r);
        }
      }
    }
  } else if (value.is_string()) {
    out = parseCommaTabPositions(value.get_ref<const std::string&>());
  }
  return out;
}

std::string firstNonEmptyForm(const base::FormValues& form, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // The trimmed view below points into this string, so it has to live in a named local until the
    // result is copied out.
    const std::string raw = base::FormValue(form, name);
    if (std::string_view v = base::TrimSpace(raw); !v.empty()) {
      return std::string(v);
    }
  }
  return {};
}

// ---- Patch rewriters.

void normalizeOpenPathKerfUpdate(Json& patch) { foldWord(patch, "openPathKerf", "open_path_kerf", normalizeOpenPathKerf); }

void normalizeKerfSideUpdate(Json& patch) { foldWord(patch, "kerfSide", "kerf_side", normalizeKerfSide); }

// Top-level pierce values that cannot be read are removed, so the patch goes on as if they had not
// been sent. Within tabs, an unreadable "enabled" is left in place for coerceFeaturePatchTypes to
// judge. Where snake and camel keys are both present, the snake one wins.
void normalizeManualPierceAndTabsUpdate(Json& patch) {
  if (!patch.is_object()) {
    return;
  }
  foldCamel(patch, "manualPierceRatio", "manual_pierce_ratio");
  if (patch.contains("manual_pierce_ratio")) {
    if (auto v = parseFiniteFloat(patch["manual_pierce_ratio"])) {
      patch["manual_pierce_ratio"] = *v;
    } else {
      patch.erase("manual_pierce_ratio");
    }
  }
  foldCamel(patch, "manualPiercePoint", "manual_pierce_point");
  if (patch.contains("manual_pierce_point")) {
    const Json& point = patch["manual_pierce_point"];
    std::optional<double> x;
    std::optional<double> y;
    // Both members are tested first because operator[] on a const object may not be used with a
    // missing key. A point with one coordinate is useless, so it is dropped whole.
    if (point.is_object() && point.contains("x") && point.contains("y")) {
      x = parseFiniteFloat(point["x"]);
      y = parseFiniteFloat(point["y"]);
    }
    if (x && y) {
      // Rebuilt from the two copied numbers, which turns numeric texts into numbers and leaves out
      // any further members of the point. point refers to the value being replaced and must not be
      // read after this.
      patch["manual_pierce_point"] = Json{{"x", *x}, {"y", *y}};
    } else {
      patch.erase("manual_pierce_point");
    }
  }
  foldCamel(patch, "resetManualPierce", "reset_manual_pierce");
  if (patch.contains("reset_manual_pierce")) {
    if (auto b = parseLooseBool(patch["reset_manual_pierce"])) {
      patch["reset_manual_pierce"] = *b;
    } else {
      patch.erase("reset_manual_pierce");
    }
  }
  if (auto it = patch.find("tabs"); it != patch.end() && it->is_object()) {
    Json& tabs = *it;
    foldCamel(tabs, "widthMm", "width_mm");
    if (tabs.contains("enabled")) {
      if (auto b = parseLooseBool(tabs["enabled"])) {
        tabs["enabled"] = *b;
      }
    }
    // The list is written in normalised form whatever came in: the text "0.25, 1.5" becomes [0.25,
    // 0.5], and a value that is neither list nor text becomes an empty list. The camel list is
    // read only when the snake key is missing, and its key is erased in both cases.
    if (tabs.contains("manual_positions")) {
      tabs["manual_positions"] = normalizeTabPositionsAny(tabs["manual_positions"]);
    } else if (tabs.contains("manualPositions")) {
      tabs["manual_positions"] = normalizeTabPositionsAny(tabs["manualPositions"]);
    }
    tabs.erase("manualPositions");
  }
}

// Returns the zero_bevel object to write into: the one already there, else the camel object moved
// to the snake key, else a new one. A zero_bevel that is not an object is replaced. The reference
// holds only until the patch next gains or loses a member, so callers use it at once.
Json& ensureZeroBevelUpdateMap(Json& patch) {
  if (auto it = patch.find("zero_bevel"); it != patch.end() && it->is_object()) {
    return *it;
  }
  Json fresh = Json::object();
  if (auto it = patch.find("zeroBevel"); it != patch.end() && it->is_object()) {
    fresh = *it;
    patch.erase("zeroBevel");
  }
  patch["zero_bevel"] = std::move(fresh);
  return patch["zero_bevel"];
}

// Gathers three ways of stating the bevel into the nested objects. The order sets the precedence:
// the nested eccentric object is read first, flat keys write over it, and bevel_mode writes over
// both. Last, an enabled eccentric cut switches zero bevel off, so the result does not ask for
// both.
void normalizeFeatureBevelUpdate(Json& patch) {
  if (!patch.is_object()) {
    return;
  }
  // E: the eccentric-cutting object being assembled.
  std::optional<Json> e;
  if (const Json* ec = find(patch, "eccentric_cutting"); ec != nullptr && ec->is_object()) {
    e = *ec;
  } else if (const Json* camel = find(patch, "eccentricCutting"); camel != nullptr && camel->is_object()) {
    e = *camel;
  }
  patch.erase("eccentricCutting");
  if (e) {
    foldCamel(*e, "maxBevelAngle", "max_bevel_angle");
    foldCamel(*e, "invertDirection", "invert_direction");
    // A member that cannot be read keeps its value here, so that the later type check can name it
    // instead of the edit silently losing it.
    if (e->contains("enabled")) {
      if (auto b = parseLooseBool((*e)["enabled"])) {
        (*e)["enabled"] = *b;
      }
    }
    if (e->contains("max_bevel_angle")) {
      if (auto f = parseFiniteFloat((*e)["max_bevel_angle"])) {
        (*e)["max_bevel_angle"] = *f;
      }
    }
    if (e->contains("invert_direction")) {
      if (auto b = parseLooseBool((*e)["invert_direction"])) {
        (*e)["invert_direction"] = *b;
      }
    }
  }
  // Creates the object at the first write, so a patch that says nothing about eccentric cutting
  // gains no such section.
  auto eRef = [&]() -> Json& {
    if (!e) {
      e = Json::object();
    }
    return *e;
  };
  struct Flat {
    std::string_view key;
    std::string_view into;
    bool boolean;
  };
  // Within each pair the camel key comes second and so wins when both are sent and readable. Each
  // flat key found is erased, even when its value could not be read and wrote nothing.
  for (const Flat& f : {Flat{"eccentric_enabled", "enabled", true}, Flat{"eccentricEnabled", "enabled", true},
                        Flat{"eccentric_max_bevel_angle", "max_bevel_angle", false},
                        Flat{"eccentricMaxBevelAngle", "max_bevel_angle", false},
                        Flat{"eccentric_invert_direction", "invert_direction", true},
                        Flat{"eccentricInvertDirection", "invert_direction", true}}) {
    auto it = patch.find(f.key);
    if (it == patch.end()) {
      continue;
    }
    if (f.boolean) {
      if (auto b = parseLooseBool(*it)) {
        eRef()[std::string(f.into)] = *b;
      }
    } else if (auto v = parseFiniteFloat(*it)) {
      eRef()[std::string(f.into)] = *v;
    }
    patch.erase(std::string(f.key));
  }
  for (std::string_view key : {"bevel_mode", "bevelMode"}) {
    auto it = patch.find(key);
    if (it == patch.end()) {
      continue;
    }
    // Copied because the key is erased before the value is read. The erase comes first so that
    // values of another type and unknown words leave the patch too, without changing either bevel.
    Json value = *it;
    patch.erase(std::string(key));
    if (!value.is_string()) {
      continue;
    }
    std::string word = lowerTrimmed(value.get_ref<const std::string&>());
    std::optional<bool> zero;
    std::optional<bool> eccentric;
    if (word == "off" || word == "none" || word == "square") {
      zero = false;
      eccentric = false;
    } else if (word == "zero_bevel" || word == "zerobevel") {
      zero = true;
      eccentric = false;
    } else if (word == "eccentric" || word == "eccentric_bevel" || word == "eccentric_cutting") {
      zero = false;
      eccentric = true;
    }
    // Each recognised word sets both switches, so testing one is enough. bevel_mode "eccentric"
    // writes zero_bevel.enabled false and eccentric_cutting.enabled true; "square" writes false to
    // both.
    if (zero) {
      ensureZeroBevelUpdateMap(patch)["enabled"] = *zero;
      eRef()["enabled"] = *eccentric;
    }
  }
  if (!e || e->empty()) {
    return;
  }
  // Read before the object is moved into the patch on the next line. The boolean test is needed
  // because an unreadable "enabled" was left as it came, and get<bool> throws on another type.
  bool on = e->contains("enabled") && (*e)["enabled"].is_boolean() && (*e)["enabled"].get<bool>();
  patch["eccentric_cutting"] = std::move(*e);
  if (on) {
    // Overrides whatever the request said of zero bevel: with zero_bevel.enabled true and
    // eccentricEnabled true, the patch ends with only the eccentric cut enabled.
    ensureZeroBevelUpdateMap(patch)["enabled"] = false;
  }
}

// The four steps work on separate keys, so none depends on the result of another. Each returns at
// once when the patch is not an object, leaving it for coerceFeaturePatchTypes to refuse.
void applyFeaturePatchRewriters(Json& patch) {
  normalizeOpenPathKerfUpdate(patch);
  normalizeKerfSideUpdate(patch);
  normalizeFeatureBevelUpdate(patch);
  normalizeManualPierceAndTabsUpdate(patch);
}

namespace {

// The shapes a patch value may be required to have. Texts and Numbers are arrays; the kinds from
// Point on are objects, each checked against its own field table. A new kind needs a case in
// coerce, and one in kindText unless it is an object.
enum class Kind { Text, Switch, Number, Integer, Texts, Numbers, Point, Lead, Tabs, ZeroBevel, Eccentric };

struct Field {
  std::string_view key;
  Kind kind;
};

// Used for lead_in and lead_out alike, so a member that belongs to one side is type-checked on the
// other as well, but not refused for being there.
constexpr Field kLeadFields[] = {
    {"strategy", Kind::Text},
    {"enable_3d_ramp", Kind::Switch},
    {"center_pierce_steps", Kind::Integer},
    {"spiral_steps", Kind::Integer},
    {"rotational_sweep_mm", Kind::Number},
    {"scrap_clearance_x_mm", Kind::Number},
    {"arc_radius", Kind::Number},
    {"arc_angle_deg", Kind::Number},
    {"approach_length", Kind::Number},
    {"hook_length", Kind::Number},
    {"hook_radius", Kind::Number},
    {"linear_length", Kind::Number},
    {"linear_angle_deg", Kind::Number},
    {"spiral_turns", Kind::Number},
    {"edge_overhang_mm", Kind::Number},
    {"extension_mm", Kind::Number},
    {"extension_angle_deg", Kind::Number},
    {"circular_extension_mm", Kind::Number},
    {"early_torch_out_mm", Kind::Number},
};
constexpr Field kTabsFields[] = {
    {"enabled", Kind::Switch}, {"count", Kind::Integer}, {"width_mm", Kind::Number}, {"manual_positions", Kind::Numbers}};
constexpr Field kZeroBevelFields[] = {{"enabled", Kind::Switch},
                                      {"intensity", Kind::Number},
                                      {"fade_angle", Kind::Number},
                                      {"side_gap", Kind::Number},
                                      {"is_cope_or_fishmouth", Kind::Switch}};
constexpr Field kEccentricFields[] = {
    {"enabled", Kind::Switch}, {"max_bevel_angle", Kind::Number}, {"invert_direction", Kind::Switch}};
constexpr Field kPointFields[] = {{"x", Kind::Number}, {"y", Kind::Number}};
// The order here decides which fault is reported when a patch has several. Keys that are not
// listed pass through without a check, so a new patch field needs a row here to have its type
// enforced.
constexpr Field kPatchFields[] = {
    {"solid_id", Kind::Text},
    {"feature_ids", Kind::Texts},
    {"enabled", Kind::Switch},
    {"corner_loop", Kind::Switch},
    {"reset_manual_pierce", Kind::Switch},
    {"feed_rate", Kind::Number},
    {"manual_pierce_ratio", Kind::Number},
    {"manual_pierce_point", Kind::Point},
    {"bevel_mode", Kind::Text},
    {"scribe_mode", Kind::Text},
    {"scribe_target", Kind::Text},
    {"open_path_kerf", Kind::Text},
    {"kerf_side", Kind::Text},
    {"lead_in", Kind::Lead},
    {"lead_out", Kind::Lead},
    {"tabs", Kind::Tabs},
    {"zero_bevel", Kind::ZeroBevel},
    {"eccentric_cutting", Kind::Eccentric},
};

// Declared ahead because coerce and coerceFields call each other for nested objects.
std::optional<std::string> coerceFields(Json& obj, std::span<const Field> fields, const std::string& prefix);

std::string kindText(Kind k) {
  switch (k) {
    case Kind::Text: return "a text";
    case Kind::Switch: return "true or false";
    case Kind::Number: return "a number";
    case Kind::Integer: return "a whole number";
    case Kind::Texts: return "a list of texts";
    case Kind::Numbers: return "a list of numbers";
    default: return "an object";
  }
}

// Whether `v` is, or now holds, a value of kind `k`; nested objects report
// their own first fault through `nested`.
bool coerce(Json& v, Kind k, const std::string& name, std::optional<std::string>& nested) {
  switch (k) {
    case Kind::Text:
      return v.is_string();
    case Kind::Switch:
      if (auto b = parseLooseBool(v)) {
        v = *b;
        return true;
      }
      return false;
    case Kind::Number:
      if (auto f = parseFiniteFloat(v)) {
        // A value that is already a number keeps its JSON form, so an integer 5 is not rewritten
        // as 5.0. Only a numeric text is replaced.
        if (!v.is_number()) {
          v = *f;
        }
        return true;
      }
      return false;
    case Kind::Integer: {
      if (v.is_number_integer()) {
        return true;
      }
      auto f = parseFiniteFloat(v);
      // Accepts 12.0 or the text "12" and stores 12, but refuses 2.5. The limit lies just below
      // 2^53, up to which a double holds every whole number exactly, so the cast neither overflows
      // nor changes the value.
      if (!f || std::trunc(*f) != *f || std::fabs(*f) > 9.0e15) {
        return false;
      }
      v = static_cast<std::int64_t>(*f);
      return true;
    }
    case Kind::Texts:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    case Kind::Numbers:
      if (!v.is_array()) {
        return false;
      }
      for (Json& e : v) {
        if (!parseFiniteFloat(e)) {
          return false;
        }
        e = *parseFiniteFloat(e);
      }
      return true;
    case Kind::Point:
      // The assignment inside the condition hands the inner fault to the caller. A value that is
      // no object stops before it, leaving nested empty, and the caller then writes its own "must
      // be an object" message.
      return v.is_object() && !(nested = coerceFields(v, kPointFields, name + "."));
    case Kind::Lead:
      return v.is_object() && !(nested = coerceFields(v, kLeadFields, name + "."));
    case Kind::Tabs:
      return v.is_object() && !(nested = coerceFields(v, kTabsFields, name + "."));
    case Kind::ZeroBevel:
      return v.is_object() && !(nested = coerceFields(v, kZeroBevelFields, name + "."));
    case Kind::Eccentric:
      return v.is_object() && !(nested = coerceFields(v, kEccentricFields, name + "."));
  }
  return false;
}

std::optional<std::string> coerceFields(Json& obj, std::span<const Field> fields, const std::string& prefix) {
  for (const Field& f : fields) {
    auto it = obj.find(f.key);
    // An explicit null is passed through for every field, whatever its kind, and is not turned
    // into a value or a fault.
    if (it == obj.end() || it->is_null()) {
      continue;
    }
    const std::string name = prefix + std::string(f.key);
    std::optional<std::string> nested;
    if (!coerce(*it, f.kind, name, nested)) {
      // The deepest message wins, with the path built up from the prefixes: {"tabs": {"count":
      // 2.5}} reports "tabs.count" must be a whole number, not a fault of "tabs".
      return nested ? *nested : "\"" + name + "\" must be " + kindText(f.kind);
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns the message of the first fault, or none when the listed fields fit. The conversion
// happens in place as the tables are walked, so after a fault the fields before it may already be
// converted.
std::optional<std::string> coerceFeaturePatchTypes(Json& patch) {
  if (!patch.is_object()) {
    return std::string("the patch must be a JSON object");
  }
  return coerceFields(patch, kPatchFields, "");
}

// ---- Patches built from requests.

std::string canonicalLeadStrategy(std::string_view word) {
  if (word == "normal") {
    return "linear";
  }
  struct Pair {
    std::string_view snake;
    std::string_view camel;
  };
  for (const Pair& p : {Pair{"tangent_arc", "tangentArc"}, Pair{"rotational_arc", "rotationalArc"},
                        Pair{"center_pierce", "centerPierce"}, Pair{"edge_start", "edgeStart"}}) {
    if (base::EqualFold(word, p.snake)) {
      return std::string(p.camel);
    }
  }
  return std::string(word);
}

Json featurePatchFromForm(const FeatureFormInput& in, bool jsonRequest) {
  const base::FormValues& form = in.form;
  // In a plain form post a missing box means off, so the zero bevel and tabs switches and the tab
  // sizes are written even without their fields; an empty form sends a count of 4 and a width of
  // 4.0. In a JSON request the form part may be empty, and such defaults would alter settings the
  // caller never named.
  const bool defaults = !jsonRequest;
  Json patch = Json::object();

  Json zero = Json::object();
  if (defaults || base::hasFormField(form, {"zero_bevel_enabled"})) {
    zero["enabled"] = base::isCheckboxChecked(form, {"zero_bevel_enabled"});
  }
  putIntensityPercent(zero, form);
  putNumber(zero, "fade_angle", form, "zero_bevel_fade_angle");
  putNumber(zero, "side_gap", form, "zero_bevel_side_gap");
  if (base::hasFormField(form, {"zero_bevel_cope_or_fishmouth", "zero_bevel_cope_or_fishmouth_present"})) {
    zero["is_cope_or_fishmouth"] = base::isCheckboxChecked(form, {"zero_bevel_cope_or_fishmouth"});
  }
  putIfNotEmpty(patch, "zero_bevel", std::move(zero));

  if (std::string solid = solidIDOf(in); !solid.empty()) {
    patch["solid_id"] = solid;
  }

  Json ecc = Json::object();
  if (base::hasFormField(form, {"eccentric_enabled", "eccentric_enabled_present"})) {
    ecc["enabled"] = base::isCheckboxChecked(form, {"eccentric_enabled"});
  }
  putNumber(ecc, "max_bevel_angle", form, "eccentric_max_bevel_angle");
  if (base::hasFormField(form, {"eccentric_invert_direction", "eccentric_invert_direction_present"})) {
    ecc["invert_direction"] = base::isCheckboxChecked(form, {"eccentric_invert_direction"});
  }
  putIfNotEmpty(patch, "eccentric_cutting", std::move(ecc));

  // The word is passed on as typed, apart from trimming; normalizeFeatureBevelUpdate later turns
  // it into the two bevel switches and removes the key.
  if (std::string mode = firstNonEmptyForm(form, {"bevel_mode", "bevelMode"}); !mode.empty()) {
    patch["bevel_mode"] = mode;
  }

  Json leadIn = Json::object();
  if (std::string strategy = firstNonEmptyForm(form, {"lead_in_strategy"}); !strategy.empty()) {
    if (strategy == "normal") {
      strategy = "linear";
    } else if (base::EqualFold(strategy, "edge_start")) {
      strategy = "edgeStart";
    }
    leadIn["strategy"] = strategy;
  }
  for (std::string_view key : {"rotational_sweep_mm", "scrap_clearance_x_mm", "arc_radius", "arc_angle_deg",
                               "approach_length", "hook_length", "hook_radius", "linear_length",
                               "linear_angle_deg"}) {
    // The form name is the patch key behind a prefix: "lead_in_arc_radius" fills arc_radius.
    // Missing or unreadable fields leave their key out.
    putNumber(leadIn, key, form, "lead_in_" + std::string(key));
  }
  if (auto n = integer(form, "lead_in_center_pierce_steps")) {
    leadIn["center_pierce_steps"] = *n;
  }
  putNumber(leadIn, "spiral_turns", form, "lead_in_spiral_turns");
  if (auto n = integer(form, "lead_in_spiral_steps")) {
    leadIn["spiral_steps"] = *n;
  }
  putNumber(leadIn, "edge_overhang_mm", form, "lead_in_edge_overhang_mm");
  if (base::hasFormField(form, {"enable_3d_ramp", "lead_in_enable_3d_ramp"})) {
    leadIn["enable_3d_ramp"] = base::isCheckboxChecked(form, {"enable_3d_ramp", "lead_in_enable_3d_ramp"});
  } else if (leadIn.contains("strategy")) {
    leadIn["enable_3d_ramp"] = false;
  }
  putIfNotEmpty(patch, "lead_in", std::move(leadIn));

  Json leadOut = Json::object();
  const std::string outStrategy = rawValue(form, "lead_out_strategy");
  if (!outStrategy.empty()) {
    leadOut["strategy"] = outStrategy;
  }
  for (std::string_view key : {"extension_mm", "extension_angle_deg", "circular_extension_mm", "rotational_sweep_mm",
                               "scrap_clearance_x_mm"}) {
    putNumber(leadOut, key, form, "lead_out_" + std::string(key));
  }
  // The checkbox, when sent, decides. Checked, it takes the first distance above 0, else 1.0, so a
  // checked box with distance 0 still sends 1.0; unchecked, it sends 0.0 whatever the distance
  // says. Without the checkbox any readable distance is used, and a strategy on its own sends 0.0.
  if (base::hasFormField(form, {"enable_early_torch_out", "lead_out_enable_early_torch_out"})) {
    if (base::isCheckboxChecked(form, {"enable_early_torch_out", "lead_out_enable_early_torch_out"})) {
      leadOut["early_torch_out_mm"] = earlyTorchOutDistance(form, true).value_or(1.0);
    } else {
      leadOut["early_torch_out_mm"] = 0.0;
    }
  } else if (auto d = earlyTorchOutDistance(form, false)) {
    leadOut["early_torch_out_mm"] = *d;
  } else if (!outStrategy.empty()) {
    leadOut["early_torch_out_mm"] = 0.0;
  }
  putIfNotEmpty(patch, "lead_out", std::move(leadOut));

  Json tabs = Json::object();
  if (defaults || base::hasFormField(form, {"tabs_enabled"})) {
    tabs["enabled"] = base::isCheckboxChecked(form, {"tabs_enabled"});
  }
  if (defaults || base::hasFormField(form, {"tabs_count"})) {
    tabs["count"] = tabCount(form);
  }
  if (defaults || base::hasFormField(form, {"tabs_width_mm"})) {
    tabs["width_mm"] = tabWidth(form);
  }
  // A field that is present but blank writes an empty list, which differs from leaving the key
  // out: the first states that there are no manual positions, the second says nothing about them.
  if (base::hasFormField(form, {"tabs_manual_positions", "tabsManualPositions"})) {
    std::string text = rawValue(form, "tabs_manual_positions");
    if (text.empty()) {
      text = rawValue(form, "tabsManualPositions");
    }
    tabs["manual_positions"] = parseCommaTabPositions(text);
  }
  putIfNotEmpty(patch, "tabs", std::move(tabs));

  if (auto r = base::ParseFiniteFloat(firstNonEmptyForm(form, {"manual_pierce_ratio", "manualPierceRatio"}))) {
    patch["manual_pierce_ratio"] = *r;
  }
  {
    auto x = base::ParseFiniteFloat(firstNonEmptyForm(form, {"manual_pierce_x", "manualPierceX"}));
    auto y = base::ParseFiniteFloat(firstNonEmptyForm(form, {"manual_pierce_y", "manualPierceY"}));
    // The point is sent only when both coordinates read as finite numbers; one alone is dropped
    // without an error.
    if (x && y) {
      patch["manual_pierce_point"] = Json{{"x", *x}, {"y", *y}};
    }
  }
  if (base::hasFormField(form, {"reset_manual_pierce", "resetManualPierce"})) {
    patch["reset_manual_pierce"] = base::isCheckboxChecked(form, {"reset_manual_pierce", "resetManualPierce"});
  }
  putCornerLoopAndEnabled(patch, form);
  putNumber(patch, "feed_rate", form, "feed_rate");
  putScribeWords(patch, form);
  if (auto k = normalizeOpenPathKerf(firstNonEmptyForm(form, {"open_path_kerf", "openPathKerf"}))) {
    patch["open_path_kerf"] = *k;
  }
  if (auto k = normalizeKerfSide(firstNonEmptyForm(form, {"kerf_side", "kerfSide"}))) {
    patch["kerf_side"] = *k;
  }
  return patch;
}

void foldFeatureAliases(Json& patch) {
  if (!patch.is_object()) {
    return;
  }
  if (const Json* s = find(patch, "solidId"); s != nullptr && s->is_string()) {
    std::string trimmed(base::TrimSpace(s->get_ref<const std::string&>()));
    const Json* snake = find(patch, "solid_id");
    // The camel id only fills a gap: it is used when solid_id is missing, not a text, or blank.
    // With solid_id " " and solidId " s1 " the patch gets "s1"; with solid_id "s2" it keeps "s2".
    // A text solidId is erased in both cases.
    bool snakeBlank = snake == nullptr || !snake->is_string() ||
                      base::TrimSpace(snake->get_ref<const std::string&>()).empty();
    if (!trimmed.empty() && snakeBlank) {
      patch["solid_id"] = trimmed;
    }
    patch.erase("solidId");
  }
  foldScribeAliases(patch);
  foldCamel(patch, "cornerLoop", "corner_loop");
}

// Has no defaults for a plain form, unlike featurePatchFromForm: one patch goes to many features,
// so a section is written only when one of its fields was sent, and settings not named stay out of
// it.
Json batchFeaturePatchFromForm(const FeatureFormInput& in) {
  const base::FormValues& form = in.form;
  Json patch = Json::object();

  Json ids = Json::array();
  // Ids are gathered from all three names, from repeated fields and from comma lists, in that
  // order and with repeats kept. feature_ids "a,b" together with featureIds "c" gives a, b, c.
  for (std::string_view name : {"feature_ids", "feature_ids[]", "featureIds"}) {
    auto it = form.find(std::string(name));
    if (it == form.end()) {
      continue;
    }
    for (const std::string& value : it->second) {
      forEachCommaPiece(value, [&](std::string_view piece) { ids.push_back(std::string(piece)); });
    }
  }
  if (!ids.empty()) {
    patch["feature_ids"] = std::move(ids);
  }
  if (std::string solid = solidIDOf(in); !solid.empty()) {
    patch["solid_id"] = solid;
  }

  Json leadIn = Json::object();
  if (std::string strategy = firstNonEmptyForm(form, {"lead_in_strategy"}); !strategy.empty()) {
    leadIn["strategy"] = canonicalLeadStrategy(strategy);
  }
  if (base::hasFormField(form, {"enable_3d_ramp", "enable_3d_ramp_present", "enable3DRamp"})) {
    leadIn["enable_3d_ramp"] = base::isCheckboxChecked(form, {"enable_3d_ramp", "enable3DRamp"});
  }
  for (std::string_view key : {"arc_radius", "arc_angle_deg", "linear_length", "linear_angle_deg",
                               "rotational_sweep_mm", "scrap_clearance_x_mm"}) {
    // The batch form names these fields without the "lead_in_" prefix, so form name and patch key
    // are the same.
    putNumber(leadIn, key, form, key);
  }
  putIfNotEmpty(patch, "lead_in", std::move(leadIn));

  Json leadOut = Json::object();
  if (std::string strategy = firstNonEmptyForm(form, {"lead_out_strategy"}); !strategy.empty()) {
    leadOut["strategy"] = canonicalLeadStrategy(strategy);
  }
  if (base::hasFormField(form, {"early_torch_out_mm", "earlyTorchOutMm"})) {
    if (auto d = base::ParseFiniteFloat(firstNonEmptyForm(form, {"early_torch_out_mm", "earlyTorchOutMm"}))) {
      leadOut["early_torch_out_mm"] = *d;
    }
  }
  putNumber(leadOut, "extension_mm", form, "extension_mm");
  putNumber(leadOut, "circular_extension_mm", form, "circular_extension_mm");
  putIfNotEmpty(patch, "lead_out", std::move(leadOut));

  if (base::hasFormField(form, {"zero_bevel_enabled", "zero_bevel_intensity", "zero_bevel_fade_angle",
                                "zero_bevel_side_gap"})) {
    Json zero = Json::object();
    if (base::hasFormField(form, {"zero_bevel_enabled"})) {
      zero["enabled"] = base::isCheckboxChecked(form, {"zero_bevel_enabled"});
    }
    putIntensityPercent(zero, form);
    putNumber(zero, "fade_angle", form, "zero_bevel_fade_angle");
    putNumber(zero, "side_gap", form, "zero_bevel_side_gap");
    patch["zero_bevel"] = std::move(zero);
  }
  if (base::hasFormField(form, {"eccentric_enabled", "eccentric_enabled_present", "eccentric_max_bevel_angle",
                                "eccentric_invert_direction", "eccentric_invert_direction_present"})) {
    Json ecc = Json::object();
    if (base::hasFormField(form, {"eccentric_enabled", "eccentric_enabled_present"})) {
      ecc["enabled"] = base::isCheckboxChecked(form, {"eccentric_enabled"});
    }
    putNumber(ecc, "max_bevel_angle", form, "eccentric_max_bevel_angle");
    if (base::hasFormField(form, {"eccentric_invert_direction", "eccentric_invert_direction_present"})) {
      ecc["invert_direction"] = base::isCheckboxChecked(form, {"eccentric_invert_direction"});
    }
    patch["eccentric_cutting"] = std::move(ecc);
  }
  if (std::string mode = firstNonEmptyForm(form, {"bevel_mode", "bevelMode"}); !mode.empty()) {
    patch["bevel_mode"] = mode;
  }
  // Any one of the three fields brings the whole tabs object, with the others filled in: a lone
  // tabs_count of 12 sends a count of 8 and a width of 4.0, along with the state of the enabled
  // box.
  if (base::hasFormField(form, {"tabs_enabled", "tabs_count", "tabs_width_mm"})) {
    patch["tabs"] = Json{{"enabled", base::isCheckboxChecked(form, {"tabs_enabled"})},
                         {"count", tabCount(form)},
                         {"width_mm", tabWidth(form)}};
  }
  putCornerLoopAndEnabled(patch, form);
  putNumber(patch, "feed_rate", form, "feed_rate");
  putScribeWords(patch, form);
  return patch;
}

// Folds the flat keys a batch body may carry into the nested lead objects, then puts the
// strategies into canonical words. Only real booleans and numbers are folded; texts such as "true"
// or "2" are left where they are. When both spellings are sent the camel one, handled second,
// wins.
void foldBatchFeatureAliases(Json& patch) {
  if (!patch.is_object()) {
    return;
  }
  foldScribeAliases(patch);
  for (std::string_view key : {"enable_3d_ramp", "enable3DRamp"}) {
    if (const Json* v = find(patch, key); v != nullptr && v->is_boolean()) {
      // Copied out first, because v points into the patch and leadObject may add a member to it.
      // The distance below is read early for the same reason.
      bool on = v->get<bool>();
      leadObject(patch, "lead_in", "leadIn")["enable_3d_ramp"] = on;
    }
  }
  for (std::string_view key : {"early_torch_out_mm", "earlyTorchOutMm"}) {
    if (const Json* v = find(patch, key); v != nullptr && v->is_number()) {
      double d = v->get<double>();
      leadObject(patch, "lead_out", "leadOut")["early_torch_out_mm"] = d;
    }
  }
  foldCamel(patch, "cornerLoop", "corner_loop");
  // Runs after the folding, so a strategy that reached lead_in or lead_out as part of a copied
  // camel object is put into its canonical word too.
  canonicalStrategyIn(patch, "lead_in");
  canonicalStrategyIn(patch, "lead_out");
}

}  // namespace spindrake::server
