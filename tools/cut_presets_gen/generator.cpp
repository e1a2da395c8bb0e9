// The built-in cut charts are our own numbers, not a torch maker's. Their
// shapes follow the published behaviour of air plasma in general:
// - feed rate falls with thickness roughly as t^-1.1 and rises with current
//   roughly as A^1.6, softly capped for thin sheet (machines top out near
//   12 m/min);
// - kerf widens with current (a wider nozzle orifice) and a little with
//   thickness;
// - pierce time grows with thickness and shrinks with current; plate of
//   12 mm and more is started from the edge, so pierce time is 0 and the
//   pierce height equals the cut height;
// - arc voltage lies in the 110-170 V band of air plasma, rising with
//   thickness (a longer arc) and current;
// - centre-mark and scribe values follow the store's own default rules.
// Chart families differ by fixed factors: the highest-production charts
// cut faster with a wider kerf, FineCut narrows the kerf, low-speed FineCut
// trades speed for edge quality, and the Duramax and generic air torches
// are slower than the SYNC ones at the same current.
#include "generator.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "shopconfig/center_mark.h"

namespace spindrake::tools {

namespace {

struct Stock {
  double mm;
  const char* label;  // imperial notation; null for metric stock
};

const std::vector<Stock> kMetric = {{0.5, nullptr}, {0.8, nullptr}, {1, nullptr},  {1.5, nullptr}, {2, nullptr},
                                    {2.5, nullptr}, {3, nullptr},   {4, nullptr},  {5, nullptr},   {6, nullptr},
                                    {8, nullptr},   {10, nullptr},  {12, nullptr}, {15, nullptr},  {20, nullptr},
                                    {25, nullptr},  {30, nullptr},  {35, nullptr}, {40, nullptr}};
const std::vector<Stock> kMetricAir = {{1, nullptr}, {1.5, nullptr}, {2, nullptr},  {2.5, nullptr},
                                       {3, nullptr}, {4, nullptr},   {5, nullptr},  {6, nullptr},
                                       {8, nullptr}, {10, nullptr},  {12, nullptr}, {16, nullptr}};
const std::vector<Stock> kImperial = {
    {0.455, "26 GA"},    {0.607, "24 GA"},   {0.759, "22 GA"},    {0.912, "20 GA"},   {1.214, "18 GA"},
    {1.519, "16 GA"},    {1.897, "14 GA"},   {2.657, "12 GA"},    {3.416, "10 GA"},   {4.763, "3/16 in"},
    {6.35, "1/4 in"},    {7.938, "5/16 in"}, {9.525, "3/8 in"},   {12.7, "1/2 in"},   {15.875, "5/8 in"},
    {19.05, "3/4 in"},   {22.225, "7/8 in"}, {25.4, "1 in"},      {31.75, "1-1/4 in"}, {38.1, "1-1/2 in"}};

constexpr const char* kMS = "Mild Steel";
constexpr const char* kSS = "Stainless Steel";
constexpr const char* kAL = "Aluminum";

// Rows of one material and current: every stock of the ladder within [lo, hi].
struct Range {
  const char* material;
  double amps;
  double lo;
  double hi;
  bool fineCut = false;  // a FineCut row inside a Standard chart
};

struct Chart {
  const char* source;
  const std::vector<Stock>* ladder;
  const char* suffix;  // appended to every name
  double feedFactor;
  double kerfFactor;
  double kerfAdd;
  bool fineCut;  // the whole chart is FineCut
  bool airTorch;
};

const Chart kSyncMetric{"HT SYNC Metric", &kMetric, "", 1.0, 1.0, 0, false, false};
const Chart kSyncMetricHP{"HT SYNC Metric Highest Production", &kMetric, " (Highest Production)", 1.15, 1.0, 0.05,
                          false, false};
const Chart kSyncImperial{"HT SYNC Imperial", &kImperial, "", 1.0, 1.0, 0, false, false};
const Chart kSyncImperialHP{"HT SYNC Imperial Highest Production", &kImperial, " (Highest Production)", 1.15, 1.0,
                            0.05, false, false};
const Chart kFineMetric{"HT SYNC Metric FineCut", &kMetric, " FineCut", 0.9, 0.7, 0, true, false};
const Chart kFineImperial{"HT SYNC Imperial FineCut", &kImperial, " FineCut", 0.9, 0.7, 0, true, false};
const Chart kSlowMetric{"HT SYNC Metric FineCut Low Speed", &kMetric, " FineCut Low Speed", 0.6, 0.65, 0, true,
                        false};
const Chart kSlowImperial{"HT SYNC Imperial FineCut Low Speed", &kImperial, " FineCut Low Speed", 0.6, 0.65, 0, true,
                          false};
const Chart kDuramaxMetric{"HT Duramax Metric", &kMetric, "", 0.9, 1.05, 0, false, false};
const Chart kDuramaxImperial{"HT Duramax Imperial", &kImperial, "", 0.9, 1.05, 0, false, false};
const Chart kAirMetric{"Generic Air Metric", &kMetricAir, "", 0.8, 1.1, 0, false, true};
const Chart kAirImperial{"Generic Air Imperial", &kImperial, "", 0.8, 1.1, 0, false, true};

double MaterialFeed(std::string_view m) { return m == kSS ? 0.8 : (m == kAL ? 1.15 : 1.0); }
double MaterialVolts(std::string_view m) { return m == kSS ? 3 : (m == kAL ? 6 : 0); }
// To a decimal step given by its inverse (100 for 0.01), nearest double.
double Round(double v, double perUnit) { return std::round(v * perUnit) / perUnit; }

std::string FormatMetric(double mm) { return base::FormatFloatJSON(mm) + "mm"; }

class Writer {
 public:
  void Add(const Chart& c, const Range& r, const Stock& s) {
    const bool fine = c.fineCut || r.fineCut;
    const double t = s.mm;
    const double a = r.amps;
    vexoapi::CutPreset p;
    p.ID = NextID();
    p.Name = std::string(r.material) + " " + (s.label ? std::string(s.label) : FormatMetric(t)) + c.suffix +
             (r.fineCut ? " FineCut" : "");
    p.Material = r.material;
    p.Source = c.source;
    p.ThicknessMm = t;
    p.Thickness = t;
    p.Amperage = a;
    p.ConsumableType = fine ? "FineCut" : "Standard";
    const double feed = 8000 * std::pow(t, -1.1) * std::pow(a / 45, 1.6) * MaterialFeed(r.material) * c.feedFactor *
                        (r.fineCut ? 0.9 : 1.0);
    p.FeedRate = std::round(feed / (1 + feed / 40000));
    const double kerfFactor = r.fineCut ? 0.7 : c.kerfFactor;
    p.KerfWidth = Round((0.8 + 0.011 * a) * (1 + 0.015 * t) * kerfFactor + c.kerfAdd, 100);
    p.CutHeight = Round(std::min(1.5 + 0.1 * t, 4.0), 100);
    if (t >= 12) {
      p.PierceTimeSeconds = 0;
      p.PierceHeight = p.CutHeight;
    } else {
      p.PierceTimeSeconds = Round(0.1 + 0.12 * t * std::sqrt(45 / a), 100);
      p.PierceHeight = Round(p.CutHeight * 1.6 + 0.5, 100);
    }
    p.CutVoltage = Round(112 + 2.4 * std::pow(t, 0.8) + 0.2 * (a - 45) + MaterialVolts(r.material), 2);
    p.GasPressure = Round((c.airTorch ? 70 : 68) + (c.airTorch ? 0.1 : 0.15) * a + (fine ? 4 : 0), 2);
    p = shopconfig::populatingCenterMarkDefaults(std::move(p));
    p.CenterMarkDwellSeconds = Round(*p.CenterMarkDwellSeconds, 1000);
    rows_.push_back(std::move(p));
  }

  void AddRange(const Chart& c, const Range& r) {
    for (const Stock& s : *c.ladder) {
      if (s.mm >= r.lo - 1e-9 && s.mm <= r.hi + 1e-9) {
        Add(c, r, s);
      }
    }
  }

  const std::vector<vexoapi::CutPreset>& rows() const { return rows_; }

 private:
  // Distinct upper-case version-4 UUIDs from a fixed seed, so the file is
  // the same on every run and every machine (mt19937_64 is fully specified).
  std::string NextID() {
    for (;;) {
      unsigned char b[16];
      for (int i = 0; i < 16; i += 8) {
        uint64_t v = rng_();
        for (int j = 0; j < 8; ++j) {
          b[i + j] = static_cast<unsigned char>(v >> (8 * j));
        }
      }
      b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
      b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
      constexpr char kHex[] = "0123456789ABCDEF";
      std::string id;
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
          id += '-';
        }
        id += kHex[b[i] >> 4];
        id += kHex[b[i] & 0x0F];
      }
      if (ids_.insert(id).second) {
        return id;
      }
    }
  }

  std::mt19937_64 rng_{0x5EED'C0DE'2026'0027ULL};
  std::set<std::string> ids_;
  std::vector<vexoapi::CutPreset> rows_;
};

// The four main SYNC charts, per material and current: metric, metric
// highest production, imperial, imperial highest production.
void AddMainSync(Writer& w) {
  struct Block {
    const char* material;
    double amps;
    double metric[2];
    double metricHP[2];
    double imperial[2];
  };
  const Block blocks[] = {
      {kMS, 45, {0.5, 12}, {0.5, 12}, {0.455, 12.7}},   {kMS, 65, {1, 20}, {1, 20}, {0.912, 19.05}},
      {kMS, 85, {2.5, 25}, {2.5, 25}, {1.897, 25.4}},   {kMS, 105, {4, 40}, {4, 40}, {3.416, 38.1}},
      {kSS, 45, {0.5, 10}, {0.8, 10}, {0.455, 9.525}},  {kSS, 65, {1, 15}, {1, 15}, {1.214, 15.875}},
      {kSS, 85, {2.5, 20}, {2.5, 20}, {3.416, 19.05}},  {kSS, 105, {4, 30}, {4, 30}, {4.763, 31.75}},
      {kAL, 45, {0.8, 8}, {1, 8}, {0.759, 7.938}},    {kAL, 65, {1.5, 12}, {1.5, 12}, {1.519, 12.7}},
      {kAL, 85, {4, 15}, {4, 15}, {4.763, 15.875}},     {kAL, 105, {6, 20}, {6, 20}, {7.938, 19.05}},
  };
  for (const Block& b : blocks) {
    w.AddRange(kSyncMetric, {b.material, b.amps, b.metric[0], b.metric[1]});
    w.AddRange(kSyncMetricHP, {b.material, b.amps, b.metricHP[0], b.metricHP[1]});
    w.AddRange(kSyncImperial, {b.material, b.amps, b.imperial[0], b.imperial[1]});
    w.AddRange(kSyncImperialHP, {b.material, b.amps, b.imperial[0], b.imperial[1]});
  }
}

void AddAll(Writer& w, const Chart& c, std::initializer_list<Range> ranges) {
  for (const Range& r : ranges) {
    w.AddRange(c, r);
  }
}

std::vector<vexoapi::CutPreset> BuildRows() {
  Writer w;
  AddMainSync(w);
  AddAll(w, kFineMetric, {{kMS, 40, 0.5, 1.5}, {kMS, 45, 2, 4}, {kSS, 40, 0.5, 1.5}, {kSS, 45, 2, 4}});
  AddAll(w, kFineImperial,
         {{kMS, 40, 0.455, 1.519}, {kMS, 45, 1.897, 3.416}, {kSS, 40, 0.455, 1.519}, {kSS, 45, 1.897, 3.416}});
  AddAll(w, kSlowMetric,
         {{kMS, 30, 0.5, 0.8},
          {kMS, 35, 1, 1.5},
          {kMS, 40, 2, 2.5},
          {kMS, 45, 3, 4},
          {kSS, 30, 0.5, 0.8},
          {kSS, 35, 1, 1.5},
          {kSS, 40, 2, 2.5},
          {kSS, 45, 3, 4}});
  AddAll(w, kSlowImperial,
         {{kMS, 30, 0.455, 0.607},
          {kMS, 35, 0.759, 0.912},
          {kMS, 40, 1.214, 1.897},
          {kMS, 45, 2.657, 3.416},
          {kSS, 30, 0.455, 0.607},
          {kSS, 35, 0.759, 0.912},
          {kSS, 40, 1.214, 1.897},
          {kSS, 45, 2.657, 3.416}});
  AddAll(w, kDuramaxMetric,
         {{kMS, 30, 1, 6},
          {kMS, 45, 1, 12},
          {kMS, 45, 1, 3, true},
          {kMS, 65, 2, 15},
          {kMS, 85, 3, 20},
          {kMS, 105, 6, 20},
          {kSS, 30, 1, 5},
          {kSS, 45, 1, 10},
          {kSS, 45, 1, 2, true},
          {kSS, 65, 2, 12},
          {kSS, 85, 4, 15},
          {kSS, 105, 5, 20},
          {kAL, 30, 1, 4},
          {kAL, 45, 1, 8},
          {kAL, 65, 2.5, 12},
          {kAL, 85, 4, 15},
          {kAL, 105, 6, 20}});
  AddAll(w, kDuramaxImperial,
         {{kMS, 30, 1.214, 9.525},
          {kMS, 30, 1.214, 1.519, true},
          {kMS, 45, 1.214, 12.7},
          {kMS, 45, 1.214, 3.416, true},
          {kMS, 65, 1.519, 19.05},
          {kMS, 85, 1.897, 19.05},
          {kMS, 105, 2.657, 19.05},
          {kSS, 30, 1.214, 6.35},
          {kSS, 45, 1.214, 12.7},
          {kSS, 45, 1.214, 3.416, true},
          {kSS, 65, 1.897, 15.875},
          {kSS, 85, 2.657, 19.05},
          {kSS, 105, 3.416, 19.05},
          {kAL, 30, 1.214, 3.416},
          {kAL, 45, 1.214, 9.525},
          {kAL, 65, 1.897, 12.7},
          {kAL, 85, 2.657, 15.875},
          {kAL, 105, 4.763, 19.05}});
  AddAll(w, kAirMetric,
         {{kMS, 30, 1, 5},
          {kMS, 45, 1, 8},
          {kMS, 60, 2, 12},
          {kMS, 80, 3, 16},
          {kSS, 30, 1, 4},
          {kSS, 45, 1, 6},
          {kSS, 60, 2, 10},
          {kSS, 80, 3, 16},
          {kAL, 30, 1, 2},
          {kAL, 45, 1, 6},
          {kAL, 60, 2, 10},
          {kAL, 80, 3, 16}});
  AddAll(w, kAirImperial,
         {{kMS, 30, 1.214, 7.938},
          {kMS, 45, 1.214, 12.7},
          {kMS, 60, 1.519, 12.7},
          {kMS, 80, 1.897, 15.875},
          {kSS, 30, 1.214, 6.35},
          {kSS, 45, 1.214, 9.525},
          {kSS, 60, 1.519, 12.7},
          {kSS, 80, 1.897, 15.875},
          {kAL, 30, 1.214, 4.763},
          {kAL, 45, 1.214, 7.938},
          {kAL, 60, 1.519, 12.7},
          {kAL, 80, 1.897, 15.875}});
  return w.rows();
}

void Num(std::string& out, std::string_view key, double v) {
  out += ",\"";
  out += key;
  out += "\":";
  out += base::FormatFloatJSON(v);
}

void Str(std::string& out, std::string_view key, const std::string& v, bool first = false) {
  if (!first) {
    out += ',';
  }
  out += '"';
  out += key;
  out += "\":";
  out += nlohmann::json(v).dump();
}

}  // namespace

std::string GenerateCutPresetsSeedJSON() {
  const std::vector<vexoapi::CutPreset> rows = BuildRows();
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const vexoapi::CutPreset& p = rows[i];
    out += "  {";
    Str(out, "id", p.ID, true);
    Str(out, "name", p.Name);
    Str(out, "material", p.Material);
    Str(out, "source", p.Source);
    Num(out, "thickness_mm", p.ThicknessMm);
    Num(out, "thickness", p.Thickness);
    Num(out, "amperage", p.Amperage);
    Str(out, "consumable_type", p.ConsumableType);
    Str(out, "consumableType", p.ConsumableType);
    Num(out, "gas_pressure", p.GasPressure);
    Num(out, "cut_voltage", p.CutVoltage);
    Num(out, "feed_rate", p.FeedRate);
    Num(out, "kerf_width", p.KerfWidth);
    Num(out, "cut_height", p.CutHeight);
    Num(out, "pierce_height", p.PierceHeight);
    Num(out, "pierce_time_seconds", p.PierceTimeSeconds);
    Num(out, "center_mark_amperage", *p.CenterMarkAmperage);
    Num(out, "center_mark_dwell_seconds", *p.CenterMarkDwellSeconds);
    Num(out, "center_mark_standoff_mm", *p.CenterMarkStandoffMm);
    Num(out, "scribe_peck_dwell_seconds", *p.ScribePeckDwellSeconds);
    out += i + 1 < rows.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

}  // namespace spindrake::tools
