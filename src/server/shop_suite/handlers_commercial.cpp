// Shop rates and letterhead, the shop logo, and the job quote of a session
// as JSON or as a PDF.

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/services.h"
#include "app/shop_suite_json.h"
#include "app/shop_suite_services.h"
#include "base/text_space.h"
#include "server/engine_reply.h"
#include "server/shop_config/shop_config_io.h"
#include "server/shop_suite/shop_suite_handlers.h"
#include "server/shop_suite/shop_suite_io.h"
#include "vexoapi/record_codec.h"

namespace spindrake::server {

namespace {

namespace codec = vexoapi::codec;

// The optional body of both quote routes; every key may be missing.
struct partialJobQuoteRequest {
  // The four strings cannot tell a missing key from an empty one; both arrive as "".
  std::string RateCardID;
  std::string CustomerName;
  std::string CustomerReference;
  std::string QuoteNumber;
  // The overrides are optional so that 0 remains a real value: a tax override of 0 is passed on as
  // 0, while a missing key stays absent for the service to settle.
  std::optional<double> SetupMinutesOverride;
  std::optional<double> MarkupPercentOverride;
  std::optional<double> TaxPercentOverride;
  std::optional<bool> CreditReusableRemnants;
  std::optional<bool> IncludeInternalBreakdown;  // absent: true
};

// Ties the JSON keys to the fields; the pointer serves overload choice only. The static spec is
// built once, at the first quote request, and shared by both quote routes.
const codec::RecordSpec<partialJobQuoteRequest>& RecordSpecOf(const partialJobQuoteRequest*) {
  using R = partialJobQuoteRequest;
  using codec::Field;
  static const codec::RecordSpec<R> spec{
      "partialJobQuoteRequest",
      {
          Field<&R::RateCardID>("rate_card_id"),
          Field<&R::CustomerName>("customer_name"),
          Field<&R::CustomerReference>("customer_reference"),
          Field<&R::QuoteNumber>("quote_number"),
          Field<&R::SetupMinutesOverride>("setup_minutes_override"),
          Field<&R::MarkupPercentOverride>("markup_percent_override"),
          Field<&R::TaxPercentOverride>("tax_percent_override"),
          Field<&R::CreditReusableRemnants>("credit_reusable_remnants"),
          Field<&R::IncludeInternalBreakdown>("include_internal_breakdown"),
      },
  };
  return spec;
}

// Without a body, or with an empty one, the defaults.
base::Result<partialJobQuoteRequest> decodeJobQuoteRequest(const httplib::Request& req) {
  partialJobQuoteRequest out;
  // Has to come before the decoder, which fails on an empty body. Only a body of no bytes counts
  // as missing: one of blanks alone goes on and fails with "EOF".
  if (req.body.empty()) {
    return out;
  }
  auto body = shopJSONBody(req, kShopJSONBodyLimit);
  if (!body) {
    return base::Fail(body.error());
  }
  // With true, anything after the first JSON value is not read.
  if (auto st = shopio::decodeRecordBody(*body, out, true); !st) {
    return base::Fail(st.error());
  }
  return out;
}

constexpr std::string_view kRatesTag = "PUT /api/shop-rates";
// Has no method in it, since the get, upload and delete handlers each put their own in front.
constexpr std::string_view kLogoTag = "/api/shop-rates/logo";

// An exact comparison: "image/jpg", or a type with parameters, is not accepted as it stands and
// makes the upload handler look at the bytes.
bool isAcceptedLogoType(std::string_view type) { return type == "image/png" || type == "image/jpeg"; }

}  // namespace

void ShopSuiteHandlers::handleGetShopRates(const HTTPRequest&, HTTPResponse& res) {
  // A load failure is the store's to keep; it answers with what it holds.
  const app::ShopRatesView view = shopSuite_.GetShopRates();
  // Only the payload of the view is sent; the load failure mentioned above does not change the
  // 200.
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(view.Payload)); !st) {
    recordDiagError("GET /api/shop-rates encode", st.error());
  }
}

void ShopSuiteHandlers::handleUpdateShopRates(const HTTPRequest& req, HTTPResponse& res) {
  const std::string tag(kRatesTag);
  shopsuite::ShopRatesStorePayload payload;
  auto body = shopJSONBody(req, kShopJSONBodyLimit);
  // Folds an unreadable body and bad JSON into one status, so both are answered alike. The
  // conditional also guards *body, which is touched only when the read succeeded; the explicit
  // base::Status gives both arms one type.
  base::Status decoded = body ? shopio::decodeRecordBody(*body, payload, true) : base::Status(base::Fail(body.error()));
  if (!decoded) {
    recordDiagError(tag + " decode", decoded.error());
    writePlainError(res, 400, "Invalid shop rates JSON: " + decoded.error().message());
    return;
  }
  auto stored = shopSuite_.ReplaceShopRates(payload);
  if (!stored) {
    recordDiagError(tag, stored.error());
    // Missing or invalid rate cards are faults in the request and get 400; what remains is treated
    // as a failure to persist, with 500.
    if (stored.error().Is(shopsuite::ErrNoRateCards) || stored.error().Is(shopsuite::ErrInvalidRateCard)) {
      writePlainError(res, 400, stored.error().message());
    } else {
      writePlainError(res, 500, "Failed to persist shop rates: " + stored.error().message());
    }
    return;
  }
  // Answers with what the service returned as stored, not with the payload received.
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*stored)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleGetShopLogo(const HTTPRequest&, HTTPResponse& res) {
  const std::string tag = "GET " + std::string(kLogoTag);
  auto logo = shopSuite_.LoadShopLogo();
  if (!logo) {
    recordDiagError(tag, logo.error());
    writePlainError(res, 500, "Failed to load shop logo: " + logo.error().message());
    return;
  }
  // Having no logo is not an error to the service: it shows as empty bytes, which become a 404
  // here without a diagnostic.
  if (logo->bytes.empty()) {
    writePlainError(res, 404, "404 page not found");
    return;
  }
  // Settled before the bytes are moved into the response below, because sniffing has to read them.
  const std::string type = logo->contentType.empty() ? sniffContentType(logo->bytes) : logo->contentType;
  res.status = 200;
  // With no-store a browser asks again each time, so a replaced or deleted logo is not shown from
  // its cache.
  res.set_header("Cache-Control", "no-store");
  // The bytes are the shop's upload: never let a browser read them as a page.
  res.set_header("X-Content-Type-Options", "nosniff");
  setContent(res, std::move(logo->bytes), type);
}

void ShopSuiteHandlers::handleUploadShopLogo(const HTTPRequest& req, HTTPResponse& res) {
  const std::string tag = "POST " + std::string(kLogoTag);
  // The limit texts below appear twice because size is checked twice: by the reader, which reports
  // ErrShopBodyTooLarge, and on the extracted file.
  auto upload = readShopUpload(req, {.fields = {"logo"},
                                     .invalidPrefix = "invalid multipart logo upload",
                                     .missingPrefix = "missing 'logo' form file"});
  if (!upload) {
    recordDiagError(tag + " read", upload.error());
    if (upload.error().Is(ErrShopBodyTooLarge)) {
      writePlainError(res, 413, "Logo exceeds 2 MB limit");
    } else {
      writePlainError(res, 400, upload.error().message());
    }
    return;
  }
  // Comes before the type check, so an empty file is reported as empty and not as an unsupported
  // format.
  if (upload->bytes.empty()) {
    writePlainError(res, 400, "Empty logo upload");
    return;
  }
  if (upload->bytes.size() > kShopUploadFileLimit) {
    writePlainError(res, 413, "Logo exceeds 2 MB limit");
    return;
  }
  // A declared PNG or JPEG type is taken as given. Any other, such as "application/octet-stream",
  // is replaced by what the bytes look like, so a PNG sent without a proper type can still pass.
  const std::string type =
      isAcceptedLogoType(upload->contentType) ? upload->contentType : sniffContentType(upload->bytes);
  if (!isAcceptedLogoType(type)) {
    writePlainError(res, 400, "Unsupported logo format; expected PNG or JPEG");
    return;
  }
  // Only the bytes are handed over. The type found above decides whether to go on, and the service
  // can still refuse the format itself, hence ErrLogoInvalidFormat below.
  auto letterhead = shopSuite_.SaveShopLogo(upload->bytes);
  if (!letterhead) {
    const base::Error& err = letterhead.error();
    recordDiagError(tag, err);
    // The service's own refusals keep their messages, as 400 or 413; an error outside these three
    // classes counts as a failed save and gets 500.
    if (err.Is(shopsuite::ErrLogoEmpty) || err.Is(shopsuite::ErrLogoInvalidFormat)) {
      writePlainError(res, 400, err.message());
    } else if (err.Is(shopsuite::ErrLogoTooLarge)) {
      writePlainError(res, 413, err.message());
    } else {
      writePlainError(res, 500, "Failed to save shop logo: " + err.message());
    }
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*letterhead)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleDeleteShopLogo(const HTTPRequest&, HTTPResponse& res) {
  const std::string tag = "DELETE " + std::string(kLogoTag);
  // Yields the letterhead, which is sent back as the upload does, so the client can refresh its
  // view from either reply.
  auto letterhead = shopSuite_.DeleteShopLogo();
  if (!letterhead) {
    recordDiagError(tag, letterhead.error());
    writePlainError(res, 500, "Failed to delete shop logo: " + letterhead.error().message());
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*letterhead)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

// The shared first half of both quote routes. On false the answer has already been written, and
// the caller must return without touching res. out is filled only on success, but tagBase is set
// as soon as the process ID is known.
bool ShopSuiteHandlers::readQuoteRequest(const HTTPRequest& req, HTTPResponse& res, std::string_view suffix,
                                         std::string& tagBase, app::JobQuoteRequest& out) const {
  auto id = extractCommercialProcessID(req.path, suffix);
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return false;
  }
  // Tagged under /process/ also when the request came through /api.
  tagBase = "POST /process/" + *id;
  auto body = decodeJobQuoteRequest(req);
  if (!body) {
    recordDiagError(tagBase + std::string(suffix) + " decode", body.error());
    writePlainError(res, 400, "Invalid quote request JSON: " + body.error().message());
    return false;
  }
  // The ID may be moved only now, since the tag was built from it above. Later code reads it from
  // out.ProcessID.
  out.ProcessID = std::move(*id);
  out.RateCardID = std::move(body->RateCardID);
  out.CustomerName = std::move(body->CustomerName);
  out.CustomerReference = std::move(body->CustomerReference);
  out.QuoteNumber = std::move(body->QuoteNumber);
  out.SetupMinutesOverride = body->SetupMinutesOverride;
  out.MarkupPercentOverride = body->MarkupPercentOverride;
  out.TaxPercentOverride = body->TaxPercentOverride;
  out.CreditReusableRemnants = body->CreditReusableRemnants;
  // The default is settled here and not in the service: a missing key gives true, and an explicit
  // false stays false.
  out.IncludeInternalBreakdown = body->IncludeInternalBreakdown.value_or(true);
  return true;
}

// Ends a quote request that failed before rendering, for the JSON and the PDF route alike. The tag
// names the route and the stage, as in "POST /process/p1/quote bom_plan".
void ShopSuiteHandlers::writeQuoteFailure(HTTPResponse& res, const std::string& tag, const base::Error& err) const {
  recordDiagError(tag, err);
  // A negative markup is the caller's mistake, not a failure upstream.
  if (err.Is(app::ErrInvalidQuoteRequest)) {
    writePlainError(res, 400, err.message());
    return;
  }
  writeAPIError(res, err);
}

void ShopSuiteHandlers::handleCalculateJobQuote(const HTTPRequest& req, HTTPResponse& res) {
  std::string tagBase;
  app::JobQuoteRequest request;
  if (!readQuoteRequest(req, res, "/quote", tagBase, request)) {
    return;
  }
  // The service does the pricing; its failures go through writeQuoteFailure, so that a rejected
  // override gets 400 here just as on the PDF route.
  auto quote = shopSuite_.CalculateJobQuote(caller(req), request);
  if (!quote) {
    writeQuoteFailure(res, tagBase + "/quote bom_plan", quote.error());
    return;
  }
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(quote->Quote)); !st) {
    recordDiagError(tagBase + "/quote encode", st.error());
  }
}

void ShopSuiteHandlers::handleDownloadQuotePDF(const HTTPRequest& req, HTTPResponse& res) {
  std::string tagBase;
  app::JobQuoteRequest request;
  if (!readQuoteRequest(req, res, "/quote.pdf", tagBase, request)) {
    return;
  }
  // The tag passed along names the logo step, whereas the handler's own diagnostics below end in
  // bom_plan, or render.
  app::QuotePDF pdf = shopSuite_.RenderQuotePDF(caller(req), tagBase + "/quote.pdf logo", request);
  if (!pdf.Status) {
    // An unset RateStore means the failure came before rendering, so it is answered as on the JSON
    // route. Once it is set, the PDF itself failed, which is a 500.
    if (!pdf.RateStore) {
      writeQuoteFailure(res, tagBase + "/quote.pdf bom_plan", pdf.Status.error());
    } else {
      recordDiagError(tagBase + "/quote.pdf render", pdf.Status.error());
      writePlainError(res, 500, "Failed to render quote PDF: " + pdf.Status.error().message());
    }
    return;
  }
  // The process ID is read from request, where readQuoteRequest put it; the quote number comes
  // from the finished quote, not from the client's field.
  writeShopPDF(res, "Quote_", pdf.Quote.QuoteNumber, request.ProcessID, std::move(pdf.PDF));
}

}  // namespace spindrake::server
