/*
 * Completes the data of a page before its template runs, filling gaps around what the handler set.
 * prepareRenderData works in a fixed order: flags, the unit system, the active solid, its stock,
 * the settings, the chuck limits and last the solid groups. The order matters, since later steps
 * read keys that earlier ones wrote: the limits need stock and settings, the groups need the
 * units. Settings go through one table of rows that gives their spellings and kinds.
 */
#include "server/render_data.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "server/build_info.h"
#include "server/display_format.h"
#include "server/solid_grouping.h"

namespace spindrake::server {

namespace {

using base::Json;

// Decides which JSON types count as a usable value; a value of another type is treated as if it
// were absent.
enum class SettingKind { kBool, kText, kNumber };

// The spellings stand in order of lookup: a usable value under the snake key wins over the Pascal
// one, and that over the camel one.
struct SettingRow {
  const char* snake;
  const char* pascal;
  const char* camel;
  SettingKind kind;
};

// Looked up under three spellings, written back under the first two.
constexpr SettingRow kSettingRows[] = {
    {"auto_scribe_part_labels", "AutoScribePartLabels", "autoScribePartLabels", SettingKind::kBool},
    {"enable_assembly_witness_marks", "EnableAssemblyWitnessMarks", "enableAssemblyWitnessMarks", SettingKind::kBool},
    {"emit_amperage", "EmitAmperage", "emitAmperage", SettingKind::kBool},
    {"enable_dynamic_parameters", "EnableDynamicParameters", "enableDynamicParameters", SettingKind::kBool},
    {"supports_dynamic_amperage", "SupportsDynamicAmperage", "supportsDynamicAmperage", SettingKind::kBool},
    {"part_label_scribe_mode", "PartLabelScribeMode", "partLabelScribeMode", SettingKind::kText},
    {"part_label_height_mm", "PartLabelHeightMM", "partLabelHeightMM", SettingKind::kNumber},
    {"custom_part_label", "CustomPartLabel", "customPartLabel", SettingKind::kText},
    {"chuck_jaw_dead_zone_mm", "ChuckJawDeadZoneMm", "chuckJawDeadZoneMm", SettingKind::kNumber},
    {"min_chuck_grip_length_mm", "MinChuckGripLengthMm", "minChuckGripLengthMm", SettingKind::kNumber},
    {"eccentric_cutting_enabled", "EccentricCuttingEnabled", "eccentricCuttingEnabled", SettingKind::kBool},
    {"max_bevel_angle", "MaxBevelAngle", "maxBevelAngle", SettingKind::kNumber},
    {"invert_bevel_direction", "InvertBevelDirection", "invertBevelDirection", SettingKind::kBool},
    {"avoid_round_weld_seam", "AvoidRoundWeldSeam", "avoidRoundWeldSeam", SettingKind::kBool},
    {"weld_seam_angle_deg", "WeldSeamAngleDeg", "weldSeamAngleDeg", SettingKind::kNumber},
    {"tip_up_avoidance_mode", "TipUpAvoidanceMode", "tipUpAvoidanceMode", SettingKind::kText},
    {"tip_up_slat_pitch_mm", "TipUpSlatPitchMm", "tipUpSlatPitchMm", SettingKind::kNumber},
    {"tip_up_extra_lift_mm", "TipUpExtraLiftMm", "tipUpExtraLiftMm", SettingKind::kNumber},
    {"flat_thermal_sequence_mode", "FlatThermalSequenceMode", "flatThermalSequenceMode", SettingKind::kText},
    {"small_hole_dimple_action", "SmallHoleDimpleAction", "smallHoleDimpleAction", SettingKind::kText},
    {"small_hole_dimple_min_ratio", "SmallHoleDimpleMinRatio", "smallHoleDimpleMinRatio", SettingKind::kNumber},
    {"flat_scrap_pocket_lead_mode", "FlatScrapPocketLeadMode", "flatScrapPocketLeadMode", SettingKind::kText},
};

// The default for a row, by its snake name. Only the scribe mode depends on the amperage flag; the
// others come from the table, where at() throws for an unknown name, so a new row in kSettingRows
// needs an entry here too.
Json defaultRowValue(std::string_view snake, bool dynamicAmperage) {
  static const Json kDefaults = {
      {"auto_scribe_part_labels", false},
      {"enable_assembly_witness_marks", false},
      {"emit_amperage", false},
      {"enable_dynamic_parameters", false},
      {"supports_dynamic_amperage", false},
      {"part_label_height_mm", 12.0},
      {"custom_part_label", ""},
      {"chuck_jaw_dead_zone_mm", 65.0},
      {"min_chuck_grip_length_mm", 80.0},
      {"eccentric_cutting_enabled", false},
      {"max_bevel_angle", 45.0},
      {"invert_bevel_direction", false},
      {"avoid_round_weld_seam", false},
      {"weld_seam_angle_deg", 0.0},
      {"tip_up_avoidance_mode", "off"},
      {"tip_up_slat_pitch_mm", 75.0},
      {"tip_up_extra_lift_mm", 35.0},
      {"flat_thermal_sequence_mode", "legacy"},
      {"small_hole_dimple_action", "off"},
      {"small_hole_dimple_min_ratio", 1.5},
      {"flat_scrap_pocket_lead_mode", "off"},
  };
  if (snake == "part_label_scribe_mode") {
    return dynamicAmperage ? "plasma_mark" : "mark";
  }
  return kDefaults.at(std::string(snake));
}

// The settings of a page that brings none: a few fixed keys in snake case only, then the table's
// rows in both written spellings.
Json defaultSettings() {
  Json m = {
      {"feedrate_mode", "modalG94"},
      {"use_sim_cnc", true},
      {"enable_3d_ramp_lead_in", false},
      {"enable_zero_overburn_torch_out", false},
      {"thc_output_mode", "digitalOutput"},
      {"thc_digital_output_pin", std::int64_t{0}},
  };
  for (const SettingRow& row : kSettingRows) {
    const std::string_view snake = row.snake;
    // The emit and dynamic-parameter rows belong to normalisation only.
    if (snake == "emit_amperage" || snake == "enable_dynamic_parameters") {
      continue;
    }
    // Without settings there is no dynamic amperage, so the scribe mode becomes "mark".
    Json v = defaultRowValue(snake, false);
    m[row.snake] = v;
    m[row.pascal] = v;
  }
  return m;
}

bool ofKind(const Json& v, SettingKind kind) {
  switch (kind) {
    case SettingKind::kBool:
      return v.is_boolean();
    case SettingKind::kText:
      // An empty text counts as not set, so an empty "tip_up_avoidance_mode" gives way to the
      // other spellings and then to "off".
      return v.is_string() && !v.get_ref<const std::string&>().empty();
    case SettingKind::kNumber:
      return v.is_number_integer() || v.is_number_float();
  }
  return false;
}

// Rewrites the table's rows in place so that the snake and Pascal keys agree; camel keys and keys
// outside the table stay as they were. Rows run in table order, and the three amperage rows must
// stay ahead of the scribe mode, whose default depends on their outcome.
void normaliseSettings(Json& settings) {
  bool emit = false;
  bool dynamicParams = false;
  bool dynamicAmperage = false;
  for (const SettingRow& row : kSettingRows) {
    Json value;
    bool found = false;
    for (const char* key : {row.snake, row.pascal, row.camel}) {
      auto it = settings.find(key);
      // A value of the wrong kind does not end the search: with "max_bevel_angle" as text and
      // "MaxBevelAngle" as 30, both keys end up as 30.0.
      if (it != settings.end() && ofKind(*it, row.kind)) {
        value = *it;
        found = true;
        break;
      }
    }
    const std::string_view snake = row.snake;
    if (!found) {
      value = defaultRowValue(snake, dynamicAmperage);
    }
    // Integers become doubles, because the chuck limits are later read through isFloat: an integer
    // 70 would be passed over there and the fallback used.
    if (row.kind == SettingKind::kNumber) {
      value = value.get<double>();
    }
    if (snake == "emit_amperage") {
      emit = value.get<bool>();
    } else if (snake == "enable_dynamic_parameters") {
      dynamicParams = value.get<bool>();
    } else if (snake == "supports_dynamic_amperage") {
      // One of the three flags is enough. With only "emit_amperage" true, this row is written as
      // true and a missing scribe mode becomes "plasma_mark".
      dynamicAmperage = value.get<bool>() || emit || dynamicParams;
      value = dynamicAmperage;
    }
    settings[row.snake] = value;
    settings[row.pascal] = std::move(value);
  }
}

// False for an integer: 12.0 passes and 12 does not, so callers then take their fallback.
bool isFloat(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_float();
}

// A list of solid records: every element an object.
bool isSolidList(const Json& v) {
  if (!v.is_array()) {
    return false;
  }
  for (const Json& e : v) {
    if (!e.is_object()) {
      return false;
    }
  }
  return true;
}

// A key that is present with a null value counts as set and is kept.
void setDefault(Json& data, const char* key, Json value) {
  if (!data.contains(key)) {
    data[key] = std::move(value);
  }
}

}  // namespace

// The special members of both classes are defined in this file, where the JSON type is complete;
// the header only forward-declares it, and unique_ptr needs the full type to destroy it.
PageRecord::PageRecord(Json record) : value(std::make_unique<Json>(std::move(record))) {}
PageRecord::PageRecord(PageRecord&&) noexcept = default;
PageRecord& PageRecord::operator=(PageRecord&&) noexcept = default;
PageRecord::~PageRecord() = default;

PageData::PageData(Json map) : value_(std::make_unique<Json>(std::move(map))) {}
// Takes over the record's pointer without copying the JSON, and sets the mark that makes
// prepareRenderData pass it by.
PageData::PageData(PageRecord record) : value_(std::move(record.value)), record_(true) {}
PageData::PageData(PageData&&) noexcept = default;
PageData& PageData::operator=(PageData&&) noexcept = default;
PageData::~PageData() = default;

void prepareRenderData(PageData& data) {
  if (!data.isRecord()) {
    prepareRenderData(data.value());
  }
}

void prepareRenderData(Json& data) {
  // Lists and plain values have no keys to fill and pass through as they are.
  if (!data.is_object()) {
    return;
  }
  setDefault(data, "UpdateAvailable", false);
  // Tested here and not through setDefault, so that GetBuildInfo is called only when its result is
  // used.
  if (!data.contains("BuildInfo")) {
    data["BuildInfo"] = GetBuildInfo();
  }
  setDefault(data, "Is2DVector", false);
  setDefault(data, "NeedsThicknessPrompt", false);

  // Units, from the page's own settings before they are completed.
  {
    auto units = data.find("Units");
    // Null and empty text count as missing here, unlike in setDefault. "unit" is tried before
    // "units" in the settings, and without either the page is metric.
    const bool unusable = units == data.end() || units->is_null() || (units->is_string() && units->get_ref<const std::string&>().empty());
    if (unusable) {
      std::string taken = "mm";
      auto settings = data.find("Settings");
      if (settings != data.end() && settings->is_object()) {
        for (const char* key : {"unit", "units"}) {
          auto it = settings->find(key);
          if (it != settings->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            taken = it->get<std::string>();
            break;
          }
        }
      }
      // Whatever the settings' wording, only these two spellings are written; a usable "Units"
      // from the handler keeps its own.
      data["Units"] = isImperialUnitText(taken) ? "in" : "mm";
    }
  }

  // The active solid; the page's own "ActiveSolid", else the selected one.
  Json active;  // null: none
  {
    auto given = data.find("ActiveSolid");
    if (given != data.end() && given->is_object()) {
      active = *given;
    } else {
      auto solids = data.find("Solids");
      if (solids != data.end() && isSolidList(*solids) && !solids->empty()) {
        std::size_t index = 0;
        auto sel = data.find("SelectedSolidIndex");
        if (sel != data.end() && sel->is_number_integer()) {
          const auto i = sel->get<std::int64_t>();
          // An index that is negative, too large or not an integer falls back to the first solid:
          // with three solids, -1 and 3 both give index 0.
          if (i >= 0 && static_cast<std::size_t>(i) < solids->size()) {
            index = static_cast<std::size_t>(i);
          }
        }
        active = (*solids)[index];
        // An "ActiveSolid" that is present but not an object, such as null, stays as set; the
        // chosen solid still supplies the stock, features and preview below.
        if (given == data.end()) {
          data["ActiveSolid"] = active;
        }
      }
    }
  }
  // A member that the solid lacks is set as null, so the template finds the key either way.
  if (active.is_object()) {
    setDefault(data, "Stock", active.value("stock", Json()));
    setDefault(data, "Features", active.value("features", Json()));
    setDefault(data, "CutPreview", active.value("cut_preview", Json()));
  }

  // A copy that the chuck limits read again further down; it stays null when "Stock" is missing or
  // not an object.
  Json stock;  // null: none
  if (auto it = data.find("Stock"); it != data.end() && it->is_object()) {
    stock = *it;
    setDefault(data, "Profile", stock.value("profile", std::string()));
    setDefault(data, "Length", memberNumber(stock, "length"));
  }

  auto settings = data.find("Settings");
  // Missing or null settings are replaced whole, an object is completed row by row, and another
  // type is left alone, in which case the limits below use their fallbacks.
  if (settings == data.end() || settings->is_null()) {
    data["Settings"] = defaultSettings();
  } else if (settings->is_object()) {
    normaliseSettings(*settings);
  }
  const Json& completed = data["Settings"];

  if (!data.contains("ChuckJawDeadZoneMm")) {
    double dz = completed.is_object() && isFloat(completed, "ChuckJawDeadZoneMm")
                    ? completed["ChuckJawDeadZoneMm"].get<double>()
                    : 65.0;
    const std::string profile = stock.is_object() ? stock.value("profile", std::string()) : std::string();
    // Flat stock gets a dead zone of 0 whatever the settings say. With a stock length of 1000 the
    // required length is then 1000, while another profile at the default 65 needs 1065.
    if (stock.is_object() && (profile == "Flat" || profile == "Profile_Flat")) {
      dz = 0;
    }
    data["ChuckJawDeadZoneMm"] = dz;
  }
  if (!data.contains("MinChuckGripLengthMm")) {
    data["MinChuckGripLengthMm"] = completed.is_object() && isFloat(completed, "MinChuckGripLengthMm")
                                       ? completed["MinChuckGripLengthMm"].get<double>()
                                       : 80.0;
  }
  if (!data.contains("MinRequiredStockLengthMm")) {
    double L = 0;
    // The stock's own length wins; the page's "Length" counts only when there is no stock record.
    if (stock.is_object()) {
      L = memberNumber(stock, "length");
    } else if (isFloat(data, "Length")) {
      L = data["Length"].get<double>();
    }
    const double D = isFloat(data, "ChuckJawDeadZoneMm") ? data["ChuckJawDeadZoneMm"].get<double>() : 0;
    data["MinRequiredStockLengthMm"] = L + D;
  }

  auto solids = data.find("Solids");
  if (solids != data.end() && isSolidList(*solids) && !solids->empty() && !data.contains("SolidGroups")) {
    std::int64_t selected = 0;
    auto sel = data.find("SelectedSolidIndex");
    if (sel != data.end() && sel->is_number_integer()) {
      selected = sel->get<std::int64_t>();
    }
    // Part rows speak the session's units, as the stock card does.
    const bool metric = !isImperialUnit(data["Units"]);
    // Relies on "Units" having been filled above; imperial pages get nominal size labels, the
    // others millimetres.
    data["SolidGroups"] =
        groupSolidsByProfile(*solids, selected, metric ? SizeLabels::Millimetres : SizeLabels::Nominal);
  }
}

}  // namespace spindrake::server
