// The cut preset store: the two tables, the built-in charts seeded once, the
// active preset, list, get, create, update and delete, and torch families.
#include "shopconfig/cut_presets.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "assets/assets.h"
#include "base/ascii.h"
#include "base/fold.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text_space.h"
#include "shopconfig/center_mark.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/machines.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/value_ranges.h"
#include "shopconfig/sql_ops.h"

namespace spindrake::shopconfig {

using base::Fail;
using base::Quote;
using base::Result;
using base::Status;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using vexoapi::CutPreset;

namespace {

// The built-in catalog's embedded path, followed by the names under which initCutPresets hands its
// two migrations to RunMigrationOnce.
constexpr std::string_view kSeedFile = "data/cut_presets_seed.json";
constexpr std::string_view kSeedMigration = "cut_presets_seed_v1";
constexpr std::string_view kLegacyMigration = "cut_presets_legacy_json_v1";

// Each preset is stored twice in its row: whole in payload_json, and in part in the plain columns.
// The reads here decode payload_json and take no field from the copies, so a write that changed a
// column alone would not show in the results. cut_preset_state is a key/value table that holds the
// active preset's id.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS cut_presets ("
    "id TEXT PRIMARY KEY, "
    "source TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "material TEXT NOT NULL, "
    "thickness_mm REAL NOT NULL, "
    "amperage REAL NOT NULL, "
    "consumable_type TEXT NOT NULL, "
    "is_builtin INTEGER NOT NULL DEFAULT 0, "
    "payload_json TEXT NOT NULL, "
    "sort_order INTEGER NOT NULL DEFAULT 0, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cut_preset_state ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL);";

// payload_json has to stay the first column, because scanCutPresetRow reads column 0. rowid
// settles the order of rows that share a sort_order.
constexpr std::string_view kSelectAll = "SELECT payload_json FROM cut_presets ORDER BY sort_order ASC, rowid ASC";

std::string TrimmedField(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool IsFiniteValue(double v) { return std::isfinite(v); }

Error NotFound(std::string msg) { return sentinelMessageError(ErrNotFound, std::move(msg)); }
Error InvalidPreset(std::string msg) { return sentinelMessageError(ErrValidation, std::move(msg)); }
Error PresetNotFound(const std::string& id) { return NotFound(fmt::format("Preset '{}' not found", id)); }

// Trims the id a caller passed in. A blank one is reported as not found, not as a validation
// error, so callers see the same kind of error as for an id that has no row.
Result<std::string> TrimmedPresetID(std::string_view id) {
  std::string t = TrimmedField(id);
  if (t.empty()) {
    return Fail(NotFound("Cut preset ID must not be empty"));
  }
  return t;
}

// A present value must be finite and not negative.
Status CheckNonNegative(const std::optional<double>& v, std::string_view key) {
  // The finite test is needed beside the sign test: NaN < 0 is false, so NaN would otherwise pass.
  // An absent value passes, and so does exactly 0.
  if (v && (!IsFiniteValue(*v) || *v < 0)) {
    return Fail(InvalidPreset(fmt::format("{} must be >= 0", key)));
  }
  return {};
}

// Every value within what a shop can mean (vexoapi/value_ranges.h); the
// lower bounds of each field are checked where it is read.
Status CheckPresetRanges(const CutPreset& p) {
  using Q = vexoapi::ShopQuantity;
  // Pairs each JSON key with its value and the kind of quantity that sets its limits. An absent
  // optional is checked as 0. Thickness has no entry of its own because the callers set it
  // together with ThicknessMm.
  const std::pair<std::string_view, std::pair<double, Q>> values[] = {
      {"thickness_mm", {p.ThicknessMm, Q::kThicknessMm}},
      {"amperage", {p.Amperage, Q::kAmperage}},
      {"gas_pressure", {p.GasPressure, Q::kGasPressurePSI}},
      {"cut_voltage", {p.CutVoltage, Q::kVoltage}},
      {"feed_rate", {p.FeedRate, Q::kFeedRate}},
      {"kerf_width", {p.KerfWidth, Q::kCutSizeMm}},
      {"cut_height", {p.CutHeight, Q::kCutSizeMm}},
      {"pierce_height", {p.PierceHeight, Q::kCutSizeMm}},
      {"pierce_time_seconds", {p.PierceTimeSeconds, Q::kSeconds}},
      {"center_mark_amperage", {p.CenterMarkAmperage.value_or(0), Q::kAmperage}},
      {"center_mark_dwell_seconds", {p.CenterMarkDwellSeconds.value_or(0), Q::kSeconds}},
      {"center_mark_standoff_mm", {p.CenterMarkStandoffMm.value_or(0), Q::kCutSizeMm}},
      {"scribe_peck_dwell_seconds", {p.ScribePeckDwellSeconds.value_or(0), Q::kSeconds}},
  };
  // Stops at the first value out of range, so the message names one field, in the order of the
  // table above.
  for (const auto& [key, value] : values) {
    if (auto problem = vexoapi::ShopValueProblem(key, value.first, value.second)) {
      return Fail(InvalidPreset(std::move(*problem)));
    }
  }
  return {};
}

// Has three outcomes: an error, an empty optional when no row has the id, or the normalized
// record. A payload that does not decode is an error here, whereas queryAllCutPresetsTx skips such
// a row.
Result<std::optional<CutPreset>> LoadPresetTx(Database& db, const std::string& id) {
  // The id is compared exactly, including letter case, so an id made by generatePresetUUID is
  // found only in its upper-case form.
  auto st = Prep(db, "SELECT payload_json FROM cut_presets WHERE id = ?", id);
  if (!st) {
    return Fail(st.error());
  }
  auto has = st->Step();
  if (!has) {
    return Fail(has.error());
  }
  if (!*has) {
    return std::optional<CutPreset>();
  }
  auto p = scanCutPresetRow(*st);
  if (!p) {
    return Fail(p.error());
  }
  return std::optional<CutPreset>(std::move(*p));
}

// With orIgnore an active id that is already stored stays as it is, which is what seeding needs;
// without it the id is overwritten, which is what a delete needs to move the choice to another
// preset.
Status WriteActiveID(Database& db, const std::string& id, bool orIgnore) {
  return ExecSQL(db,
                 fmt::format("{} INTO cut_preset_state (key, value) VALUES (?, ?)",
                             orIgnore ? "INSERT OR IGNORE" : "INSERT OR REPLACE"),
                 kActivePresetKey, id);
}

}  // namespace

// ---- Shared rules ----

std::string inferMaterialFromName(std::string_view name) {
  // The tests run in order and the first hit wins, ignoring ASCII case: "3mm Aluminium" gives
  // "Aluminum", and a name with both aluminum and stainless also gives "Aluminum". A name that
  // mentions neither counts as mild steel.
  const std::string n = base::ToLowerASCII(name);
  if (Contains(n, "aluminum") || Contains(n, "aluminium")) {
    return "Aluminum";
  }
  if (Contains(n, "stainless")) {
    return "Stainless Steel";
  }
  return "Mild Steel";
}

// Brings a record to the one form the rest of the code relies on: trimmed text, no blank source,
// material or consumable type, and equal thickness fields. It runs on writing and again on
// reading, so older payloads with gaps are filled in as they are loaded.
CutPreset normalizeStoredCutPreset(CutPreset p) {
  p.ID = TrimmedField(p.ID);
  p.Name = TrimmedField(p.Name);
  p.Source = TrimmedField(p.Source);
  if (p.Source.empty()) {
    p.Source = "Custom";
  }
  p.Material = TrimmedField(p.Material);
  if (p.Material.empty()) {
    p.Material = inferMaterialFromName(p.Name);
  }
  p.ConsumableType = TrimmedField(p.ConsumableType);
  if (p.ConsumableType.empty()) {
    // A blank type is taken from the name, so "45A FINECUT steel" becomes "FineCut"; a type that
    // is already set is kept even if the name says otherwise.
    p.ConsumableType = Contains(base::ToLowerASCII(p.Name), "finecut") ? "FineCut" : "Standard";
  }
  // Both thickness fields receive the same effective value, so it does not matter which of them a
  // later reader uses.
  const double t = effectiveThicknessMm(p);
  p.ThicknessMm = t;
  p.Thickness = t;
  return p;
}

// Only the start of the trimmed, lower-cased source counts, so " HT Sync 45A" is built in while
// "My HT Sync" is not.
bool IsBuiltInPresetSource(std::string_view source) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(source));
  for (std::string_view prefix : {"ht sync", "ht powermax", "ht duramax", "generic air"}) {
    if (s.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// Reduces free text to one of three family constants. "family:Generic-Air" is lower-cased, loses
// its prefix, becomes "generic_air" and gives the generic air family. Blank or unknown text falls
// back to the sync family, so the result is never empty and there is no error to handle.
std::string NormalizeTorchFamily(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  if (s.starts_with("family:")) {
    // 7 is the length of "family:".
    s.erase(0, 7);
  }
  for (char& c : s) {
    if (c == '-' || c == ' ') {
      c = '_';
    }
  }
  if (s == "air" || s == "generic" || s == "generic_air" || s == "genericairplasma" || s == "generic_air_plasma") {
    return std::string(kTorchFamilyGenericAir);
  }
  if (s == "duramax" || s == "ht_duramax" || s == "hyperthermduramax" || s == "hypertherm_duramax") {
    return std::string(kTorchFamilyDuramax);
  }
  return std::string(kTorchFamilySync);
}

// An explicit family setting wins; the controller dialect is consulted only when neither spelling
// of the family key gives a value. Without a machine or any advanced settings the answer is the
// sync family.
std::string MachineTorchFamily(const vexoapi::MachineConfig* machine) {
  if (machine == nullptr || !machine->Advanced || machine->Advanced->empty()) {
    return std::string(kTorchFamilySync);
  }
  std::string family = readAdvancedString(machine->Advanced, "", {"plasmaTorchFamily", "plasma_torch_family"});
  if (!family.empty()) {
    return NormalizeTorchFamily(family);
  }
  std::string dialect = readAdvancedString(machine->Advanced, "simCNC", {"controllerDialect", "controller_dialect"});
  return NormalizeTorchFamily(defaultTorchFamilyForDialect(dialect));
}

// Expects a family constant as returned by NormalizeTorchFamily, since it is compared exactly,
// while the source may vary in case and outer spaces.
bool torchFamilyMatchesSource(std::string_view family, std::string_view source) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(source));
  if (s.starts_with("ht sync") || s.starts_with("ht powermax")) {
    return family == kTorchFamilySync;
  }
  if (s.starts_with("ht duramax")) {
    return family == kTorchFamilyDuramax;
  }
  if (s.starts_with("generic air")) {
    return family == kTorchFamilyGenericAir;
  }
  // A source with none of the known prefixes, such as "Custom", is not tied to a torch, so it
  // matches every family.
  return true;
}

const Result<std::vector<CutPreset>>& loadBuiltInCutPresets() {
  // The function-local static decodes the catalog on the first call, and the language makes that
  // initialization thread-safe. A failure is kept in the same way, so later calls return the same
  // error without trying again. The returned reference stays valid for the rest of the program.
  static const Result<std::vector<CutPreset>> result = []() -> Result<std::vector<CutPreset>> {
    auto bytes = assets::EmbeddedDataFile(kSeedFile);
    if (!bytes) {
      return Fail(Wrapf(bytes.error(), "read embedded cut_presets_seed.json: {}"));
    }
    std::vector<CutPreset> list;
    if (auto s = vexoapi::UnmarshalJSON(*bytes, list); !s) {
      return Fail(Wrapf(s.error(), "decode embedded cut_presets_seed.json: {}"));
    }
    // seedBuiltInCutPresetsTx accepts an empty list without complaint, so an empty catalog is
    // stopped here, before a seed that inserts nothing can count as a success.
    if (list.empty()) {
      return Fail("embedded cut_presets_seed.json is empty");
    }
    // Seeding compares material and consumable type with exact strings, so blanks must be filled
    // and spaces trimmed before the list is handed out.
    for (CutPreset& p : list) {
      p = normalizeStoredCutPreset(std::move(p));
    }
    return list;
  }();
  return result;
}

// Builds a random version 4 UUID in upper-case hex. It fails only when the random source does.
Result<std::string> generatePresetUUID() {
  unsigned char b[16];
  if (auto s = base::FillRandom(b); !s) {
    return Fail(Wrapf(s.error(), "generate cut preset UUID: {}"));
  }
  // The high four bits of byte 6 carry the version: 0xFF becomes 0x4F, so the third group always
  // starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 carry the variant 10: 0x00 becomes 0x80 and 0xFF becomes 0xBF, so
  // the fourth group starts with 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// Checks the request, settles the id, fills in defaults and returns a normalized record. It does
// not touch the database, so whether the id is already taken is left to the caller.
Result<CutPreset> buildCutPresetFromCreateRequest(std::string_view idOverride, bool centerMarkDefaults,
                                                  const vexoapi::CutPresetCreateRequest& req) {
  const std::string name = TrimmedField(req.Name);
  if (name.empty()) {
    return Fail(InvalidPreset("Cut preset name must not be empty"));
  }
  // Thickness wins over ThicknessMm when both are given. With neither the value is 0, which the
  // next check rejects, so a missing thickness and a zero one give the same error.
  const double thickness = req.Thickness ? *req.Thickness : (req.ThicknessMm ? *req.ThicknessMm : 0);
  if (!IsFiniteValue(thickness) || thickness <= 0) {
    return Fail(InvalidPreset("thickness_mm must be greater than 0"));
  }
  if (!IsFiniteValue(req.FeedRate) || req.FeedRate <= 0) {
    return Fail(InvalidPreset("feed_rate must be greater than 0"));
  }
  if (!IsFiniteValue(req.Amperage) || req.Amperage <= 0) {
    return Fail(InvalidPreset("amperage must be greater than 0"));
  }
  // These fields are plain numbers in the request, so one that was left out cannot be told from 0;
  // zero is accepted for them, unlike for feed rate, amperage and thickness.
  const std::pair<double, std::string_view> required[] = {{req.KerfWidth, "kerf_width"},
                                                          {req.CutHeight, "cut_height"},
                                                          {req.PierceHeight, "pierce_height"},
                                                          {req.CutVoltage, "cut_voltage"}};
  for (const auto& [v, key] : required) {
    if (auto s = CheckNonNegative(v, key); !s) {
      return Fail(s.error());
    }
  }
  if (auto s = CheckNonNegative(req.GasPressure, "gas_pressure"); !s) {
    return Fail(s.error());
  }
  if (auto s = CheckNonNegative(req.PierceTimeSeconds, "pierce_time_seconds"); !s) {
    return Fail(s.error());
  }
  const std::pair<const std::optional<double>*, std::string_view> optional[] = {
      {&req.CenterMarkAmperage, "center_mark_amperage"},
      {&req.CenterMarkDwellSeconds, "center_mark_dwell_seconds"},
      {&req.CenterMarkStandoffMm, "center_mark_standoff_mm"},
      {&req.ScribePeckDwellSeconds, "scribe_peck_dwell_seconds"}};
  for (const auto& [v, key] : optional) {
    if (auto s = CheckNonNegative(*v, key); !s) {
      return Fail(s.error());
    }
  }
  // The id is chosen in order: the caller's override, then the request's own id, then a fresh
  // UUID. Blanks count as missing at both steps.
  std::string id = TrimmedField(idOverride);
  if (id.empty()) {
    id = TrimmedField(req.ID);
  }
  if (id.empty()) {
    auto fresh = generatePresetUUID();
    if (!fresh) {
      return Fail(fresh.error());
    }
    id = std::move(*fresh);
  }
  CutPreset p;
  p.ID = id;
  p.Name = name;
  // Material, source and consumable type are copied untrimmed and possibly blank, because
  // normalizeStoredCutPreset below trims them and fills the gaps.
  p.Material = req.Material;
  p.Source = req.Source;
  p.ConsumableType = req.ConsumableType;
  p.ThicknessMm = thickness;
  p.Thickness = thickness;
  p.Amperage = req.Amperage;
  p.GasPressure = req.GasPressure.value_or(0);
  // A pierce time left out becomes 0.25 s, while an explicit 0 stays 0. Gas pressure left out
  // becomes 0.
  p.PierceTimeSeconds = req.PierceTimeSeconds.value_or(0.25);
  p.CutVoltage = req.CutVoltage;
  p.FeedRate = req.FeedRate;
  p.KerfWidth = req.KerfWidth;
  p.CutHeight = req.CutHeight;
  p.PierceHeight = req.PierceHeight;
  p.CenterMarkAmperage = req.CenterMarkAmperage;
  p.CenterMarkDwellSeconds = req.CenterMarkDwellSeconds;
  p.CenterMarkStandoffMm = req.CenterMarkStandoffMm;
  p.ScribePeckDwellSeconds = req.ScribePeckDwellSeconds;
  p = normalizeStoredCutPreset(std::move(p));
  if (centerMarkDefaults) {
    p = populatingCenterMarkDefaults(std::move(p));
  }
  // The range check comes last so that it also covers the thickness set by normalization and any
  // center mark values filled in just above.
  if (auto s = CheckPresetRanges(p); !s) {
    return Fail(s.error());
  }
  return p;
}

std::string cutPresetTimestampNow() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

// ---- Rows ----

Status insertCutPresetTx(Database& db, bool builtIn, int64_t sortOrder, const std::string& updatedAt, bool orIgnore,
                         const CutPreset& in) {
  // Normalizing here, whatever the caller did before, makes the columns and the payload come from
  // the same record, so the two cannot differ within a row.
  const CutPreset p = normalizeStoredCutPreset(in);
  auto payload = vexoapi::MarshalJSON(p);
  if (!payload) {
    return Fail(Wrapf(payload.error(), "marshal cut preset payload_json for {}: {}", Quote(p.ID)));
  }
  // With orIgnore a row that already has this id is left untouched and the call succeeds; without
  // it a duplicate id fails on the primary key.
  return ExecSQL(db,
                 fmt::format("{} INTO cut_presets (id, source, name, material, thickness_mm, amperage, "
                             "consumable_type, is_builtin, payload_json, sort_order, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             orIgnore ? "INSERT OR IGNORE" : "INSERT"),
                 p.ID, p.Source, p.Name, p.Material, p.ThicknessMm, p.Amperage, p.ConsumableType, builtIn, *payload,
                 sortOrder, updatedAt);
}

// Rewrites the payload and its column copies, but leaves is_builtin and sort_order alone, so an
// edited preset keeps its place and its built-in mark. The row is found by the id inside the
// record. An id that matches no row is not an error here, so the caller must have loaded the row
// first in the same transaction.
Status updateCutPresetRowTx(Database& db, const std::string& updatedAt, const CutPreset& in) {
  const CutPreset p = normalizeStoredCutPreset(in);
  auto payload = vexoapi::MarshalJSON(p);
  if (!payload) {
    return Fail(Wrapf(payload.error(), "marshal updated cut preset payload_json for {}: {}", Quote(p.ID)));
  }
  return ExecSQL(db,
                 "UPDATE cut_presets SET source = ?, name = ?, material = ?, thickness_mm = ?, amperage = ?, "
                 "consumable_type = ?, payload_json = ?, updated_at = ? WHERE id = ?",
                 p.Source, p.Name, p.Material, p.ThicknessMm, p.Amperage, p.ConsumableType, *payload, updatedAt,
                 p.ID);
}

// Inserts the catalog with its list index as sort_order, so the presets are listed in catalog
// order. Existing rows with the same id are kept. The presets must already be normalized, since
// the search for a default below compares exact strings.
Status seedBuiltInCutPresetsTx(Database& db, const std::vector<CutPreset>& presets) {
  const std::string now = cutPresetTimestampNow();
  for (size_t i = 0; i < presets.size(); ++i) {
    if (auto s = insertCutPresetTx(db, true, static_cast<int64_t>(i), now, true, presets[i]); !s) {
      return Fail(Wrapf(s.error(), "seed built-in cut preset {}: {}", Quote(presets[i].ID)));
    }
  }
  // The default is the first standard mild steel preset at about 45 A: 45.05 is close enough, 44.8
  // is not. If there is none, the first preset of the list is used.
  const CutPreset* active = nullptr;
  for (const CutPreset& p : presets) {
    if (p.Material == "Mild Steel" && std::abs(p.Amperage - 45) < 0.1 && p.ConsumableType == "Standard") {
      active = &p;
      break;
    }
  }
  if (active == nullptr && !presets.empty()) {
    active = &presets.front();
  }
  if (active != nullptr) {
    // Ignoring a conflict keeps an active preset that was chosen before the seed ran.
    if (auto s = WriteActiveID(db, TrimmedField(active->ID), true); !s) {
      return Fail(Wrapf(s.error(), "seed active_preset_id: {}"));
    }
  }
  return {};
}

// Expects a statement that stands on a row and has payload_json as column 0. Normalizing here
// means each preset read through it has its blanks filled.
Result<CutPreset> scanCutPresetRow(const Statement& st) {
  CutPreset p;
  if (auto s = vexoapi::UnmarshalJSON(st.Text(0), p); !s) {
    return Fail(Wrapf(s.error(), "decode cut_preset payload_json: {}"));
  }
  return normalizeStoredCutPreset(std::move(p));
}

// Returns the presets in display order. A row that does not decode is logged and left out, but a
// failure to step the query ends the whole read, since the rest of the rows could not be trusted
// to be complete.
Result<std::vector<CutPreset>> queryAllCutPresetsTx(Database& db) {
  auto st = Prep(db, kSelectAll);
  if (!st) {
    return Fail(Wrapf(st.error(), "query cut_presets: {}"));
  }
  std::vector<CutPreset> out;
  for (;;) {
    auto has = st->Step();
    if (!has) {
      return Fail(Wrapf(has.error(), "iterate cut_presets: {}"));
    }
    if (!*has) {
      break;
    }
    auto p = scanCutPresetRow(*st);
    if (!p) {
      // The row stays in the table (and GetCutPreset reports its error); the
      // other presets keep working.
      base::Logf("shopconfig: skipping cut preset in list: {}", p.error().message());
      continue;
    }
    out.push_back(std::move(*p));
  }
  return out;
}

// Returns an empty string both when nothing was ever stored and when the stored value is blank, as
// it is after the last preset was deleted. The id is not checked against cut_presets.
Result<std::string> queryActivePresetIDTx(Database& db) {
  auto st = Prep(db, "SELECT value FROM cut_preset_state WHERE key = ?", kActivePresetKey);
  // A failed Prep is turned into a failed step, so one check below covers both and st is used only
  // when it holds a statement.
  auto has = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!has) {
    return Fail(Wrapf(has.error(), "query active_preset_id: {}"));
  }
  return *has ? TrimmedField(st->Text(0)) : std::string();
}

// MAX over an empty table is NULL, which COALESCE turns into -1, so the first position is 0; with
// a highest position of 41 the next is 42. Gaps are not filled. Call it in the transaction that
// inserts the row, so that the position is still right when it is used.
Result<int64_t> nextCutPresetSortOrderTx(Database& db) {
  auto st = Prep(db, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM cut_presets");
  auto has = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!has) {
    return Fail(Wrapf(has.error(), "compute next cut_preset sort_order: {}"));
  }
  return *has ? st->Int64(0) : 0;
}

Result<bool> cutPresetExistsTx(Database& db, const std::string& id) {
  // SELECT EXISTS gives one row holding 0 or 1, so the answer is in the value, not in whether
  // there is a row.
  auto st = Prep(db, "SELECT EXISTS(SELECT 1 FROM cut_presets WHERE id = ?)", id);
  auto has = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!has) {
    return Fail(has.error());
  }
  return *has && st->Int64(0) != 0;
}

// ---- Store operations ----

Status Store::initCutPresets() {
  // The tables come first because both migrations work on them. IF NOT EXISTS makes this step
  // repeatable at every start, and it is retried while the database is busy.
  auto created = withDB([&](Database& db) -> Status {
    return retryOnBusy(kBusyRetry, [&] { return execImmediateDDL(db, kCreateTables); }, clock_);
  });
  if (!created) {
    return Fail(Wrapf(created.error(), "create cut_presets tables: {}"));
  }
  // The catalog is decoded only when the seed has yet to run: a warm start
  // does not pay for it.
  if (auto s = RunMigrationOnce(kSeedMigration,
                                [&](Transaction& tx) -> Status {
                                  const auto& catalog = loadBuiltInCutPresets();
                                  if (!catalog) {
                                    return Fail(catalog.error());
                                  }
                                  return seedBuiltInCutPresetsTx(tx.db(), *catalog);
                                });
      !s) {
    return s;
  }
  // Runs only after the seed has succeeded, so the legacy import finds the built-in presets and
  // the active id already in place.
  return RunMigrationOnce(kLegacyMigration, [this](Transaction& tx) { return migrateLegacyCutPresetsTx(tx); });
}

// A blank source or material means no filter on it, and so does an amperage that is zero, negative
// or NaN. The filters run on decoded records, not in SQL, so they see the normalized values: a
// payload with a blank source is found under "Custom".
Result<vexoapi::CutChartsResponse> Store::ListCutPresets(std::string_view sourceArg, std::string_view materialArg,
                                                          double amperage) {
  const std::string source = TrimmedField(sourceArg);
  const std::string material = TrimmedField(materialArg);
  return machineOp<vexoapi::CutChartsResponse>([&](Database& db) -> Result<vexoapi::CutChartsResponse> {
    auto all = queryAllCutPresetsTx(db);
    if (!all) {
      return Fail(all.error());
    }
    auto active = queryActivePresetIDTx(db);
    if (!active) {
      return Fail(active.error());
    }
    vexoapi::CutChartsResponse resp;
    // Creates the list up front so that a search without hits returns an empty list, not an absent
    // one.
    resp.Presets.emplace();
    for (CutPreset& p : *all) {
      if (!source.empty() && !base::EqualFold(TrimmedField(p.Source), source)) {
        continue;
      }
      if (!material.empty() && !base::EqualFold(TrimmedField(p.Material), material)) {
        continue;
      }
      // Amperes match within 0.1, so asking for 45 also finds 45.05. Because the comparison is
      // negated, a preset whose amperage is NaN is dropped.
      if (amperage > 0 && !(std::abs(p.Amperage - amperage) < 0.1)) {
        continue;
      }
      resp.Presets->push_back(std::move(p));
    }
    // The active id is reported even when the filters left that preset out, so a caller must not
    // expect to find it in the list.
    resp.ActivePresetID = *active;
    resp.Count = static_cast<int64_t>(resp.Presets->size());
    return resp;
  });
}

Result<CutPreset> Store::GetCutPreset(std::string_view idArg) {
  auto id = TrimmedPresetID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  return machineOp<CutPreset>([&](Database& db) -> Result<CutPreset> {
    auto p = LoadPresetTx(db, *id);
    if (!p) {
      return Fail(Wrapf(p.error(), "get cut preset {}: {}", Quote(*id)));
    }
    // The outer check covered the read itself; this one tells a missing row from a found one.
    if (!*p) {
      return Fail(PresetNotFound(*id));
    }
    return std::move(**p);
  });
}

Result<CutPreset> Store::CreateCutPreset(const vexoapi::CutPresetCreateRequest& req) {
  // The request is checked before the database is opened for it. The empty override lets the
  // request's own id count, and false leaves absent center mark values absent.
  auto built = buildCutPresetFromCreateRequest("", false, req);
  if (!built) {
    return Fail(built.error());
  }
  const CutPreset& p = *built;
  return machineOp<CutPreset>([&](Database& db) -> Result<CutPreset> {
    // The id check, the choice of position and the insert share one transaction, so they act on
    // the same state of the table. The error returns below leave before Commit.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin create cut preset tx: {}"));
    }
    // The primary key would refuse a duplicate anyway; asking first turns that case into a
    // validation error that names the id.
    auto exists = cutPresetExistsTx(db, p.ID);
    if (!exists) {
      return Fail(Wrapf(exists.error(), "check cut preset id uniqueness {}: {}", Quote(p.ID)));
    }
    if (*exists) {
      return Fail(InvalidPreset(fmt::format("Cut preset with id {} already exists", Quote(p.ID))));
    }
    auto pos = nextCutPresetSortOrderTx(db);
    if (!pos) {
      return Fail(pos.error());
    }
    if (auto s = insertCutPresetTx(db, false, *pos, cutPresetTimestampNow(), false, p); !s) {
      return Fail(Wrapf(s.error(), "insert cut preset {}: {}", Quote(p.ID)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit create cut preset {}: {}", Quote(p.ID)));
    }
    return p;
  });
}

namespace {

// Applies the present fields of an update, each checked before it is set.
Status ApplyCutPresetUpdate(CutPreset& p, const vexoapi::CutPresetUpdateRequest& req) {
  // Fields left out of the request keep their stored values. An error can leave p partly changed,
  // because earlier fields are already set, so the caller must discard p on failure.
  if (req.Name) {
    std::string v = TrimmedField(*req.Name);
    if (v.empty()) {
      return Fail(InvalidPreset("Cut preset name must not be empty"));
    }
    p.Name = v;
  }
  if (req.Material) {
    // Unlike on create, a blank material is refused here, not inferred from the name.
    std::string v = TrimmedField(*req.Material);
    if (v.empty()) {
      return Fail(InvalidPreset("material must not be empty"));
    }
    p.Material = v;
  }
  if (req.Source) {
    std::string v = TrimmedField(*req.Source);
    p.Source = v.empty() ? "Custom" : v;
  }
  if (req.Amperage) {
    if (!IsFiniteValue(*req.Amperage) || *req.Amperage <= 0) {
      return Fail(InvalidPreset("amperage must be greater than 0"));
    }
    p.Amperage = *req.Amperage;
  }
  if (req.ConsumableType) {
    std::string v = TrimmedField(*req.ConsumableType);
    // A blank type becomes "Standard" outright. Since it is no longer blank, the later
    // normalization does not look for "finecut" in the name.
    p.ConsumableType = v.empty() ? "Standard" : v;
  }
  // Each entry links a request field to the record member it sets. The key array beside it is
  // matched by index, so both must be kept in the same order; the two tables further down work the
  // same way.
  const std::pair<const std::optional<double>*, double CutPreset::*> first[] = {
      {&req.GasPressure, &CutPreset::GasPressure}, {&req.CutVoltage, &CutPreset::CutVoltage}};
  const std::string_view firstKeys[] = {"gas_pressure", "cut_voltage"};
  for (size_t i = 0; i < std::size(first); ++i) {
    if (auto s = CheckNonNegative(*first[i].first, firstKeys[i]); !s) {
      return s;
    }
    if (*first[i].first) {
      p.*first[i].second = **first[i].first;
    }
  }
  if (req.FeedRate) {
    if (!IsFiniteValue(*req.FeedRate) || *req.FeedRate <= 0) {
      return Fail(InvalidPreset("feed_rate must be greater than 0"));
    }
    p.FeedRate = *req.FeedRate;
  }
  if (req.Thickness || req.ThicknessMm) {
    // Thickness wins over ThicknessMm, as on create, and both members are set because
    // normalization derives a single value from the record.
    const double t = req.Thickness ? *req.Thickness : *req.ThicknessMm;
    if (!IsFiniteValue(t) || t <= 0) {
      return Fail(InvalidPreset("thickness_mm must be greater than 0"));
    }
    p.ThicknessMm = t;
    p.Thickness = t;
  }
  const std::pair<const std::optional<double>*, double CutPreset::*> sizes[] = {
      {&req.KerfWidth, &CutPreset::KerfWidth},
      {&req.CutHeight, &CutPreset::CutHeight},
      {&req.PierceHeight, &CutPreset::PierceHeight},
      {&req.PierceTimeSeconds, &CutPreset::PierceTimeSeconds}};
  const std::string_view sizeKeys[] = {"kerf_width", "cut_height", "pierce_height", "pierce_time_seconds"};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    if (auto s = CheckNonNegative(*sizes[i].first, sizeKeys[i]); !s) {
      return s;
    }
    if (*sizes[i].first) {
      p.*sizes[i].second = **sizes[i].first;
    }
  }
  // The members here are optional themselves. An absent request value leaves them as they are, so
  // an update can replace a stored value, even with 0, but cannot make it absent again.
  const std::pair<const std::optional<double>*, std::optional<double> CutPreset::*> marks[] = {
      {&req.CenterMarkAmperage, &CutPreset::CenterMarkAmperage},
      {&req.CenterMarkDwellSeconds, &CutPreset::CenterMarkDwellSeconds},
      {&req.CenterMarkStandoffMm, &CutPreset::CenterMarkStandoffMm},
      {&req.ScribePeckDwellSeconds, &CutPreset::ScribePeckDwellSeconds}};
  const std::string_view markKeys[] = {"center_mark_amperage", "center_mark_dwell_seconds", "center_mark_standoff_mm",
                                       "scribe_peck_dwell_seconds"};
  for (size_t i = 0; i < std::size(marks); ++i) {
    if (auto s = CheckNonNegative(*marks[i].first, markKeys[i]); !s) {
      return s;
    }
    if (*marks[i].first) {
      p.*marks[i].second = **marks[i].first;
    }
  }
  return {};
}

}  // namespace

Result<CutPreset> Store::UpdateCutPreset(std::string_view idArg, const vexoapi::CutPresetUpdateRequest& req) {
  auto id = TrimmedPresetID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  return machineOp<CutPreset>([&](Database& db) -> Result<CutPreset> {
    // Load, change and write share one transaction, so the fields the request leaves out are
    // written back as they were read in it.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin update cut preset tx: {}"));
    }
    auto loaded = LoadPresetTx(db, *id);
    if (!loaded) {
      return Fail(Wrapf(loaded.error(), "load cut preset {} for update: {}", Quote(*id)));
    }
    if (!*loaded) {
      return Fail(PresetNotFound(*id));
    }
    CutPreset p = std::move(**loaded);
    if (auto s = ApplyCutPresetUpdate(p, req); !s) {
      return Fail(s.error());
    }
    // Checks the merged record, not just the request, so a stored value out of range also blocks
    // the update until the request replaces it.
    if (auto s = CheckPresetRanges(p); !s) {
      return Fail(s.error());
    }
    // Normalized before the write so that the record returned to the caller equals the one stored.
    p = normalizeStoredCutPreset(std::move(p));
    if (auto s = updateCutPresetRowTx(db, cutPresetTimestampNow(), p); !s) {
      return Fail(Wrapf(s.error(), "update cut preset {}: {}", Quote(*id)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit update cut preset {}: {}", Quote(*id)));
    }
    return p;
  });
}

// Deletes a preset and, if it was the active one, moves the active id to the first remaining
// preset in list order. Both changes are committed together, so the stored active id is not left
// pointing at the deleted row.
Status Store::DeleteCutPreset(std::string_view idArg) {
  auto id = TrimmedPresetID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  auto r = machineOp<bool>([&](Database& db) -> Result<bool> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin delete cut preset tx: {}"));
    }
    if (auto s = ExecSQL(db, "DELETE FROM cut_presets WHERE id = ?", *id); !s) {
      return Fail(Wrapf(s.error(), "delete cut preset {}: {}", Quote(*id)));
    }
    // Deleting an unknown id succeeds in SQL with no rows changed, so the count tells whether the
    // preset existed. It must be read before the next write, which would replace it.
    if (db.Changes() == 0) {
      return Fail(PresetNotFound(*id));
    }
    auto active = queryActivePresetIDTx(db);
    if (!active) {
      return Fail(active.error());
    }
    if (*active == *id) {
      // This runs after the delete, so the deleted preset cannot be picked as its own successor.
      auto st = Prep(db, "SELECT id FROM cut_presets ORDER BY sort_order ASC, rowid ASC LIMIT 1");
      auto has = st ? st->Step() : Result<bool>(Fail(st.error()));
      if (!has) {
        return Fail(Wrapf(has.error(), "query fallback active preset: {}"));
      }
      // The id is copied out before the statement is reset, because the row's text belongs to the
      // statement. With no presets left it is empty, and that blank is stored as the active id.
      const std::string next = *has ? TrimmedField(st->Text(0)) : std::string();
      // LIMIT 1 yields a row but the statement has not yet run to its end; the reset closes the
      // read before the write and the commit that follow.
      st->Reset();
      if (auto s = WriteActiveID(db, next, false); !s) {
        return Fail(Wrapf(s.error(), "update active_preset_id after delete: {}"));
      }
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(c.error());
    }
    return true;
  });
  if (!r) {
    return Fail(r.error());
  }
  return {};
}

// The family text is normalized first, so blank or unknown input gives the sync presets. The
// result keeps the list order and also holds presets whose source belongs to no known chart, since
// those match every family.
Result<std::vector<CutPreset>> Store::CandidatePresetsForTorchFamily(std::string_view familyArg) {
  const std::string family = NormalizeTorchFamily(familyArg);
  using List = std::vector<CutPreset>;
  return machineOp<List>([&](Database& db) -> Result<List> {
    auto all = queryAllCutPresetsTx(db);
    if (!all) {
      return Fail(all.error());
    }
    List out;
    for (CutPreset& p : *all) {
      if (torchFamilyMatchesSource(family, p.Source)) {
        out.push_back(std::move(p));
      }
    }
    return out;
  });
}

}  // namespace spindrake::shopconfig
