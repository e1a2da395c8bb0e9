// The quote and shop traveler documents of one session, drawn in this
// process from the data the application's routes draw them from, for
// run.sh. It reads the session through the engine (URL and token given),
// builds the quote and the traveler data with the application services,
// writes that data as JSON for the peer (Python reportlab) and the two
// PDFs we draw, then times drawing each document ITERATIONS times and
// prints "quote_ms traveler_ms" (the median of the iterations).
// Usage: shop_documents_bench <engine-url> <token> <process-id> <out-dir> [iterations]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "app/shop_suite_services.h"
#include "shopconfig/store.h"
#include "shopsuite/quote_pdf.h"
#include "shopsuite/traveler_pdf.h"
#include "vexoapi/client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using spindrake::shopsuite::BOMJobPlan;
using spindrake::shopsuite::JobQuoteBreakdown;
using spindrake::shopsuite::ShopTravelerData;

// Shared by both documents. A braced list whose items are all pairs starting with a string becomes
// a JSON object, so each entry here must keep the key-and-value form.
json letterheadJSON(const spindrake::shopsuite::ShopLetterhead& l) {
  return {{"company_name", l.CompanyName}, {"address_lines", l.AddressLines}, {"phone", l.Phone},
          {"email", l.Email},              {"website", l.Website},            {"default_terms", l.DefaultTerms}};
}

// What the peer needs to draw the same tables: the texts and numbers of
// every row, not their formatting.
json quoteJSON(const JobQuoteBreakdown& q) {
  // Started as an explicit array, so a quote with no items is written as [] and not as null.
  json lines = json::array();
  for (const auto& li : q.LineItems) {
    // Amount() reduces money to a bare number; the currency symbol is written once for the whole
    // quote.
    lines.push_back({{"part_name", li.PartName},
                     {"material_profile_label", li.MaterialProfileLabel},
                     {"quantity", li.Quantity},
                     {"unit_price", li.UnitPrice.Amount()},
                     {"line_total", li.LineTotal.Amount()}});
  }
  // The weights and costs are plain arrays without keys, so the peer can tell the values apart
  // only by position. The three weights run gross, net, reusable remnant; the ten costs run from
  // material to markup. Reordering or inserting one here means changing the reader too.
  return {{"quote_number", q.QuoteNumber},
          {"created_at", q.CreatedAtISO},
          {"valid_until", q.ValidUntilISO},
          {"currency", q.CurrencySymbol},
          {"letterhead", letterheadJSON(q.Letterhead)},
          {"customer_name", q.CustomerName},
          {"customer_reference", q.CustomerReference},
          {"line_items", lines},
          {"internal", q.IncludeInternalBreakdown},
          {"rate_card_name", q.RateCardName},
          {"total_pierces", q.TotalPierces},
          {"runtime_sec", q.TotalRuntimeSec},
          {"arc_on_sec", q.TotalArcOnSec},
          {"weights_kg", {q.GrossWeightKg, q.NetWeightKg, q.ReusableRemnantWeightKg}},
          {"costs",
           {q.MaterialCost.Amount(), q.RemnantCredit.Amount(), q.PierceCost.Amount(), q.MachineTimeCost.Amount(),
            q.SetupCost.Amount(), q.GasCost.Amount(), q.ManualItemsCost.Amount(), q.DirectCostSubtotal.Amount(),
            q.OverheadAmount.Amount(), q.MarkupAmount.Amount()}},
          {"subtotal", q.SubtotalBeforeTax.Amount()},
          {"tax", q.TaxAmount.Amount()},
          {"grand_total", q.GrandTotal.Amount()}};
}

json travelerJSON(const ShopTravelerData& d) {
  // The plan is reached through a pointer and read without a test, so the caller must pass data
  // that has one. main gets here only after the traveler's status has been checked.
  const BOMJobPlan& plan = *d.Plan;
  json batches = json::array();
  for (const auto& b : plan.Batches) {
    // The profile key stands in when a batch has no display label; the sticks below follow the
    // same rule.
    batches.push_back({{"label", b.DisplayLabel.empty() ? b.ProfileKey : b.DisplayLabel},
                       {"material", b.Material},
                       {"thickness_mm", b.ThicknessMm},
                       {"stock_length_mm", b.StockLengthMm},
                       {"stock_width_mm", b.StockWidthMm},
                       {"stock_count", b.StockCount},
                       {"gross_weight_kg", b.GrossWeightKg},
                       {"utilization_percent", b.UtilizationPercent}});
  }
  json consumables = json::array();
  for (const auto& c : d.Consumables) {
    consumables.push_back({{"profile", c.ProfileLabel},
                           {"material", c.Material},
                           {"thickness_mm", c.ThicknessMm},
                           {"preset", c.PresetName},
                           {"amps", c.AmperageA},
                           {"speed", c.CutSpeedMmMin},
                           {"kerf", c.KerfMm},
                           {"pierce_height", c.PierceHeightMm},
                           {"cut_height", c.CutHeightMm},
                           {"notes", c.Notes}});
  }
  json sticks = json::array();
  for (const auto& nest : d.Profiles) {
    // Flattens the sticks of all profiles into one list, so each stick repeats the label and
    // material of its profile. Two profiles with 3 and 2 sticks give five items, in profile order.
    for (const auto& s : nest.Sticks) {
      json entries = json::array();
      for (const auto& e : *s.Entries) {
        // The part code is worked out from the profile and the entry together, so it is written
        // ready-made and the peer need not repeat the rule.
        entries.push_back({{"code", spindrake::shopsuite::travelerPartCode(nest, e)},
                           {"name", e.Name},
                           {"start", e.PackStartX},
                           {"end", e.PackEndX},
                           {"length", e.Length},
                           {"roll", e.RollOffsetDeg}});
      }
      sticks.push_back({{"label", nest.DisplayLabel.empty() ? nest.ProfileKey : nest.DisplayLabel},
                        {"material", nest.Material},
                        {"tube_length", s.TubeLength},
                        {"remnant_length", s.RemnantLength},
                        {"chuck", s.ChuckDeadZoneMm},
                        {"efficiency", s.EfficiencyPercent},
                        {"entries", entries}});
    }
  }
  json files = json::array();
  for (const auto& f : d.Files) {
    files.push_back({{"path", f.Path}, {"profile", f.ProfileKey}, {"bytes", f.Bytes}, {"sha256", f.SHA256}});
  }
  json warnings = json::array();
  for (const auto& w : d.Warnings) {
    warnings.push_back({{"severity", w.Severity}, {"profile", w.ProfileKey}, {"message", w.Message}});
  }
  // The totals are copied from the plan and not summed from the lists above.
  return {{"title", d.JobName},
          {"process_id", d.ProcessID},
          {"machine", d.MachineName},
          {"generated_at", d.GeneratedAtISO},
          {"letterhead", letterheadJSON(d.Letterhead)},
          {"totals",
           {{"parts", plan.TotalParts},
            {"quantity", plan.TotalQuantity},
            {"pierces", plan.TotalPierces},
            {"runtime_sec", plan.TotalRuntimeSec},
            {"gross_kg", plan.TotalGrossWeightKg},
            {"net_kg", plan.TotalNetWeightKg}}},
          {"batches", batches},
          {"consumables", consumables},
          {"sticks", sticks},
          {"files", files},
          {"warnings", warnings}};
}

// A file that cannot be opened leaves the stream failed through the write, so the one test at the
// end reports that as well.
bool writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Needs at least one iteration, which main ensures. With the default of 20 the median is the item
// at index 10, the eleventh smallest time.
template <typename F>
double medianMs(int iterations, F&& draw) {
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The timed span includes storing the finished PDF in the caller's string, as the callbacks
    // passed by main do both.
    draw();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = spindrake::app;
  namespace shopsuite = spindrake::shopsuite;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s engine-url token process-id out-dir [iterations]\n", argv[0]);
    return 2;
  }
  const std::string processID = argv[3];
  const fs::path out = argv[4];
  // A count that is zero, negative or not a number becomes 1, so the median always has a sample.
  const int iterations = argc > 5 ? std::max(1, std::atoi(argv[5])) : 20;
  fs::create_directories(out);
  // The services get their data paths under the output directory, so this run uses none of the
  // application's own state.
  const fs::path state = out / "state";
  fs::create_directories(state);

  auto client = std::make_shared<spindrake::vexoapi::VexoClient>(spindrake::vexoapi::VexoClient::New(argv[1], argv[2]));
  auto store = spindrake::shopconfig::NewStore((state / "shop_config.db").string(), (state / "legacy").string());
  if (!store) {
    std::fprintf(stderr, "shop config: %s\n", store.error().message().c_str());
    return 1;
  }
  // The opened config store is moved into the services here, so `store` must not be used
  // afterwards.
  auto services = app::Services::NewServices({.client = client,
                                              .shopRateDataDir = (state / "rates").string(),
                                              .metaDataDir = (state / "meta.db").string(),
                                              .shopConfig = std::shared_ptr<spindrake::shopconfig::Store>(std::move(*store))});
  const app::Caller caller{spindrake::base::Ctx::Background()};

  // As the quote route draws it when asked nothing else.
  auto quote = services->shopSuite.CalculateJobQuote(caller, app::JobQuoteRequest{.ProcessID = processID, .IncludeInternalBreakdown = true});
  if (!quote) {
    std::fprintf(stderr, "quote: %s\n", quote.error().message().c_str());
    return 1;
  }
  // This call fetches the data and draws the document once outside the timing. Only its data is
  // used below; the PDF that gets written comes from the timed loop.
  app::ShopTravelerPDF traveler = services->shopSuite.RenderShopTravelerPDF(caller, processID, {}, {});
  if (!traveler.Status) {
    std::fprintf(stderr, "traveler: %s\n", traveler.Status.error().message().c_str());
    return 1;
  }
  // References into the two results, not copies, so `quote` and `traveler` must stay alive until
  // the files are written.
  const JobQuoteBreakdown& q = quote->Quote;
  const ShopTravelerData& t = traveler.Data;

  std::string quotePDF;
  std::string travelerPDF;
  // Only the drawing is timed, as the engine has already been read. A failed draw becomes an empty
  // string, and each iteration overwrites the last, so the check below sees the final draw of each
  // document.
  const double quoteMs = medianMs(iterations, [&] { quotePDF = shopsuite::RenderQuotePDF(&q, {}, {}).value_or(""); });
  const double travelerMs =
      medianMs(iterations, [&] { travelerPDF = shopsuite::RenderShopTravelerPDF(&t, {}, {}).value_or(""); });
  if (quotePDF.empty() || travelerPDF.empty()) {
    std::fprintf(stderr, "a document failed to render\n");
    return 1;
  }
  // The writes run in order and stop at the first failure. They come before the figures are
  // printed, so a failed write gives an error and no timings.
  if (!writeFile(out / "quote.json", quoteJSON(q).dump(2)) ||
      !writeFile(out / "traveler.json", travelerJSON(t).dump(2)) || !writeFile(out / "quote.pdf", quotePDF) ||
      !writeFile(out / "traveler.pdf", travelerPDF)) {
    std::fprintf(stderr, "cannot write to %s\n", out.c_str());
    return 1;
  }
  // Standard output carries nothing but this line; errors go to standard error, so a script can
  // read the two numbers directly.
  std::printf("%.3f %.3f\n", quoteMs, travelerMs);
  return 0;
}
