// BOM CSV files: a preview that matches the rows against a session's
// solids, and the apply of the rows the user confirmed (part quantities to
// the pack, material and wall thickness to the settings, the rest as
// manual items).

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "app/app_stores.h"
#include "app/session_store.h"
#include "app/shop_config_services.h"
#include "app/shop_suite_services.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "shopsuite/errors.h"
#include "vexoapi/client.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {

namespace {

base::Error invalidRow(std::string detail) { return shopsuite::classError(ErrInvalidBOMCSVRow, detail); }

// What the mapped rows ask of the session.
struct MappedRows {
  // Solid ids in the order their first row came, which is also the order of the pack update. Each
  // id here has an entry in quantities, so looking it up with at() cannot throw.
  std::vector<std::string> solids;
  std::map<std::string, std::int64_t> quantities;
  // The last non-blank material wins, while materials keeps the distinct ones for the warning.
  // thickness and thicknesses are paired the same way.
  std::optional<std::string> material;
  std::vector<std::string> materials;
  std::optional<double> thickness;
  std::vector<double> thicknesses;

  // Adds one row that the caller has already checked for a solid id and a positive quantity. Two
  // rows for the same solid with quantities 2 and 3 leave one entry in solids and a quantity of 5.
  void add(const BOMCSVApplyRow& row, const std::string& solidID) {
    // Must come before the addition below, since operator[] creates the key and the solid would
    // then never be listed.
    if (!quantities.contains(solidID)) {
      solids.push_back(solidID);
    }
    quantities[solidID] += row.Quantity;
    if (std::string m(base::TrimSpace(row.Material)); !m.empty()) {
      // Compared exactly after trimming, so "Steel" and "steel" count as two materials.
      if (std::find(materials.begin(), materials.end(), m) == materials.end()) {
        materials.push_back(m);
      }
      material = std::move(m);
    }
    if (row.ThicknessMM && *row.ThicknessMM > 0) {
      const double t = *row.ThicknessMM;
      // Set from each row with a positive thickness, even one that reads the same as an earlier
      // row. 3.00001 and 3.00002 both read 3.0000, so they give one listed thickness, and the
      // later value is the one applied.
      thickness = t;
      // Thicknesses that read the same to four decimals are one thickness.
      const std::string key = fmt::format("{:.4f}", t);
      bool seen = false;
      for (double known : thicknesses) {
        seen |= fmt::format("{:.4f}", known) == key;
      }
      if (!seen) {
        thicknesses.push_back(t);
      }
    }
  }

  // The session settings take one material and one thickness, so differing rows are reported
  // rather than refused. Rows with Steel, Aluminum, Steel list the two names and report Steel as
  // applied. The optionals can be dereferenced because add sets them whenever it extends the
  // lists.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    if (materials.size() > 1) {
      out.push_back(fmt::format(
          "Multiple distinct materials ({}) found across mapped rows; applied {} to session settings.",
          fmt::join(materials, ", "), base::Quote(*material)));
    }
    if (thicknesses.size() > 1) {
      std::vector<std::string> listed;
      for (double t : thicknesses) {
        listed.push_back(fmt::sprintf("%.3gmm", t));
      }
      out.push_back(fmt::format(
          "Multiple distinct thicknesses ({}) found across mapped rows; applied {} to session settings.",
          fmt::join(listed, ", "), fmt::sprintf("%.3gmm", *thickness)));
    }
    return out;
  }
};

// Blank label and notes and a non-positive thickness are not assigned, so the item keeps its own
// defaults for them. The caller has already checked the part name and quantity.
shopsuite::ManualBOMLineItem manualItemOf(const BOMCSVApplyRow& row) {
  shopsuite::ManualBOMLineItem item;
  item.PartName = std::string(base::TrimSpace(row.PartName));
  item.Material = std::string(base::TrimSpace(row.Material));
  if (row.ThicknessMM && *row.ThicknessMM > 0) {
    item.ThicknessMm = *row.ThicknessMM;
  }
  if (std::string label(base::TrimSpace(row.ProfileLabel)); !label.empty()) {
    item.ProfileLabel = std::move(label);
  }
  if (std::string notes(base::TrimSpace(row.Notes)); !notes.empty()) {
    item.Notes = std::move(notes);
  }
  item.Quantity = row.Quantity;
  // A price of exactly 0 counts as not given: price 0 with cost 4.5 gives 4.5, while price 12 with
  // cost 4.5 gives 12.
  item.UnitPrice = row.UnitPrice == 0 ? row.UnitCost : row.UnitPrice;
  return item;
}

}  // namespace

// The text is parsed before the session is fetched, so an unreadable file is refused without
// asking for the process detail. Parse failures get their own class, while engine errors are
// passed on as they are.
base::Result<BOMCSVPreviewResult> ShopSuiteServices::PreviewBOMCSV(const Caller& caller, const std::string& processID,
                                                                   std::string csvText) {
  auto resolved = stores_.engine().clientFor(caller);
  if (!resolved) {
    return base::Fail(resolved.error());
  }
  auto parsed = shopsuite::ParseBOMCSV(std::move(csvText));
  if (!parsed) {
    return base::Fail(base::Error::Classed(ErrBOMCSVUnreadable, parsed.error()));
  }
  // The kept detail is read where it is: only its solids' names are used.
  auto detail = resolved->getSharedProcessDetail(caller.ctx, processID, true);
  if (!detail) {
    return base::Fail(detail.error());
  }
  // A session without solids leaves this list empty, and the rows still go through the matcher
  // instead of failing the preview.
  std::vector<shopsuite::SessionSolid> solids;
  if ((*detail)->Solids) {
    solids.reserve((*detail)->Solids->size());
    for (const vexoapi::SolidDetail& solid : *(*detail)->Solids) {
      solids.push_back({.ID = solid.ID,
                        .Name = solid.Name,
                        .Material = "",
                        .ThicknessMm = solid.Stock.WallThickness,
                        .Profile = solid.Stock.Profile});
    }
  }
  return BOMCSVPreviewResult{
      .ProcessID = processID,
      .Headers = std::move(parsed->Headers),
      .Rows = shopsuite::MatchBOMRows(std::move(parsed->Rows), std::move(solids), std::move(parsed->Text)),
      .Issues = std::move(parsed->Issues)};
}

// Sorts the rows into mapped and manual ones, then writes in a fixed order: pack quantities,
// settings, manual items. A failed write ends the call before the ones after it. With strict set,
// the first unusable row refuses the whole call; otherwise such rows are passed over without a
// warning.
base::Result<BOMCSVApplyResult> ShopSuiteServices::ApplyBOMCSV(const base::Ctx& ctx, const vexoapi::VexoClient* client,
                                                      const std::string& processID,
                                                      const std::vector<BOMCSVApplyRow>& rows, bool strict) {
  auto resolved = stores_.resolveClient(client);
  if (!resolved) {
    return base::Fail(resolved.error());
  }
  const vexoapi::VexoClient& engine = **resolved;

  // Every row is read before anything is sent, so a refused row changes nothing.
  MappedRows mapped;
  std::vector<shopsuite::ManualBOMLineItem> manual;
  for (size_t i = 0; i < rows.size(); ++i) {
    const BOMCSVApplyRow& row = rows[i];
    // An empty action means the same as skip, and neither is an error under strict.
    if (row.Action.empty() || row.Action == shopsuite::kActionSkip) {
      continue;
    }
    if (row.Action == shopsuite::kActionMap) {
      const std::string solidID(base::TrimSpace(row.SolidID));
      if (solidID.empty() || row.Quantity <= 0) {
        if (strict) {
          // The row number in these messages is the zero-based index into rows, so the first row
          // is reported as row 0.
          return base::Fail(invalidRow(
              fmt::format("Row {} with action 'map' requires solid_id and positive quantity", i)));
        }
        continue;
      }
      mapped.add(row, solidID);
    } else if (row.Action == shopsuite::kActionNonCAD) {
      if (base::TrimSpace(row.PartName).empty() || row.Quantity <= 0) {
        if (strict) {
          return base::Fail(invalidRow(
              fmt::format("Row {} with action 'non_cad' requires part_name and positive quantity", i)));
        }
        continue;
      }
      manual.push_back(manualItemOf(row));
    } else if (strict) {
      return base::Fail(invalidRow(fmt::format("Row {} has unsupported action {}", i, base::Quote(row.Action))));
    }
  }

  if (!mapped.solids.empty()) {
    vexoapi::PackUpdateRequest update;
    for (const std::string& id : mapped.solids) {
      update.Parts.push_back({.SolidID = id, .Enabled = true, .Quantity = mapped.quantities.at(id)});
    }
    // The lock object lives to the end of this block, so it spans the pack update and is gone
    // before the settings are sent.
    auto held = sessionStore_.LockSessionPack(processID);
    auto pack = engine.UpdatePack(ctx, processID, 0, update);
    if (!pack) {
      return base::Fail(pack.error());
    }
  }

  // Only values found in mapped rows are sent, so a file without a material or a positive
  // thickness leaves that setting out of the update.
  if (mapped.material || mapped.thickness) {
    vexoapi::SettingsMap settings;
    if (mapped.material) {
      settings["material"] = base::Json(*mapped.material);
    }
    if (mapped.thickness) {
      settings["wall_thickness"] = base::Json(*mapped.thickness);
    }
    cutCharts_.EnrichSettingsCutPresets(&settings);
    auto updated = engine.UpdateSettings(ctx, processID, settings);
    if (!updated) {
      return base::Fail(updated.error());
    }
  }

  BOMCSVApplyResult out{.ProcessID = processID, .AppliedSolids = mapped.solids, .UpdatedQuantities = mapped.quantities};
  if (auto warnings = mapped.warnings(); !warnings.empty()) {
    out.Warnings = std::move(warnings);
  }

  auto store = stores_.ManualBOM();
  if (!manual.empty()) {
    populateManualItemsStockMetrics(ctx, &engine, manual, false, "bom_csv:evaluate_stock_metrics");
    if (auto st = store->Set(processID, manual); !st) {
      return base::Fail(shopsuite::classError(ErrInvalidBOMCSVRow, st.error().message()));
    }
  } else {
    // With no accepted manual row the list kept for this process is cleared, so applying a file of
    // mapped rows alone also drops manual items stored earlier.
    store->Clear(processID);
  }
  // Read back from the store, so the answer and its count show what is held rather than what was
  // passed in.
  out.ManualItems = store->Get(processID);
  out.ManualItemsCount = static_cast<std::int64_t>(out.ManualItems.size());
  return out;
}

}  // namespace spindrake::app
