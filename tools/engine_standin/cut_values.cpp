/*
 * Works out which feed, heights, times and electrical values a session cuts with, by ranking its
 * settings, its matched preset and a built-in chart. ResolveCutValues only reads the settings,
 * while SettleCutSettings rewrites them after a change so that they show the preset in force.
 * Rematch picks that preset from the session's own candidates, not from the built-in chart.
 * Numbers pass through NumberAt or NumberKey, so a missing field falls through to the next source.
 */
#include "engine_standin/cut_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "engine_standin/json_keys.h"

namespace spindrake::standin {

namespace {

using base::Json;

// The result points into obj and is valid only as long as obj lives unchanged. Null covers a
// non-object, a missing key, a non-number and a value that is not finite.
const Json* NumberAt(const Json& obj, const char* key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() && std::isfinite(it->get<double>()) ? &*it : nullptr;
}

const Json& ChartRowFor(const Json& settings) {
  const Json& chart = StandinCutPresets();
  const Json* amps = NumberAt(settings, "amperage");
  // Amperage has to match exactly: 65 finds the stainless row, while 60 or no amperage falls back
  // to the first row.
  for (const Json& row : chart) {
    if (amps != nullptr && row.value("amperage", 0.0) == amps->get<double>()) {
      return row;
    }
  }
  return chart[0];
}

// The numbers a preset decides, as the settings name them.
constexpr const char* kPresetNumbers[] = {"feed_rate",          "kerf_width",  "cut_height", "pierce_height",
                                          "pierce_time_seconds", "cut_voltage", "amperage",   "gas_pressure"};

// "Mild Steel", "mild_steel" and " mild steel " name one material.
std::string MaterialKey(std::string_view s) {
  std::string out;
  for (char c : s) {
    const char l = c == '_' || c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Drops leading and repeated separators; the loop below removes the one that may be left at
    // the end. "Mild__Steel-" becomes "mild steel".
    if (l != ' ' || (!out.empty() && out.back() != ' ')) {
      out += l;
    }
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

double PresetThickness(const Json& p) {
  const double t = NumberKey(p, "thickness_mm", 0);
  return t > 0 ? t : NumberKey(p, "thickness", 0);
}

// The session's material thickness: the one it was told, else its first
// solid's wall.
double SessionThickness(const Json& detail, const Json& settings) {
  for (const char* k : {"wall_thickness", "thickness_mm"}) {
    if (const double t = NumberKey(settings, k, 0); t > 0) {
      return t;
    }
  }
  if (auto solids = detail.find("solids"); solids != detail.end() && solids->is_array() && !solids->empty()) {
    return NumberKey(ObjectKey((*solids)[0], "stock"), "thickness", 0);
  }
  return 0;
}

// The candidate of the session's material, amperage and consumables nearest
// its thickness.
std::optional<Json> Rematch(const Json& detail, const Json& settings) {
  const Json candidates = settings.value("cut_presets", Json::array());
  if (!candidates.is_array()) {
    return std::nullopt;
  }
  const std::string material = MaterialKey(TextKey(settings, "material"));
  const double amps = NumberKey(settings, "amperage", 0);
  const std::string consumable = TextKey(settings, "consumable_type");
  const double thickness = SessionThickness(detail, settings);
  const Json* best = nullptr;
  for (const Json& p : candidates) {
    // A material, amperage or consumable the session does not state filters nothing out. Amperages
    // may differ by up to 0.1.
    if (!p.is_object() || (!material.empty() && MaterialKey(TextKey(p, "material")) != material) ||
        (amps > 0 && std::abs(NumberKey(p, "amperage", 0) - amps) > 0.1) ||
        (!consumable.empty() && TextKey(p, "consumable_type") != consumable)) {
      continue;
    }
    // The small margin lets the earlier candidate win a tie: for 4 mm, rows of 3 and 5 mm are
    // equally far and the first stays. With an unknown thickness of 0 the thinnest row wins.
    if (best == nullptr ||
        std::abs(PresetThickness(p) - thickness) < std::abs(PresetThickness(*best) - thickness) - 1e-9) {
      best = &p;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  // Returned as a copy, since best points into the local candidates.
  return *best;
}

}  // namespace

// Starts from the session's resolved values and lays the preset's positive numbers over them, even
// where the session overrides its chart. A preset value of 0 counts as not given.
CutValues CutValuesOfPreset(const Json& preset, const Json& settings) {
  CutValues v = ResolveCutValues(settings);
  auto take = [&](const char* key, double& field) {
    if (const Json* n = NumberAt(preset, key); n != nullptr && n->get<double>() > 0) {
      field = n->get<double>();
    }
  };
  take("feed_rate", v.feed_rate);
  take("kerf_width", v.kerf_width);
  take("pierce_height", v.pierce_height);
  take("pierce_time_seconds", v.pierce_delay_sec);
  take("cut_height", v.cut_height);
  take("amperage", v.amperage);
  take("cut_voltage", v.arc_volts);
  return v;
}

// The new values are read from detail; patch is only asked which keys it holds. It must therefore
// be merged into the settings before this call.
void SettleCutSettings(Json& detail, const Json& patch) {
  Json& settings = detail["settings"];
  if (!settings.is_object()) {
    settings = Json::object();
  }
  if (TrueKey(settings, "cut_settings_overridden")) {
    return;
  }
  // A preset sent in the patch is taken as chosen and is not matched again, even if the same patch
  // changes the amperage.
  const bool chosen = patch.is_object() && patch.contains("cut_preset") && patch["cut_preset"].is_object();
  bool rematch = false;
  if (!chosen && patch.is_object()) {
    for (const char* k : {"material", "amperage", "consumable_type", "wall_thickness", "thickness_mm"}) {
      // The key's presence is enough; sending an unchanged material also matches again.
      rematch = rematch || patch.contains(k);
    }
  }
  if (rematch) {
    if (auto best = Rematch(detail, settings)) {
      settings["cut_preset"] = std::move(*best);
    } else {
      // No row fits: the values stay what is cut, and no preset is named.
      settings.erase("cut_preset");
      settings["cut_preset_name"] = "";
    }
  }
  const Json preset = settings.value("cut_preset", Json());
  if (!preset.is_object()) {
    return;
  }
  // This also runs without a rematch, so a patch of feed_rate alone gives way to the preset's feed
  // unless the override flag is set. After a rematch, an amperage of 65.05 that matched a 65 A row
  // is stored as 65.
  for (const char* k : kPresetNumbers) {
    if (const Json* n = NumberAt(preset, k); n != nullptr && n->get<double>() > 0) {
      settings[k] = *n;
    }
  }
  for (const char* k : {"consumable_type", "material"}) {
    if (std::string v = TextKey(preset, k); !v.empty()) {
      settings[k] = v;
    }
  }
  if (std::string name = TextKey(preset, "name"); !name.empty()) {
    settings["cut_preset_name"] = name;
  }
  if (std::string id = TextKey(preset, "id"); !id.empty()) {
    settings["preset_id"] = id;
  }
}

// The first row is the fallback of ChartRowFor, so the order of rows matters. The keys have to be
// those ResolveCutValues asks for, because a key absent from the row reads as 0.
const Json& StandinCutPresets() {
  static const Json kPresets = Json::array({
      {{"id", "mild-steel-45a"}, {"name", "Mild steel 3 mm 45 A"}, {"material", "mild_steel"},
       {"thickness_mm", 3}, {"amperage", 45}, {"feed_rate", 2500}, {"kerf_width", 1.5}, {"cut_height", 1.5},
       {"pierce_height", 3}, {"pierce_time_seconds", 0.5}, {"cut_voltage", 128}},
      {{"id", "stainless-65a"}, {"name", "Stainless 5 mm 65 A"}, {"material", "stainless"},
       {"thickness_mm", 5}, {"amperage", 65}, {"feed_rate", 1800}, {"kerf_width", 1.8}, {"cut_height", 1.5},
       {"pierce_height", 3.5}, {"pierce_time_seconds", 0.8}, {"cut_voltage", 135}},
  });
  return kPresets;
}

CutValues ResolveCutValues(const Json& settings) {
  const bool overridden = settings.is_object() && settings.value("cut_settings_overridden", Json(false)).is_boolean() &&
                          settings.value("cut_settings_overridden", false);
  const Json preset = settings.is_object() ? settings.value("cut_preset", Json()) : Json();
  const Json& chart = ChartRowFor(settings);
  // With feed_rate 2000 in the settings and 1800 in the preset, the result is 1800, or 2000 when
  // overridden. The session's own 0 is accepted as a value, while a preset's 0 is passed over. An
  // overriding session that lacks a number still gets the preset's.
  auto value = [&](const char* key) {
    const Json* own = NumberAt(settings, key);
    if (overridden && own != nullptr && own->get<double>() >= 0) {
      return own->get<double>();
    }
    if (const Json* p = NumberAt(preset, key); p != nullptr && p->get<double>() > 0) {
      return p->get<double>();
    }
    if (own != nullptr && own->get<double>() >= 0) {
      return own->get<double>();
    }
    return chart.value(key, 0.0);
  };
  CutValues v;
  v.feed_rate = value("feed_rate");
  v.kerf_width = value("kerf_width");
  v.pierce_height = value("pierce_height");
  v.pierce_delay_sec = value("pierce_time_seconds");
  v.cut_height = value("cut_height");
  v.amperage = value("amperage");
  v.arc_volts = value("cut_voltage");
  return v;
}

}  // namespace spindrake::standin
