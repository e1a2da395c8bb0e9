// The bill of materials of a session: its job plan, its manual (non-CAD)
// items, the sample CSV file, and the two steps of a CSV import (a preview
// matched against the session's solids, then the apply of the rows the user
// confirmed).

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services.h"
#include "app/session_edits.h"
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
using codec::Field;

// The preview answer: {"process_id", "headers", "rows", "issues" (when
// any), "solids"}, into one buffer that the rows' writer sizes.
base::Result<std::string> marshalPreview(const app::BOMCSVPreviewResult& p) {
  // The writer below appends to this string by reference, so out must stay in place until the last
  // brace is written.
  std::string out = takeAnswerBuffer();
  codec::Writer w(out);
  w.Raw("{\"process_id\":");
  w.String(p.ProcessID);
  w.Raw(",\"headers\":");
  // s carries the first failure through the rest: each later section is written only while it
  // still holds. Keys and commas are raw text, so a new section must bring its own leading comma.
  auto s = codec::ValueCodec<std::vector<std::string>>::Encode(w, p.Headers);
  if (s) {
    w.Raw(",\"rows\":");
    s = codec::ValueCodec<shopsuite::BOMRowMatches>::Encode(w, p.Rows);
  }
  // With no issues the key is left out altogether, not sent as an empty array.
  if (s && !p.Issues.empty()) {
    w.Raw(",\"issues\":");
    s = codec::ValueCodec<std::vector<shopsuite::CSVRowIssue>>::Encode(w, p.Issues);
  }
  if (s) {
    w.Raw(",\"solids\":");
    // The solids come from the same matches object as the rows, so both sections describe one set
    // of solids.
    s = codec::ValueCodec<std::vector<shopsuite::SessionSolid>>::Encode(w, p.Rows.Solids());
  }
  // A failure leaves before the closing brace, and the half-written text is dropped with out.
  if (!s) {
    return base::Fail(s.error());
  }
  w.Char('}');
  return out;
}

// One confirmed row as the client sends it. Fields the JSON leaves out keep the values set here,
// so a missing quantity or price reads as 0. A new field has to be added here, in the spec below
// and in toServiceRow.
struct bomCSVApplyRow {
  std::string Action;
  std::string SolidID;
  std::string PartName;
  std::int64_t Quantity = 0;
  std::string Material;
  // Optional so that a row without a thickness differs from one that says 0; the distinction is
  // passed on to the service.
  std::optional<double> ThicknessMM;
  double UnitPrice = 0;
  double UnitCost = 0;
  std::string Notes;
  std::string ProfileLabel;
};

// The pointer only selects the overload by type and is never read. The member pointers tie each
// JSON key to a field, so renaming a field leaves the wire format as it is, while changing a
// string here breaks clients.
const codec::RecordSpec<bomCSVApplyRow>& RecordSpecOf(const bomCSVApplyRow*) {
  using R = bomCSVApplyRow;
  static const codec::RecordSpec<R> spec{"bomCSVApplyRow",
                                         {
                                             Field<&R::Action>("action"),
                                             Field<&R::SolidID>("solid_id"),
                                             Field<&R::PartName>("part_name"),
                                             Field<&R::Quantity>("quantity"),
                                             Field<&R::Material>("material"),
                                             Field<&R::ThicknessMM>("thickness_mm"),
                                             Field<&R::UnitPrice>("unit_price"),
                                             Field<&R::UnitCost>("unit_cost"),
                                             Field<&R::Notes>("notes"),
                                             Field<&R::ProfileLabel>("profile_label"),
                                         }};
  return spec;
}

// The apply body is an object with the rows inside it, not a bare array. Without rows the list
// stays empty and the service is still called.
struct bomCSVApplyRequest {
  std::vector<bomCSVApplyRow> Rows;
};

const codec::RecordSpec<bomCSVApplyRequest>& RecordSpecOf(const bomCSVApplyRequest*) {
  using R = bomCSVApplyRequest;
  static const codec::RecordSpec<R> spec{"bomCSVApplyRequest", {Field<&R::Rows>("rows")}};
  return spec;
}

// The apply result as sent to the client. It is filled by moving the service's result over field
// by field, so nothing is computed here, the count of manual items included.
struct bomCSVApplyResponse {
  std::string ProcessID;
  std::vector<std::string> AppliedSolids;
  std::map<std::string, std::int64_t> UpdatedQuantities;
  std::int64_t ManualItemsCount = 0;
  std::vector<shopsuite::ManualBOMLineItem> ManualItems;
  std::optional<std::vector<std::string>> Warnings;
};

const codec::RecordSpec<bomCSVApplyResponse>& RecordSpecOf(const bomCSVApplyResponse*) {
  using R = bomCSVApplyResponse;
  // The warnings key alone is marked OmitEmpty; the other keys are written even for empty lists,
  // so clients can read them without a presence test.
  static const codec::RecordSpec<R> spec{"bomCSVApplyResponse",
                                         {
                                             Field<&R::ProcessID>("process_id"),
                                             Field<&R::AppliedSolids>("applied_solids"),
                                             Field<&R::UpdatedQuantities>("updated_quantities"),
                                             Field<&R::ManualItemsCount>("manual_items_count"),
                                             Field<&R::ManualItems>("manual_items"),
                                             Field<&R::Warnings>("warnings").OmitEmpty(),
                                         }};
  return spec;
}

// The manual items reply, its keys in alphabetical order.
struct manualBOMResponse {
  std::int64_t Count = 0;
  std::vector<shopsuite::ManualBOMLineItem> Items;
  std::string ProcessID;
};

// The fields are listed in the order in which their keys are to appear, so a new one belongs at
// its alphabetical place.
const codec::RecordSpec<manualBOMResponse>& RecordSpecOf(const manualBOMResponse*) {
  using R = manualBOMResponse;
  static const codec::RecordSpec<R> spec{"manualBOMResponse",
                                         {
                                             Field<&R::Count>("count"),
                                             Field<&R::Items>("items"),
                                             Field<&R::ProcessID>("process_id"),
                                         }};
  return spec;
}

// The pasted rows of the dialog, wrapped in JSON.
struct bomCSVJSONPayload {
  // Starts empty and is moved out by readBOMCSVPayload once the wrapper has been decoded.
  std::string CSV;
};

const codec::RecordSpec<bomCSVJSONPayload>& RecordSpecOf(const bomCSVJSONPayload*) {
  using R = bomCSVJSONPayload;
  static const codec::RecordSpec<R> spec{"bomCSVJSONPayload", {Field<&R::CSV>("csv")}};
  return spec;
}

// One text for two refusals: a file over the limit once read, and a request that the preview
// handler answers with 413.
constexpr std::string_view kCSVTooLarge = "CSV exceeds 2 MB limit";

// The CSV text of a preview: a form's "file" (else "csv") field, a JSON
// object's "csv", or the raw body.
base::Result<std::string> readBOMCSVPayload(const httplib::Request& req) {
  // The three ways of sending CSV all pass through this call; multipart and contentType then tell
  // which one was used.
  auto upload = readShopUpload(req, {.fields = {"file", "csv"},
                                     .invalidPrefix = "invalid multipart CSV upload",
                                     .missingPrefix = "missing 'file' form field"});
  if (!upload) {
    return base::Fail(upload.error());
  }
  if (upload->bytes.size() > kShopUploadFileLimit) {
    return base::Fail(std::string(kCSVTooLarge));
  }
  // starts_with lets parameters through, as in "application/json; charset=utf-8". A file in a
  // multipart form is taken as CSV whatever its declared type; only a whole body can be the JSON
  // wrapper.
  if (!upload->multipart && upload->contentType.starts_with("application/json")) {
    bomCSVJSONPayload payload;
    // A blank JSON body fails in the decoder with "EOF", which the user sees as "invalid CSV JSON
    // payload: EOF".
    if (auto st = shopio::decodeRecordBody(upload->bytes, payload, false); !st) {
      return base::Fail(base::Wrapf(st.error(), "invalid CSV JSON payload: {}"));
    }
    // The move is needed: a member of a local is not moved implicitly on return, and the text
    // would be copied.
    return std::move(payload.CSV);
  }
  return std::move(upload->bytes);
}

// Copies a wire row into the service's own type, which keeps the JSON layout out of the
// application layer. The initializers name the fields, and one left out would still compile and
// silently take its default.
app::BOMCSVApplyRow toServiceRow(const bomCSVApplyRow& r) {
  return app::BOMCSVApplyRow{.Action = r.Action,
                             .SolidID = r.SolidID,
                             .PartName = r.PartName,
                             .Quantity = r.Quantity,
                             .Material = r.Material,
                             .ThicknessMM = r.ThicknessMM,
                             .UnitPrice = r.UnitPrice,
                             .UnitCost = r.UnitCost,
                             .Notes = r.Notes,
                             .ProfileLabel = r.ProfileLabel};
}

// The sample file: RFC 4180 quoting where a cell needs it (the inch mark
// doubled), every line ended by a line feed.
constexpr std::string_view kSampleBOMCSV =
    "part_name,qty,material,thickness,unit_cost,notes\n"
    "Bracket_A,4,Mild Steel,11ga,12.50,\"Main mounting bracket\"\n"
    "Gusset_Plate,8,Mild Steel,\"1/8\"\"\",4.25,\"Corner gusset\"\n"
    "Hex_Bolt_M10,24,Stainless Steel,,0.85,\"Hardware - non-CAD item\"\n";

}  // namespace

void ShopSuiteHandlers::handleGetBOMJobPlan(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractCommercialProcessID(req.path, "/bom/plan");
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return;
  }
  const std::string tag = "GET /api/process/" + *id + "/bom/plan";
  // The plan is built for the caller of this request, with the remaining arguments left empty.
  auto plan = shopSuite_.BuildBOMJobPlan(caller(req), *id, {}, "", "");
  if (!plan) {
    recordDiagError(tag, plan.error());
    writeAPIError(res, plan.error());
    return;
  }
  // An encoding failure is only recorded here; the handler sends no second answer.
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(*plan)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleDownloadSampleBOMCSV(const HTTPRequest&, HTTPResponse& res) {
  // The text is a constant, but the download writer takes a shared string, so each request makes
  // its own copy.
  writeShopDownload(res, "text/csv; charset=utf-8", "bom_sample.csv",
                    std::make_shared<const std::string>(kSampleBOMCSV));
}

void ShopSuiteHandlers::handleGetManualBOM(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractCommercialProcessID(req.path, "/bom/manual");
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return;
  }
  // The list comes back without an error channel, so this handler's refusals end with the process
  // ID check.
  manualBOMResponse reply{.Items = shopSuite_.ListManualBOMItems(caller(req), *id), .ProcessID = *id};
  // Counted from the list already placed in the reply, so the two agree: three items give 3, none
  // gives 0.
  reply.Count = static_cast<std::int64_t>(reply.Items.size());
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(reply)); !st) {
    recordDiagError("GET /process/" + *id + "/bom/manual encode", st.error());
  }
}

void ShopSuiteHandlers::handlePreviewBOMCSV(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractCommercialProcessID(req.path, "/bom/csv/preview");
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return;
  }
  const std::string tag = "POST /process/" + *id + "/bom/csv/preview";
  // Reading and parsing are separate steps with separate failures: this one covers the upload and
  // its wrapper, while the CSV's content is judged by the preview call below.
  auto text = readBOMCSVPayload(req);
  if (!text) {
    recordDiagError(tag + " read", text.error());
    // An error of class ErrShopBodyTooLarge gets 413 with the fixed limit text; other read
    // failures get 400 with their own message.
    if (text.error().Is(ErrShopBodyTooLarge)) {
      writePlainError(res, 413, kCSVTooLarge);
    } else {
      writePlainError(res, 400, text.error().message());
    }
    return;
  }
  // The text is moved into the service, so it cannot be used again below, not even for a
  // diagnostic.
  auto preview = shopSuite_.PreviewBOMCSV(caller(req), *id, std::move(*text));
  if (!preview) {
    recordDiagError(tag, preview.error());
    // CSV that cannot be read is the user's to correct and gets 400 with the reason; the rest goes
    // to the common API error mapping.
    if (preview.error().Is(app::ErrBOMCSVUnreadable)) {
      writePlainError(res, 400, preview.error().message());
    } else {
      writeAPIError(res, preview.error());
    }
    return;
  }
  // marshalPreview hands over its Result unopened, so an encoding failure travels through the
  // writer and comes back in st.
  if (auto st = writeEscapedJSONReply(res, 200, marshalPreview(*preview)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

void ShopSuiteHandlers::handleApplyBOMCSV(const HTTPRequest& req, HTTPResponse& res) {
  auto id = extractCommercialProcessID(req.path, "/bom/csv/apply");
  if (!id) {
    writePlainError(res, 400, "Invalid process ID");
    return;
  }
  const std::string tag = "POST /process/" + *id + "/bom/csv/apply";
  // A failure of this call is answered as an oversized body, and the JSON is not looked at.
  auto body = shopJSONBody(req, kShopApplyBodyLimit);
  if (!body) {
    recordDiagError(tag + " decode", body.error());
    writePlainError(res, 413, "Apply payload exceeds 2 MB limit");
    return;
  }
  bomCSVApplyRequest request;
  // Unlike the batch export start, this body is required: a blank one gives "Invalid apply JSON:
  // EOF". With true, text after the first JSON value is not read.
  if (auto st = shopio::decodeRecordBody(*body, request, true); !st) {
    recordDiagError(tag + " decode", st.error());
    writePlainError(res, 400, "Invalid apply JSON: " + st.error().message());
    return;
  }
  // Each row is converted in the order sent. The rows are checked by the service and not here,
  // which is why a bad one surfaces as ErrInvalidBOMCSVRow after the call.
  std::vector<app::BOMCSVApplyRow> rows;
  rows.reserve(request.Rows.size());
  for (const bomCSVApplyRow& r : request.Rows) {
    rows.push_back(toServiceRow(r));
  }
  auto applied = edits_.ApplyBOMCSV(caller(req), *id, rows, true);
  if (!applied) {
    recordDiagError(tag, applied.error());
    // A bad row is the client's input and gets 400 with the service's explanation; other failures
    // take their status from writeAPIError.
    if (applied.error().Is(app::ErrInvalidBOMCSVRow)) {
      writePlainError(res, 400, applied.error().message());
    } else {
      writeAPIError(res, applied.error());
    }
    return;
  }
  // The lists are moved out of applied, so from here on only reply may be read.
  bomCSVApplyResponse reply{.ProcessID = std::move(applied->ProcessID),
                            .AppliedSolids = std::move(applied->AppliedSolids),
                            .UpdatedQuantities = std::move(applied->UpdatedQuantities),
                            .ManualItemsCount = applied->ManualItemsCount,
                            .ManualItems = std::move(applied->ManualItems),
                            .Warnings = std::move(applied->Warnings)};
  if (auto st = writeJSONReply(res, 200, vexoapi::MarshalJSON(reply)); !st) {
    recordDiagError(tag + " encode", st.error());
  }
}

}  // namespace spindrake::server
