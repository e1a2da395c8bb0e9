// Scaling, the session's machine, machine-profile imports and stored files
// over HTTP. The scale and import calls hand the engine's answer back as it
// came, so that handlers can relay it.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

namespace {

using detail::SendJSON;

// Reads the reply of a raw-reply operation: body and status always, and the
// engine's APIError for a status of 400 or more.
RawEngineReply RawReply(const HTTPResponse& resp, std::string_view read_context) {
  RawEngineReply out;
  out.StatusCode = resp.status;
  // When the body cannot be read, the status is still returned, with Err set and Body left empty.
  auto body = resp.ReadBody();
  if (!body) {
    out.Err = base::Wrapf(body.error(), "{}: {}", read_context);
    return out;
  }
  out.Body = std::move(*body);
  if (resp.status >= 400) {
    // The error parser takes a whole response, so it gets one that holds the body already read.
    // out.Body stays filled as well, and a 404 therefore returns its status, its text and Err
    // together.
    HTTPResponse copy;
    copy.status = resp.status;
    copy.headers = resp.headers;
    copy.body = out.Body;
    out.Err = parseAPIError(copy);
  }
  return out;
}

// For failures with no engine reply behind them: StatusCode and Body keep their defaults and Err
// alone tells what happened.
RawEngineReply TransportFailure(const base::Error& err, std::string_view context) {
  RawEngineReply out;
  out.Err = base::Wrapf(err, "{}: {}", context);
  return out;
}

// Only the keys the import endpoint knows are passed on, re-encoded, so that
// outside text can neither add parameters nor break the request line.
base::Result<std::string> ImportQuery(std::string_view raw_query) {
  // An empty result tells the caller to add no question mark to the URL.
  if (raw_query.empty()) {
    return std::string();
  }
  auto parsed = base::ParseQuery(raw_query);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "invalid machine profile import query: {}"));
  }
  base::FormValues kept;
  // Given "controller=mach3&debug=1", the loop copies controller with its values and drops debug.
  // A key that is absent is not added as an empty one.
  for (const char* key : {"controller", "head_id"}) {
    if (auto it = parsed->find(key); it != parsed->end()) {
      kept.emplace(key, it->second);
    }
  }
  return base::EncodeForm(kept);
}

bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // in the first comparison; the cast prevents that.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

RawEngineReply HTTPEngineTransport::ScalePart(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                              const std::string& solid_id, bool apply_to_all,
                                              double scale_factor) const {
  ScalePartRequest req{.SolidID = solid_id, .ScaleFactor = scale_factor, .ApplyToAll = apply_to_all};
  auto body = MarshalJSON(req);
  if (!body) {
    return TransportFailure(body.error(), "failed to scale part");
  }
  // Escaping keeps a slash or question mark inside the id from changing the path of the request.
  auto resp = c.post(ctx, c.BaseURL + "/v1/process/" + base::PathEscape(process_id) + "/scale", "application/json",
                     std::move(*body));
  if (!resp) {
    return TransportFailure(resp.error(), "failed to scale part");
  }
  return RawReply(*resp, "failed to read response body");
}

base::Result<SessionDetailResponse> VexoClient::ScalePartDetail(const base::Ctx& ctx, const std::string& process_id,
                                                                const std::string& solid_id, bool apply_to_all,
                                                                double scale_factor) const {
  // Goes through the client's own ScalePart and so follows the attached transport. A status of 400
  // or more arrives here as Err, and anything below that is decoded as a session detail.
  RawEngineReply reply = ScalePart(ctx, process_id, solid_id, apply_to_all, scale_factor);
  if (reply.Err) {
    return base::Fail(*reply.Err);
  }
  SessionDetailResponse out;
  if (auto s = UnmarshalJSON(reply.Body, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to decode scale part response: {}"));
  }
  return out;
}

// Posts directly over HTTP instead of asking transport_, so attaching a gRPC backend does not
// change its road. The query is filtered and the content type checked before anything is sent.
RawEngineReply VexoClient::ImportMachineProfile(const base::Ctx& ctx, const std::string& raw_query,
                                                const std::string& content_type, const std::string& file) const {
  auto query = ImportQuery(raw_query);
  if (!query) {
    return TransportFailure(query.error(), "failed to import machine profile");
  }
  std::string type(base::TrimSpace(content_type));
  // The check covers the untrimmed text because that is what gets sent. A trailing newline is
  // therefore refused although trimming would have removed it; the trimmed copy only decides
  // whether the default type applies.
  if (HasControlChar(content_type)) {
    return TransportFailure(base::Error(fmt::format("invalid content type {}", base::Quote(content_type))),
                            "failed to import machine profile");
  }
  std::string url = BaseURL + "/v1/machines/import";
  if (!query->empty()) {
    url += "?" + *query;
  }
  auto resp = post(ctx, url, type.empty() ? "application/octet-stream" : content_type, file);
  if (!resp) {
    return TransportFailure(resp.error(), "failed to import machine profile");
  }
  return RawReply(*resp, "failed to read machine profile import response");
}

base::Result<std::map<std::string, base::Json>> VexoClient::ImportMachineXML(
    const base::Ctx& ctx, const std::string& controller, const std::string& xml,
    std::optional<std::int64_t> head_id) const {
  // " Mach3 " becomes "mach3" and is accepted. The error below quotes the caller's own spelling.
  std::string name = LowerASCII(base::TrimSpace(controller));
  if (name != "mach3" && name != "simcnc" && name != "flashcut") {
    return base::Fail(
        fmt::format("unsupported controller {}: must be mach3, simcnc, or flashcut", base::Quote(controller)));
  }
  if (xml.empty()) {
    return base::Fail("XML file is empty");
  }
  base::FormValues q{{"controller", {name}}};
  // A head id given with mach3 or simcnc is left out of the query without an error.
  if (name == "flashcut" && head_id) {
    q["head_id"] = {std::to_string(*head_id)};
  }
  // The query passes through the key filter again, which knows both keys set here. Sharing this
  // call also gives XML imports the same error handling.
  RawEngineReply reply = ImportMachineProfile(ctx, base::EncodeForm(q), "application/xml", xml);
  if (reply.Err) {
    return base::Fail(*reply.Err);
  }
  std::map<std::string, base::Json> out;
  if (auto s = UnmarshalJSON(reply.Body, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "failed to decode machine XML import response: {}"));
  }
  return out;
}

base::Result<std::string> VexoClient::GetFileBytes(const base::Ctx& ctx, const std::string& file_id) const {
  auto resp = get(ctx, BaseURL + "/v1/file/" + base::PathEscape(file_id));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to get file bytes: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return resp->ReadBody();
}

// Writes the payload by hand so that the profile can go in as ready-made JSON. Without a profile
// the body is {"machine_id":"m1"}; with one, a machine_config member follows. The body is moved
// into the request after the closing brace is written.
base::Result<SessionDetailResponse> HTTPEngineTransport::SetSessionMachine(const VexoClient& c, const base::Ctx& ctx,
                                                                           const std::string& process_id,
                                                                           const std::string& machine_id,
                                                                           const MachineConfig* profile) const {
  std::string body;
  codec::Writer w(body);
  w.Char('{');
  w.Key("machine_id");
  w.String(machine_id);
  if (profile != nullptr) {
    auto snapshot = MarshalMachineConfigSnapshotProtoJSON(profile);
    if (!snapshot) {
      return base::Fail(base::Wrapf(snapshot.error(), "encode inline machine_config snapshot: {}"));
    }
    // Embedded as the JSON value it is, not as a string.
    auto doc = codec::ParseDocument(*snapshot, false);
    // The parsed document is not used further; parsing is the check that the snapshot is valid
    // JSON before Raw places it in the payload, where a bad one would spoil the whole body.
    if (!doc) {
      return base::Fail(base::Wrapf(doc.error(), "marshal set session machine payload: {}"));
    }
    w.Char(',');
    w.Key("machine_config");
    w.Raw(base::TrimSpace(*snapshot));
  }
  w.Char('}');
  auto resp =
      SendJSON(c, ctx, "PUT", c.BaseURL + "/v1/process/" + base::PathEscape(process_id) + "/machine", std::move(body));
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to set session machine: {}"));
  }
  // Stricter than the raw replies above: even another success status, such as 204, is returned as
  // an error, because a detail must follow.
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return detail::DecodeReply<SessionDetailResponse>(*resp);
}

}  // namespace spindrake::vexoapi
