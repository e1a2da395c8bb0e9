// The nesting pack's view model: the part kinds grouped by stock profile
// for the profile picker, and the stock, cut, waste and remnant figures per
// stick and for the whole pack. Lengths stay in millimetres, unrounded; the
// panel formats them.

#include <map>
#include <string>

#include "fmt/format.h"
#include "server/pack/pack_view.h"
#include "vexoapi/records_pack.h"

namespace spindrake::server {

namespace {

void groupProfiles(vexoapi::PackResponse& pack) {
  pack.Profiles.clear();
  // Holds positions in pack.Profiles and not pointers, because push_back may move the groups.
  // Groups stay in the order their first part appears.
  std::map<std::string, std::size_t> byKey;
  if (!pack.Parts) {
    return;
  }
  for (const vexoapi::PackPartDetail& part : *pack.Parts) {
    // The separator keeps the two fields apart, so "A" with "BC" and "AB" with "C" stay different
    // groups.
    std::string key = part.Profile + "||" + part.Dimensions;
    if (auto it = byKey.find(key); it != byKey.end()) {
      vexoapi::PackProfileGroup& g = pack.Profiles[it->second];
      g.PartCount++;
      g.IsActive = g.IsActive || part.MatchesActive;
      continue;
    }
    vexoapi::PackProfileGroup g;
    g.SolidID = part.SolidID;
    g.Profile = part.Profile;
    g.Dimensions = part.Dimensions;
    g.Label = part.Dimensions.empty() ? part.Profile : fmt::format("{} ({})", part.Profile, part.Dimensions);
    g.PartCount = 1;
    g.IsActive = part.MatchesActive;
    byKey.emplace(std::move(key), pack.Profiles.size());
    pack.Profiles.push_back(std::move(g));
  }
}

struct Totals {
  double stock = 0;
  double remainder = 0;
  double cut = 0;
  double waste = 0;
};

void fillStick(const vexoapi::PackResponse& pack, vexoapi::PackStickDetail& s, Totals& t) {
  if (pack.IsFlat && s.SheetWidth <= 0 && pack.SheetWidth > 0) {
    s.SheetWidth = pack.SheetWidth;
  }
  // The first positive length wins: the stick's own, then the pack's stock length. The used length
  // comes last and need not be positive, so the percentage below tests L before dividing.
  const double L = s.TubeLength > 0 ? s.TubeLength : (pack.StockTubeLength > 0 ? pack.StockTubeLength : s.UsedLength);

  double cut = 0;
  double waste = 0;
  if (s.Entries && !s.Entries->empty()) {
    auto& entries = *s.Entries;
    s.LeadingWaste = entries.front().PackStartX > 0 ? entries.front().PackStartX : 0;
    waste = s.LeadingWaste;
    for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
      vexoapi::PackEntryDetail& e = entries[k];
      const vexoapi::PackEntryDetail& next = entries[k + 1];
      double gap = 0;
      // A shared cut leaves no gap. Otherwise the interlock saving is added back: an entry ending
      // at 90, the next starting at 100 and a saving of 5 give 15. Overlapping entries can give a
      // negative gap, which counts as 0.
      if (!e.SharesCommonEndCut && !next.SharesCommonStartCut) {
        gap = next.PackStartX - e.PackEndX + next.InterlockSavingsMm;
        if (gap < 0) {
          gap = 0;
        }
      }
      e.TrailingWaste = gap;
      e.NextPartName = next.Name;
      waste += gap;
    }
    entries.back().TrailingWaste = 0;
    entries.back().NextPartName.clear();
    for (const auto& e : entries) {
      cut += e.Length;
    }
  }
  s.TotalCutLength = cut;
  s.TotalWasteLength = waste;
  s.WastePercent = L > 0 ? waste / L * 100 : 0;

  double D = 0;
  if (!pack.IsFlat) {
    if (s.ChuckDeadZoneMm <= 0 && pack.ChuckDeadZoneMm > 0) {
      s.ChuckDeadZoneMm = pack.ChuckDeadZoneMm;
    }
    D = s.ChuckDeadZoneMm;
    if (s.AvailableCutLength <= 0) {
      s.AvailableCutLength = L > D ? L - D : s.UsedLength;
    }
    if (s.MinRequiredStockLength <= 0) {
      s.MinRequiredStockLength = D + s.UsedLength;
    }
  }
  if (!pack.IsFlat && D > 0) {
    // The chuck's dead zone is no usable remnant.
    if (L > s.UsedLength + D) {
      // With a length of 6000, a dead zone of 200 and 5000 used, 800 remain. This replaces any
      // remnant the stick came with, while the branch below keeps a positive one.
      s.RemnantLength = L - D - s.UsedLength;
    }
  } else if (s.RemnantLength <= 0 && L > s.UsedLength) {
    s.RemnantLength = L - s.UsedLength;
  }

  t.stock += L;
  t.remainder += s.RemnantLength;
  t.cut += cut;
  t.waste += waste;
}

double firstPositive(std::initializer_list<double> values) {
  for (double v : values) {
    if (v > 0) {
      return v;
    }
  }
  return 0;
}

// The sticks must be filled first: the totals come from them, and the pack's minimum stock length
// may be taken from the first stick's, which fillStick sets when it is missing.
void fillPack(vexoapi::PackResponse& pack) {
  Totals t;
  if (pack.Sticks) {
    for (auto& s : *pack.Sticks) {
      fillStick(pack, s, t);
    }
  }
  // Without stick lengths the stock is taken from the count: 3 sticks of 6000 give 18000.
  if (t.stock <= 0 && pack.TotalSticks > 0 && pack.StockTubeLength > 0) {
    t.stock = static_cast<double>(pack.TotalSticks) * pack.StockTubeLength;
  }
  vexoapi::PackSummary& sum = pack.Summary;
  if (!pack.IsFlat) {
    if (pack.AvailableCutLength <= 0 && pack.StockTubeLength > pack.ChuckDeadZoneMm) {
      pack.AvailableCutLength = pack.StockTubeLength - pack.ChuckDeadZoneMm;
    }
    if (pack.MinRequiredStockLength <= 0) {
      const double firstStick =
          pack.Sticks && !pack.Sticks->empty() ? pack.Sticks->front().MinRequiredStockLength : 0;
      // The summary's figure is preferred, then the first stick's, then the dead zone alone. This
      // has to run before the summary's own gap is filled from the pack.
      pack.MinRequiredStockLength = firstPositive({sum.MinRequiredStockLength, firstStick, pack.ChuckDeadZoneMm});
    }
    if (sum.ChuckDeadZoneMm <= 0 && pack.ChuckDeadZoneMm > 0) {
      sum.ChuckDeadZoneMm = pack.ChuckDeadZoneMm;
    }
    if (sum.AvailableCutLength <= 0 && pack.AvailableCutLength > 0) {
      sum.AvailableCutLength = pack.AvailableCutLength;
    }
    if (sum.MinRequiredStockLength <= 0 && pack.MinRequiredStockLength > 0) {
      sum.MinRequiredStockLength = pack.MinRequiredStockLength;
    }
  }
  sum.TotalStockLength = t.stock;
  sum.TotalRemainderLength = t.remainder;
  // A positive cut total already in the summary is kept, unlike the stock, remainder and waste
  // totals, which are overwritten.
  if (sum.TotalCutLength <= 0 && t.cut > 0) {
    sum.TotalCutLength = t.cut;
  }
  sum.TotalWasteLength = t.waste;
  // The test avoids dividing by zero. Waste covers the leading piece and the gaps but not the
  // remnant: 45 of 6000 is 0.75 percent.
  sum.WastePercent = t.stock > 0 ? t.waste / t.stock * 100 : 0;
}

}  // namespace

std::optional<vexoapi::PackResponse> populatePackProfiles(std::optional<vexoapi::PackResponse> pack) {
  if (!pack) {
    return pack;
  }
  groupProfiles(*pack);
  fillPack(*pack);
  return pack;
}

}  // namespace spindrake::server
