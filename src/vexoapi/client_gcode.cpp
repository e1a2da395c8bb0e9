// G-code generation, stored programs and remnant tracing over HTTP.

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/http_engine_transport.h"
#include "vexoapi/client_json_call.h"
#include "vexoapi/records_gcode.h"

namespace spindrake::vexoapi {

namespace {

using detail::DecodeReply;
using detail::SendJSON;

// The generation body: only the keys that carry something. Units, the
// first-cut option and the extra options are sent too, so that a program
// never silently comes out in other units or with a cut the user left out.
base::Result<std::string> GenerateBody(const GenerateGCodeOptions& o) {
  std::string out;
  codec::Writer w(out);
  // Any of the keys below may turn out to be the first one written, so the comma goes in front of
  // each key except the first. With solid "s1" and units "mm" the result is
  // {"solid_id":"s1","units":"mm"}, and with units alone it is {"units":"mm"}. Each new member
  // must go through this lambda or the commas come out wrong.
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) {
      w.Char(',');
    }
    first = false;
    w.Key(k);
  };
  w.Char('{');
  // Pack mode wins over a solid id: when both are set, only pack_mode is sent and the id is
  // dropped without an error.
  if (o.PackMode) {
    key("pack_mode");
    w.Bool(true);
  } else if (!o.SolidID.empty()) {
    key("solid_id");
    w.String(o.SolidID);
  }
  if (!o.Units.empty()) {
    key("units");
    w.String(o.Units);
  }
  // This option has three states. Unset leaves the key out, while an explicit false is still
  // written as false.
  if (o.OmitFirst90DegreeCut) {
    key("omit_first_90_degree_cut");
    w.Bool(*o.OmitFirst90DegreeCut);
  }
  // The two overrides are sent only when true, so false and "not given" look the same to the
  // engine.
  if (o.OverrideChuckJawBlock) {
    key("override_chuck_jaw_block");
    w.Bool(true);
  }
  if (o.OverrideSteadyRestPause) {
    key("override_steady_rest_pause");
    w.Bool(true);
  }
  if (o.BenderDie) {
    key("bender_die");
    // AppendJSON writes to the same string as the writer, so the value lands directly after its
    // key. On failure the half-built text is dropped and only the error is returned.
    if (auto s = AppendJSON(out, *o.BenderDie); !s) {
      return base::Fail(s.error());
    }
  }
  // Independent of the single die above, so a body may carry both bender_die and bender_dies.
  if (!o.BenderDies.empty()) {
    key("bender_dies");
    if (auto s = AppendJSON(out, o.BenderDies); !s) {
      return base::Fail(s.error());
    }
  }
  // The id is sent trimmed and an id of spaces alone is left out. The source below is sent
  // untouched, since its spacing is part of the text.
  if (std::string_view id = base::TrimSpace(o.CustomPostID); !id.empty()) {
    key("custom_post_id");
    w.String(id);
  }
  if (!o.CustomPostSource.empty()) {
    key("custom_post_source");
    w.String(o.CustomPostSource);
  }
  // Extra options are nested under their own key, so a name in them cannot clash with the members
  // above.
  if (!o.ExtraOptions.empty()) {
    key("extra_options");
    if (auto s = AppendJSON(out, o.ExtraOptions); !s) {
      return base::Fail(s.error());
    }
  }
  // With no option set the body is "{}", which is still a valid JSON object.
  w.Char('}');
  return out;
}

std::string GCodeURL(const VexoClient& c, const std::string& gcode_id) {
  return c.BaseURL + "/v1/gcode/" + base::PathEscape(gcode_id);
}

}  // namespace

base::Result<GenerateGCodeResponse> HTTPEngineTransport::GenerateGCodeWithOptions(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, const GenerateGCodeOptions& opts) const {
  auto body = GenerateBody(opts);
  if (!body) {
    // The options failed to encode, so no request has been sent and no program was generated.
    return base::Fail(base::Wrapf(body.error(), "failed to marshal generate gcode request: {}"));
  }
  std::string url = c.BaseURL + "/v1/process/" + base::PathEscape(process_id) + "/gcode";
  auto resp = SendJSON(c, ctx, "POST", std::move(url), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (!detail::StatusIn(resp->status, {200, 201})) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<GenerateGCodeResponse>(*resp);
}

base::Result<GCodeRecordDetail> HTTPEngineTransport::GetGCodeRecord(const VexoClient& c, const base::Ctx& ctx,
                                                                    const std::string& gcode_id) const {
  // The record and the raw program share one address. The format query and the JSON media type ask
  // for the record, while GetGCodeRaw sends no query and asks for text/plain.
  auto resp = SendJSON(c, ctx, "GET", GCodeURL(c, gcode_id) + "?format=json", std::nullopt, "application/json");
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<GCodeRecordDetail>(*resp);
}

base::Result<std::string> HTTPEngineTransport::GetGCodeRaw(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& gcode_id) const {
  auto resp = SendJSON(c, ctx, "GET", GCodeURL(c, gcode_id), std::nullopt, "text/plain");
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  // The program text is returned as received, with no JSON decoding.
  return resp->ReadBody();
}

base::Result<ExtractRemnantPhotoResponse> HTTPEngineTransport::ExtractRemnantFromPhoto(
    const VexoClient& c, const base::Ctx& ctx, const ExtractRemnantPhotoRequest& req) const {
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to encode remnant photo request: {}"));
  }
  auto resp = SendJSON(c, ctx, "POST", c.BaseURL + "/v1/remnants/from-photo", std::move(*body));
  if (!resp) {
    // The cause's text takes the place of {}. Encoding, transport and decoding failures each get
    // their own prefix in this method, while a refusal by the engine is returned as the parsed
    // APIError without one.
    return base::Fail(base::Wrapf(resp.error(), "failed to extract remnant from photo: {}"));
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  auto out = DecodeReply<ExtractRemnantPhotoResponse>(*resp);
  if (!out) {
    return base::Fail(base::Wrapf(out.error(), "failed to decode remnant photo response: {}"));
  }
  return out;
}

}  // namespace spindrake::vexoapi
