#include "engine_standin/cut_values.h"

#include <cmath>

namespace spindrake::standin {

namespace {

using base::Json;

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
  for (const Json& row : chart) {
    if (amps != nullptr && row.value("amperage", 0.0) == amps->get<double>()) {
      return row;
    }
  }
  return chart[0];
}

}  // namespace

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
