#pragma once
// Cut presets: the rules the preset store, the matcher and the chart import
// share (normalisation, torch families, the built-in charts, row reading and
// writing inside a transaction).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {

inline constexpr std::string_view kActivePresetKey = "active_preset_id";
inline constexpr std::string_view kTorchFamilySync = "hypertherm_sync";
inline constexpr std::string_view kTorchFamilyDuramax = "hypertherm_duramax";
inline constexpr std::string_view kTorchFamilyGenericAir = "generic_air_plasma";

// "Aluminum", "Stainless Steel" or else "Mild Steel", from words in a name.
std::string inferMaterialFromName(std::string_view name);
// Trims the texts, fills source, material and consumable type, and makes
// both thickness fields carry the one thickness.
vexoapi::CutPreset normalizeStoredCutPreset(vexoapi::CutPreset p);

// A source of the shipped charts ("HT SYNC ...", "HT Powermax ...",
// "HT Duramax ...", "Generic Air ...").
bool IsBuiltInPresetSource(std::string_view source);
// Any written form of a torch family to its canonical name; unknown and
// empty texts give "hypertherm_sync".
std::string NormalizeTorchFamily(std::string_view text);
// The family of a machine's torch, from its settings or its controller.
std::string MachineTorchFamily(const vexoapi::MachineConfig* machine);
// Whether rows of `source` suit the (canonical) family; custom sources suit all.
bool torchFamilyMatchesSource(std::string_view family, std::string_view source);

// The embedded charts, decoded and normalised once per process.
const base::Result<std::vector<vexoapi::CutPreset>>& loadBuiltInCutPresets();

// An upper-case version-4 UUID from the cryptographic random source.
base::Result<std::string> generatePresetUUID();

// Validates a create request and assembles the preset; with
// `centerMarkDefaults` the absent centre-mark values are filled.
base::Result<vexoapi::CutPreset> buildCutPresetFromCreateRequest(std::string_view idOverride,
                                                                 bool centerMarkDefaults,
                                                                 const vexoapi::CutPresetCreateRequest& req);

// UTC, whole seconds, "Z".
std::string cutPresetTimestampNow();

// Row work inside a transaction (or on the bare connection for reads).
base::Status insertCutPresetTx(base::sqlite::Database& db, bool builtIn, int64_t sortOrder,
                               const std::string& updatedAt, bool orIgnore, const vexoapi::CutPreset& preset);
base::Status updateCutPresetRowTx(base::sqlite::Database& db, const std::string& updatedAt,
                                  const vexoapi::CutPreset& preset);
base::Status seedBuiltInCutPresetsTx(base::sqlite::Database& db, const std::vector<vexoapi::CutPreset>& presets);
// Reads the one payload column of the statement's current row.
base::Result<vexoapi::CutPreset> scanCutPresetRow(const base::sqlite::Statement& st);
// Every preset in list order. A row whose payload no longer decodes is
// logged and left out, so that one bad row cannot hide every other preset.
base::Result<std::vector<vexoapi::CutPreset>> queryAllCutPresetsTx(base::sqlite::Database& db);
base::Result<std::string> queryActivePresetIDTx(base::sqlite::Database& db);
base::Result<int64_t> nextCutPresetSortOrderTx(base::sqlite::Database& db);
base::Result<bool> cutPresetExistsTx(base::sqlite::Database& db, const std::string& id);

}  // namespace spindrake::shopconfig
