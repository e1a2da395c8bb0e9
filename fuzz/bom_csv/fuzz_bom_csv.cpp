// libFuzzer target for the bill-of-materials CSV reader, the row parser with
// its thickness forms, and name matching: any bytes as a file, matched
// against fixed solids and against solids named after the file's own rows.
// Built by scripts/fuzz-bom-csv.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shopsuite/bom_reconcile.h"
#include "shopsuite/csv_bom.h"

namespace {

using spindrake::shopsuite::SessionSolid;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The first line also goes through the thickness reader, with the second
  // line as the material.
  const auto eol = in.find('\n');
  std::string_view first = in.substr(0, eol);
  std::string_view material;
  if (eol != std::string_view::npos) {
    material = in.substr(eol + 1, in.find('\n', eol + 1) - eol - 1);
  }
  if (auto mm = spindrake::shopsuite::NormalizeThickness(first, material)) {
    check(std::isfinite(*mm) && *mm > 0);
  }

  auto parsed = spindrake::shopsuite::ParseBOMCSV(std::string(in));
  if (!parsed) {
    return 0;
  }
  check(parsed->Rows.size() <= static_cast<size_t>(spindrake::shopsuite::kMaxBOMCSVRows));
  std::vector<SessionSolid> solids = {
      {"s1", "Bracket_A", "", std::nullopt, ""},
      {"s2", "Gusset Plate L.step", "", std::nullopt, ""},
      {" ", "", "", std::nullopt, ""},
  };
  // Solid names are short CAD names; long ones would only spend the run's
  // time in edit distances.
  for (size_t i = 0; i < parsed->Rows.size() && i < 4; ++i) {
    std::string name = std::string(parsed->Rows[i].PartName.substr(0, 48)) + "_rev2";
    solids.push_back({"r" + std::to_string(i), std::move(name), "", std::nullopt, ""});
  }
  auto matched = spindrake::shopsuite::MatchBOMRows(parsed->Rows, solids, parsed->Text);
  check(matched.Rows().size() == parsed->Rows.size());
  for (const auto& r : matched.Rows()) {
    check(r.Match->Confidence >= 0 && r.Match->Confidence <= 1);
    check(!r.Match->Candidates || r.Match->Candidates->size() <= spindrake::shopsuite::kMaxMatchCandidates);
  }
  return 0;
}
