// Cut chart import (update by identity key, else create), reset to the
// built-in charts, and the one-time import of the earlier desktop
// application's preset file.
#include "shopconfig/cut_preset_import.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/ascii.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "shopconfig/center_mark.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/machines.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Fail;
using base::Quote;
using base::Result;
using base::Status;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Transaction;
using vexoapi::CutPreset;

namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }
std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// What either legacy file form decodes to; activeID stays empty when the file names no active
// preset.
struct LegacyFile {
  std::vector<CutPreset> presets;
  std::string activeID;
};

// The object form: {"presets": [...], "active_preset_id": "..."}.
Status DecodeLegacyObject(std::string_view text, LegacyFile& out) {
  auto doc = base::ParseJSON(text);
  if (!doc) {
    return Fail(doc.error());
  }
  if (!doc->is_object()) {
    return Fail(base::Errorf("expected a JSON object, got {}", base::GoTypeName(*doc)));
  }
  // A missing or null list is not an error: it leaves the presets empty, and the caller then has
  // nothing to import.
  if (auto it = doc->find("presets"); it != doc->end() && !it->is_null()) {
    if (auto s = vexoapi::DecodeValue(*it, out.presets); !s) {
      return s;
    }
  }
  if (auto it = doc->find("active_preset_id"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(base::Errorf("active_preset_id: expected a string, got {}", base::GoTypeName(*it)));
    }
    out.activeID = Trim(it->get<std::string>());
  }
  return {};
}

}  // namespace

// Reduces the fields to a comparable form, so that case, outer spaces and blank defaults do not
// split one row into two. "FineCut 45A" with blank source, material and type at 45.4 A gives
// "finecut 45a", "custom", "mild steel", 45 and "finecut". Thickness is not part of the key.
presetUpsertKey makePresetUpsertKey(std::string_view name, std::string_view source, std::string_view material,
                                    std::string_view consumableType, double amperage) {
  presetUpsertKey k;
  k.name = Lower(base::TrimSpace(name));
  k.source = Lower(base::TrimSpace(source));
  if (k.source.empty()) {
    k.source = "custom";
  }
  // With no material given, the name is searched instead, so "Aluminum 3mm" still keys as
  // aluminum.
  const std::string m = Trim(material);
  k.material = Lower(canonicalMaterial(m.empty() ? name : std::string_view(m)));
  // Whole amperes, so 44.6 and 45.4 both become 45.
  k.amperage = static_cast<int64_t>(std::round(amperage));
  k.consumableType = Lower(base::TrimSpace(consumableType));
  if (k.consumableType.empty()) {
    k.consumableType = k.name.find("finecut") != std::string::npos ? "finecut" : "standard";
  }
  return k;
}

// "Mild Steel 1 in" stored with thickness 1 becomes 25.4 mm. The space before the 1 keeps "11 in"
// out, the slash test keeps fractions out, and the limit of 10 leaves a row already in millimetres
// alone.
CutPreset sanitizeLegacyCutPreset(CutPreset p) {
  const double t = effectiveThicknessMm(p);
  const std::string name = Lower(base::TrimSpace(p.Name));
  if (name.ends_with(" 1 in") && name.find('/') == std::string::npos && t < 10) {
    p.ThicknessMm = 25.4;
    p.Thickness = 25.4;
  }
  if (p.PierceHeight > 50) {
    p.PierceHeight = 3.81;
  }
  return normalizeStoredCutPreset(std::move(p));
}

// Runs the whole import in one transaction: a row that fails to build or store returns before
// Commit. Rows are matched against the stored presets and also against rows created earlier in the
// same call, so the same new row given twice counts once as created and once as updated.
Result<vexoapi::CutChartsImportResponse> Store::ImportCutPresets(
    const std::vector<vexoapi::CutPresetCreateRequest>& rows) {
  using Resp = vexoapi::CutChartsImportResponse;
  return machineOp<Resp>([&](Database& db) -> Result<Resp> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin import cut presets tx: {}"));
    }
    auto all = queryAllCutPresetsTx(db);
    if (!all) {
      return Fail(all.error());
    }
    std::vector<CutPreset> working = std::move(*all);
    // Holds positions in `working`, not pointers, since that vector grows during the loop. emplace
    // keeps the first entry, so of stored presets that share a key the earliest one receives the
    // updates.
    std::map<presetUpsertKey, size_t> index;
    for (size_t i = 0; i < working.size(); ++i) {
      const CutPreset& p = working[i];
      index.emplace(makePresetUpsertKey(p.Name, p.Source, p.Material, p.ConsumableType, p.Amperage), i);
    }
    auto next = nextCutPresetSortOrderTx(db);
    if (!next) {
      return Fail(next.error());
    }
    int64_t pos = *next;
    const std::string now = cutPresetTimestampNow();
    Resp resp;
    for (vexoapi::CutPresetCreateRequest req : rows) {
      if (base::TrimSpace(req.Source).empty()) {
        req.Source = "Custom";
      }
      const presetUpsertKey key = makePresetUpsertKey(req.Name, req.Source, req.Material, req.ConsumableType,
                                                      req.Amperage);
      if (auto it = index.find(key); it != index.end()) {
        // The existing ID is passed on, so references to the preset, such as the active selection,
        // stay good.
        auto built = buildCutPresetFromCreateRequest(working[it->second].ID, true, req);
        if (!built) {
          return Fail(built.error());
        }
        if (auto s = updateCutPresetRowTx(db, now, *built); !s) {
          return Fail(Wrapf(s.error(), "upsert update cut preset {}: {}", Quote(built->ID)));
        }
        // Keeps the in-memory list in step with the table; it becomes the response without a
        // second query.
        working[it->second] = std::move(*built);
        ++resp.Updated;
        continue;
      }
      auto built = buildCutPresetFromCreateRequest("", true, req);
      if (!built) {
        return Fail(built.error());
      }
      if (auto s = insertCutPresetTx(db, false, pos, now, false, *built); !s) {
        return Fail(Wrapf(s.error(), "upsert insert cut preset {}: {}", Quote(built->ID)));
      }
      ++pos;
      // working.size() is the position the row takes in the push_back that follows, so the two
      // lines must stay in this order.
      index.emplace(key, working.size());
      working.push_back(std::move(*built));
      ++resp.Created;
    }
    // Read inside the transaction, so it belongs to the same state as the presets returned with
    // it.
    auto active = queryActivePresetIDTx(db);
    if (!active) {
      return Fail(active.error());
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit import cut presets: {}"));
    }
    resp.Imported = static_cast<int64_t>(rows.size());
    // The size has to be read before `working` is moved into the response.
    resp.Count = static_cast<int64_t>(working.size());
    resp.ActivePresetID = *active;
    resp.Presets = std::move(working);
    return resp;
  });
}

// Replaces every stored preset, custom ones included, with the built-in catalog. The catalog is
// loaded before the transaction begins, so a load error returns with the table untouched.
Result<vexoapi::CutChartsResponse> Store::ResetCutPresets() {
  const auto& catalog = loadBuiltInCutPresets();
  if (!catalog) {
    return Fail(catalog.error());
  }
  using Resp = vexoapi::CutChartsResponse;
  return machineOp<Resp>([&](Database& db) -> Result<Resp> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin reset cut presets tx: {}"));
    }
    if (auto s = db.Exec("DELETE FROM cut_presets"); !s) {
      return Fail(Wrapf(s.error(), "clear cut_presets on reset: {}"));
    }
    auto del = db.Prepare("DELETE FROM cut_preset_state WHERE key = ?");
    // `cleared` carries the first failure of prepare, bind or execute to the single check below;
    // `del` is dereferenced only once it is known to hold a statement.
    Status cleared = del ? del->BindAll(kActivePresetKey) : Status(Fail(del.error()));
    if (cleared) {
      cleared = del->Exec();
    }
    if (!cleared) {
      return Fail(Wrapf(cleared.error(), "clear active_preset_id on reset: {}"));
    }
    if (auto s = seedBuiltInCutPresetsTx(db, *catalog); !s) {
      return Fail(s.error());
    }
    auto active = queryActivePresetIDTx(db);
    if (!active) {
      return Fail(active.error());
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit reset cut presets: {}"));
    }
    Resp resp;
    resp.Presets = *catalog;
    resp.ActivePresetID = *active;
    resp.Count = static_cast<int64_t>(catalog->size());
    return resp;
  });
}

// Works inside the caller's transaction and leaves the commit to it. A file that cannot be read or
// decoded is recorded and the step still succeeds, whereas failing to get a sort position or a new
// ID, or to write the active selection, is returned as an error.
Status Store::migrateLegacyCutPresetsTx(Transaction& tx) {
  if (base::TrimSpace(legacyDesktopDir_).empty()) {
    return {};
  }
  Database& db = tx.db();
  const fs::path dir(legacyDesktopDir_);
  std::string text;
  fs::path path;
  bool found = false;
  // The first name that exists is the one used: if presets.json is there but empty or malformed,
  // cut_presets.json is not tried. A failed existence check counts as absent.
  for (std::string_view name : {"presets.json", "cut_presets.json"}) {
    path = dir / std::string(name);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      continue;
    }
    auto data = base::ReadFile(path);
    if (!data) {
      recordImportError(Wrapf(data.error(), "read legacy {} {}: {}", name, Quote(path.string())));
      return {};
    }
    text = std::move(*data);
    found = true;
    break;
  }
  if (!found) {
    return {};
  }
  const std::string_view content = base::TrimSpace(text);
  if (content.empty()) {
    return {};
  }
  LegacyFile file;
  // The file is either a bare array of presets, which has no place for an active ID, or an object.
  // front() is valid because empty content has already returned.
  if (content.front() == '[') {
    if (auto s = vexoapi::UnmarshalJSON(content, file.presets); !s) {
      recordImportError(Wrapf(s.error(), "decode legacy cut presets {}: {}", Quote(path.string())));
      return {};
    }
  } else if (auto s = DecodeLegacyObject(content, file); !s) {
    recordImportError(Wrapf(s.error(), "decode legacy cut presets object {}: {}", Quote(path.string())));
    return {};
  }
  if (file.presets.empty()) {
    return {};
  }
  auto next = nextCutPresetSortOrderTx(db);
  if (!next) {
    return Fail(next.error());
  }
  // Advances even for a row the database refuses, which leaves a gap in the order but no repeated
  // position.
  int64_t pos = *next;
  const std::string now = cutPresetTimestampNow();
  for (const CutPreset& raw : file.presets) {
    CutPreset p = sanitizeLegacyCutPreset(raw);
    // Written as a negated comparison so that a NaN thickness is skipped along with zero and
    // negative ones.
    if (p.Name.empty() || !(effectiveThicknessMm(p) > 0)) {
      continue;
    }
    if (IsBuiltInPresetSource(p.Source)) {
      continue;
    }
    // An ID from the file is kept, which lets the file's active ID still find its preset further
    // down.
    if (p.ID.empty()) {
      auto id = generatePresetUUID();
      if (!id) {
        return Fail(id.error());
      }
      p.ID = std::move(*id);
    }
    // One row the database refuses is reported and skipped: failing here
    // would leave the migration unrecorded and the store unopenable.
    if (auto s = insertCutPresetTx(db, false, pos++, now, true, p); !s) {
      recordImportError(Wrapf(s.error(), "import legacy custom cut preset {}: {}", Quote(p.ID)));
    }
  }
  // Must come after the inserts. The selection is restored only if its preset is in the table,
  // since the row it names may have been skipped or refused above.
  if (!file.activeID.empty()) {
    auto exists = cutPresetExistsTx(db, file.activeID);
    if (exists && *exists) {
      auto st = db.Prepare("INSERT OR REPLACE INTO cut_preset_state (key, value) VALUES (?, ?)");
      Status s = st ? st->BindAll(kActivePresetKey, file.activeID) : Status(Fail(st.error()));
      if (s) {
        s = st->Exec();
      }
      if (!s) {
        return Fail(Wrapf(s.error(), "restore legacy active_preset_id {}: {}", Quote(file.activeID)));
      }
    }
  }
  return {};
}

}  // namespace spindrake::shopconfig
