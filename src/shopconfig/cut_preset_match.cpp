/*
 * Finds or computes the cut preset that best suits a material, thickness, current and torch. A
 * query narrows a list of row pointers step by step, then yields a copy of a stored row, a blend
 * of its two neighbours in thickness, or a row scaled from the 45 A answer. A second pass compares
 * this with the answer at the next lower current and corrects feed and kerf. The pointers lead
 * into the caller's pool, which must stay alive and unchanged throughout the match.
 */
#include "shopconfig/cut_preset_match.h"

#include <cmath>
#include <memory>
#include <span>

#include "base/ascii.h"
#include "base/fold.h"
#include "base/text_space.h"
#include "shopconfig/center_mark.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/machines.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {

using base::Fail;
using base::Result;
using vexoapi::CutPreset;
using Pool = std::vector<CutPreset>;
// The rows of a pool a match still considers: the pool's own, not copies.
using Rows = std::vector<const CutPreset*>;

namespace {

// A match and whether it was built here rather than copied from the pool.
struct Outcome {
  CutPreset preset;
  // Decides whether a later correction needs a new ID: a built preset already has its own, a
  // copied row still carries the stored one.
  bool synthetic = false;
};

std::string TrimmedQuery(std::string_view s) { return std::string(base::TrimSpace(s)); }
// A current of zero or less counts as not given.
bool HasAmps(const std::optional<double>& a) { return a && *a > 0; }
bool Near(double a, double b) { return std::abs(a - b) < 0.1; }
double Round2(double v) { return std::round(v * 100) / 100; }
// To the nearest half: 127.3 becomes 127.5.
double RoundHalf(double v) { return std::round(v * 2) / 2; }

template <class Pred>
Rows Passing(const Rows& pool, Pred&& keep) {
  // Pool order is preserved, and later ties go to the earlier row, so order can affect the result.
  Rows kept;
  for (const CutPreset* p : pool) {
    if (keep(*p)) {
      kept.push_back(p);
    }
  }
  return kept;
}

// Keeps the rows that pass, unless none would.
template <class Pred>
void Narrow(Rows& pool, Pred&& keep) {
  // Because a narrowing that would leave nothing is dropped, a pool that starts with rows still
  // has some after any number of steps. RawMatch relies on this when it calls pool.front().
  if (Rows kept = Passing(pool, keep); !kept.empty()) {
    pool = std::move(kept);
  }
}

// The rows that pass, unless none would: then all of them.
template <class Pred>
Rows Narrowed(const Rows& pool, Pred&& keep) {
  Rows kept = Passing(pool, keep);
  return kept.empty() ? pool : kept;
}

Rows RowsOf(const Pool& pool) {
  Rows rows;
  rows.reserve(pool.size());
  for (const CutPreset& p : pool) {
    rows.push_back(&p);
  }
  return rows;
}

// `phrase` must be lower case, as only the row's own text is lowered.
bool Mentions(const CutPreset& p, std::string_view phrase) {
  return base::ToLowerASCII(p.Source).find(phrase) != std::string::npos ||
         base::ToLowerASCII(p.Name).find(phrase) != std::string::npos;
}

bool OfType(const CutPreset& p, std::string_view type) { return base::EqualFold(p.ConsumableType, type); }

// Gives a computed preset an ID of its own, then normalises it before the centre-mark defaults are
// derived from its values.
Result<CutPreset> Finish(CutPreset p) {
  auto id = generatePresetUUID();
  if (!id) {
    return Fail(id.error());
  }
  p.ID = std::move(*id);
  return populatingCenterMarkDefaults(normalizeStoredCutPreset(std::move(p)));
}

// L and U supply the numbers, B the material, source, current and consumable. tU must exceed tL.
// Feed follows a power curve over thickness, while the other blended values are linear: between
// 3000 at 4 mm and 2000 at 6 mm, 5 mm gives 3000 * (2/3)^0.55 = 2400, where a straight line would
// give 2500.
Result<CutPreset> Interpolate(const CutPreset& L, const CutPreset& U, const CutPreset& B, double x) {
  const double tL = effectiveThicknessMm(L);
  const double tU = effectiveThicknessMm(U);
  const double k = (x - tL) / (tU - tL);
  auto lerp = [&](double CutPreset::*f) { return L.*f * (1 - k) + U.*f * k; };
  // The logarithm needs a positive lower thickness; without one the linear fraction stands in.
  const double u = tL > 0 ? std::log(x / tL) / std::log(tU / tL) : k;
  // U cuts from the edge: no pierce there, so its zero must not be blended in.
  const bool edgeStartUpper = tU >= 12 && U.PierceTimeSeconds == 0;

  CutPreset p;
  p.FeedRate = std::round(L.FeedRate > 0 && U.FeedRate > 0 && tL > 0
                              ? L.FeedRate * std::pow(U.FeedRate / L.FeedRate, u)
                              : lerp(&CutPreset::FeedRate));
  p.CutVoltage = RoundHalf(lerp(&CutPreset::CutVoltage));
  if (edgeStartUpper && L.PierceTimeSeconds > 0) {
    p.PierceTimeSeconds = L.PierceTimeSeconds;
  } else {
    // Rounds up to the next 0.05 s, so 0.52 becomes 0.55. The small subtraction keeps an exact
    // multiple such as 0.50 from being pushed up a step by floating-point error.
    p.PierceTimeSeconds = std::ceil(lerp(&CutPreset::PierceTimeSeconds) * 20 - 1e-9) / 20;
  }
  p.CutHeight = Round2(lerp(&CutPreset::CutHeight));
  // An edge-start row may also have its pierce height equal to its cut height; blending that in
  // would lower the pierce, so L's height is used. Either way the pierce height is never below the
  // cut height.
  if (edgeStartUpper && std::abs(U.PierceHeight - U.CutHeight) < 0.01) {
    p.PierceHeight = std::max(p.CutHeight, L.PierceHeight);
  } else {
    p.PierceHeight = std::max(p.CutHeight, Round2(lerp(&CutPreset::PierceHeight)));
  }
  p.KerfWidth = Round2(lerp(&CutPreset::KerfWidth));
  p.GasPressure = RoundHalf(lerp(&CutPreset::GasPressure));
  p.Name = fmt::format("{} {:.2f}mm (Interpolated)", B.Material, x);
  p.Material = B.Material;
  p.Source = B.Source;
  p.Amperage = B.Amperage;
  p.ConsumableType = B.ConsumableType;
  p.ThicknessMm = x;
  p.Thickness = x;
  return Finish(std::move(p));
}

// Builds a row thinner than the chart at current `a` reaches. Feed and kerf are scaled from P, the
// 45 A answer, and pressure, voltage, heights and pierce time come from T, the thinnest row at
// hand. At 65 A a feed of 9000 becomes 9540, while 8000 gives 8480 and is raised to the floor of
// 9400.
Result<CutPreset> Extrapolate(const CutPreset& P, const CutPreset& T, double a, double x, std::string_view family) {
  double factor = 1;
  double kerfAdd = 0;
  // Below 60 A no factor applies, and this floor stops the rounding to tens from going under P's
  // own feed.
  double floor = P.FeedRate;
  if (a >= 105) {
    factor = 1.3, kerfAdd = 0.4, floor = 11500;
  } else if (a >= 80) {
    factor = 1.19, kerfAdd = 0.25, floor = 10600;
  } else if (a >= 60) {
    factor = 1.06, kerfAdd = 0.1, floor = 9400;
  }
  CutPreset p;
  p.FeedRate = std::max(std::round(factor * P.FeedRate / 10) * 10, floor);
  p.KerfWidth = P.KerfWidth + kerfAdd;
  p.Name = fmt::format("{} (Extrapolated {}A)", P.Name, static_cast<long long>(a));
  p.Source = family == kTorchFamilyGenericAir ? "Generic Air Extrapolated"
             : family == kTorchFamilyDuramax  ? "HT Duramax Extrapolated"
                                              : "HT SYNC Extrapolated";
  p.Material = P.Material;
  p.ConsumableType = P.ConsumableType;
  p.Amperage = a;
  p.ThicknessMm = x;
  p.Thickness = x;
  p.GasPressure = T.GasPressure;
  p.CutVoltage = T.CutVoltage;
  p.CutHeight = T.CutHeight;
  p.PierceHeight = T.PierceHeight;
  p.PierceTimeSeconds = T.PierceTimeSeconds;
  return Finish(std::move(p));
}

// The nearest row strictly on one side of x; `below` picks the side.
const CutPreset* Bracket(const Rows& pool, double x, bool below, bool preferMetric) {
  const CutPreset* cur = nullptr;
  for (const CutPreset* row : pool) {
    const CutPreset& r = *row;
    const double t = effectiveThicknessMm(r);
    // A row exactly at x lies on neither side and is passed over.
    if (below ? !(t < x) : !(t > x)) {
      continue;
    }
    if (cur == nullptr) {
      cur = &r;
      continue;
    }
    const double dNew = std::abs(x - t);
    const double dCur = std::abs(x - effectiveThicknessMm(*cur));
    // Distances within 0.001 mm count as equal. The earlier row then stays, unless metric is
    // preferred and only the new one is metric.
    if (dCur - dNew > 0.001) {
      cur = &r;
    } else if (std::abs(dNew - dCur) <= 0.001 && preferMetric && isMetricSource(r.Source) &&
               !isMetricSource(cur->Source)) {
      cur = &r;
    }
  }
  return cur;
}

// filterPoolByConsumableType over rows.
Rows RowsOfConsumableType(const Rows& pool, std::string_view typeArg) {
  const std::string type = TrimmedQuery(typeArg);
  if (type.empty()) {
    return pool;
  }
  const std::string lower = base::ToLowerASCII(type);
  auto filter = [&](auto&& keep) {
    Rows out;
    for (const CutPreset* p : pool) {
      if (keep(*p)) {
        out.push_back(p);
      }
    }
    return out;
  };
  // A family type ("Standard", "FineCut") prefers its plain rows over the
  // rows of its special charts, but takes those when nothing else is there.
  auto plainOf = [&](std::string_view family, std::string_view special) {
    Rows all = filter([&](const CutPreset& p) { return OfType(p, family); });
    Rows plain;
    for (const CutPreset* p : all) {
      if (!Mentions(*p, special)) {
        plain.push_back(p);
      }
    }
    return plain.empty() ? all : plain;
  };
  Rows kept;
  // These phrases may sit anywhere in the type, whereas the plain families must match the whole
  // text. "FineCut Low Speed" therefore reaches the low-speed branch, which also takes FineCut
  // rows whose name or source mentions it.
  if (lower.find("high prod") != std::string::npos || lower.find("highest production") != std::string::npos) {
    kept = filter([&](const CutPreset& p) {
      return OfType(p, type) || (OfType(p, "Standard") && Mentions(p, "highest production"));
    });
  } else if (base::EqualFold(type, "Standard")) {
    kept = plainOf("Standard", "highest production");
  } else if (lower.find("low speed") != std::string::npos) {
    kept = filter(
        [&](const CutPreset& p) { return OfType(p, type) || (OfType(p, "FineCut") && Mentions(p, "low speed")); });
  } else if (base::EqualFold(type, "FineCut")) {
    kept = plainOf("FineCut", "low speed");
  } else {
    kept = filter([&](const CutPreset& p) { return OfType(p, type); });
  }
  // An unknown type does not empty the match; it leaves the pool as it was.
  return kept.empty() ? pool : kept;
}

// Narrows by torch family, material, consumable, current and source in that order, each step
// giving way if it would leave no rows. The result is empty only when `input` is.
Result<std::optional<Outcome>> RawMatch(const Pool& input, const CutPresetMatchQuery& q) {
  if (input.empty()) {
    return std::optional<Outcome>();
  }
  const std::string family = NormalizeTorchFamily(q.TorchFamily);
  const std::string source = TrimmedQuery(q.Source);
  const double x = q.ThicknessMm;
  const Rows all = RowsOf(input);
  // The torch family is consulted only when no source is named; a named source is applied last
  // instead.
  Rows pool = source.empty()
                  ? Narrowed(all, [&](const CutPreset& p) { return torchFamilyMatchesSource(family, p.Source); })
                  : all;
  if (!base::TrimSpace(q.Material).empty()) {
    const std::string want = canonicalMaterial(q.Material);
    Narrow(pool, [&](const CutPreset& p) { return canonicalMaterial(p.Material) == want; });
  }
  const std::string consumable = TrimmedQuery(q.ConsumableType);
  // A blank consumable means Standard here, although the filter itself would let every row
  // through.
  pool = RowsOfConsumableType(pool, consumable.empty() ? std::string_view("Standard") : consumable);
  if (HasAmps(q.Amperage)) {
    Narrow(pool, [&](const CutPreset& p) { return Near(p.Amperage, *q.Amperage); });
  }
  if (!source.empty()) {
    Narrow(pool, [&](const CutPreset& p) { return base::EqualFold(TrimmedQuery(p.Source), source); });
  }

  if (HasAmps(q.Amperage) && *q.Amperage > 45) {
    const CutPreset* thinnest = pool.front();
    for (const CutPreset* p : pool) {
      if (effectiveThicknessMm(*p) < effectiveThicknessMm(*thinnest)) {
        thinnest = p;
      }
    }
    // With a 65 A chart starting at 3 mm, a request for 2 mm is below 2.6 and is extrapolated,
    // while 2.7 mm stays with the chart's own rows.
    if (x < effectiveThicknessMm(*thinnest) - 0.4) {
      // The inner call asks for 45 A, which fails the test for more than 45, so this recursion
      // goes one level deep.
      CutPresetMatchQuery at45 = q;
      at45.Amperage = 45;
      auto base = RawMatch(input, at45);
      if (!base) {
        return Fail(base.error());
      }
      if (*base) {
        auto p = Extrapolate((*base)->preset, *thinnest, *q.Amperage, x, family);
        if (!p) {
          return Fail(p.error());
        }
        return std::optional<Outcome>(Outcome{std::move(*p), true});
      }
    }
  }

  const CutPreset* best = pool.front();
  for (size_t i = 1; i < pool.size(); ++i) {
    if (isBetterPresetCandidate(q.Amperage, q.PreferMetric, x, *pool[i], *best)) {
      best = pool[i];
    }
  }
  // Within 0.03 mm the stored row is returned as it is, with its own ID.
  if (std::abs(effectiveThicknessMm(*best) - x) <= 0.03) {
    return std::optional<Outcome>(Outcome{*best, false});
  }
  const CutPreset& chosen = *best;  // a row of `input`, which nothing here changes
  // With no current requested, both neighbours must share the best row's current, or the blend
  // would mix charts of different currents.
  if (!HasAmps(q.Amperage)) {
    Narrow(pool, [&](const CutPreset& p) { return Near(p.Amperage, chosen.Amperage); });
  }
  const CutPreset* lower = Bracket(pool, x, true, q.PreferMetric);
  const CutPreset* upper = Bracket(pool, x, false, q.PreferMetric);
  // A thickness outside the chart has a neighbour on one side only and gets the nearest row
  // unscaled: 20 mm against a chart ending at 12 mm returns the 12 mm row. The gap test also keeps
  // the divisor in Interpolate above zero.
  if (lower != nullptr && upper != nullptr && effectiveThicknessMm(*upper) - effectiveThicknessMm(*lower) > 0.0001) {
    auto p = Interpolate(*lower, *upper, chosen, x);
    if (!p) {
      return Fail(p.error());
    }
    return std::optional<Outcome>(Outcome{std::move(*p), true});
  }
  return std::optional<Outcome>(Outcome{chosen, false});
}

// The next current down, or none at the bottom or for a current not listed. Each step is lower
// than the last, 105 to 85 to 65 to 45, which ends the recursion in BestMatch.
std::optional<double> StepDownAmperage(double a, std::string_view family) {
  struct Step {
    double from, to;
  };
  static constexpr Step kAir[] = {{60, 45}, {80, 60}};
  static constexpr Step kOther[] = {{65, 45}, {85, 65}, {105, 85}};
  const bool air = family == kTorchFamilyGenericAir;
  for (const Step& s : air ? std::span<const Step>(kAir) : std::span<const Step>(kOther)) {
    if (Near(a, s.from)) {
      return s.to;
    }
  }
  return std::nullopt;
}

// Keeps a higher current from cutting slower or with a narrower kerf than the next lower one. The
// lower answer is itself corrected first, so the rule carries up the whole chain. If 85 A gives a
// feed of 4000 and 65 A gives 4200, the result is 4300.
Result<std::optional<Outcome>> BestMatch(const Pool& pool, const CutPresetMatchQuery& q) {
  auto raw = RawMatch(pool, q);
  if (!raw || !*raw || !HasAmps(q.Amperage)) {
    return raw;
  }
  auto step = StepDownAmperage(*q.Amperage, NormalizeTorchFamily(q.TorchFamily));
  if (!step) {
    return raw;
  }
  CutPresetMatchQuery lowerQ = q;
  lowerQ.Amperage = *step;
  auto lower = BestMatch(pool, lowerQ);
  if (!lower) {
    return Fail(lower.error());
  }
  Outcome& out = **raw;
  bool changed = false;
  if (*lower) {
    const CutPreset& lp = (*lower)->preset;
    if (lp.FeedRate >= out.preset.FeedRate) {
      out.preset.FeedRate = lp.FeedRate + 100;
      changed = true;
    }
    if (lp.KerfWidth > out.preset.KerfWidth) {
      out.preset.KerfWidth = lp.KerfWidth;
      changed = true;
    }
  }
  // A corrected copy no longer equals the stored row, so it must not keep that row's ID.
  if (changed && !out.synthetic) {
    auto id = generatePresetUUID();
    if (!id) {
      return Fail(id.error());
    }
    out.preset.ID = std::move(*id);
    out.synthetic = true;
  }
  return raw;
}

Result<std::optional<CutPreset>> PresetOf(Result<std::optional<Outcome>> r) {
  if (!r) {
    return Fail(r.error());
  }
  if (!*r) {
    return std::optional<CutPreset>();
  }
  return std::optional<CutPreset>(std::move((*r)->preset));
}

}  // namespace

// Anything not marked imperial counts as metric, a blank source included.
bool isMetricSource(std::string_view source) {
  return base::ToLowerASCII(base::TrimSpace(source)).find("imperial") == std::string::npos;
}

Pool filterPoolByConsumableType(const Pool& pool, std::string_view typeArg) {
  Pool out;
  for (const CutPreset* p : RowsOfConsumableType(RowsOf(pool), typeArg)) {
    out.push_back(*p);
  }
  return out;
}

// Thickness decides first, then closeness to the requested current, then the unit preference;
// differences up to 0.001 count as ties. For 6 mm, a 6.0 mm row beats a 6.35 mm one whatever their
// currents. A full tie returns false, so the current best stays.
bool isBetterPresetCandidate(std::optional<double> amperage, bool preferMetric, double x, const CutPreset& candidate,
                             const CutPreset& best) {
  const double dc = std::abs(effectiveThicknessMm(candidate) - x);
  const double db = std::abs(effectiveThicknessMm(best) - x);
  if (std::abs(dc - db) > 0.001) {
    return dc < db;
  }
  if (HasAmps(amperage)) {
    const double ac = std::abs(candidate.Amperage - *amperage);
    const double ab = std::abs(best.Amperage - *amperage);
    if (std::abs(ac - ab) > 0.001) {
      return ac < ab;
    }
  }
  const bool mc = isMetricSource(candidate.Source);
  const bool mb = isMetricSource(best.Source);
  if (mc == mb) {
    return false;
  }
  // Without the metric preference an imperial row wins the tie.
  return preferMetric ? mc : !mc;
}

// Leaves out the comparison with lower currents that matchBestPresetFromPool adds.
Result<std::optional<CutPreset>> rawMatchPresetFromPool(const Pool& pool, const CutPresetMatchQuery& q) {
  return PresetOf(RawMatch(pool, q));
}

Result<std::optional<CutPreset>> matchBestPresetFromPool(const Pool& pool, const CutPresetMatchQuery& q) {
  return PresetOf(BestMatch(pool, q));
}

Result<CutPreset> Store::MatchBestCutPresetWithSource(std::string_view material, std::optional<double> amperage,
                                                      std::string_view torchFamily, std::string_view consumableType,
                                                      bool preferMetric, double thicknessMm, std::string_view source) {
  // NaN and infinity are refused here because the distance comparisons and logarithms further on
  // need a finite, positive thickness.
  if (!std::isfinite(thicknessMm) || thicknessMm <= 0) {
    return Fail(sentinelMessageError(ErrValidation, "thickness_mm must be greater than 0"));
  }
  using Shared = std::shared_ptr<const Pool>;
  // Decoded once until the database is written, not at every match.
  auto all = machineOp<Shared>([&](base::sqlite::Database& db) {
    return cutPresetPool_.GetOrMake(db, [&] { return queryAllCutPresetsTx(db); });
  });
  if (!all) {
    return Fail(all.error());
  }
  // `all` holds the shared pointer until the function returns, which keeps the rows alive for the
  // match outside machineOp.
  const Pool& pool = **all;
  CutPresetMatchQuery q{std::string(material), amperage,   std::string(torchFamily), std::string(consumableType),
                        preferMetric,          thicknessMm, std::string(source)};
  auto match = pool.empty() ? Result<std::optional<CutPreset>>(std::nullopt) : matchBestPresetFromPool(pool, q);
  if (!match) {
    return Fail(match.error());
  }
  // Narrowing never empties a pool, so this is reached only when no presets are stored at all.
  if (!*match) {
    return Fail(sentinelMessageError(ErrNotFound, "No matching cut preset found"));
  }
  return std::move(**match);
}

}  // namespace spindrake::shopconfig
