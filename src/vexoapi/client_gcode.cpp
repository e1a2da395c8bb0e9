// G-code generation, stored programs and remnant tracing over HTTP.

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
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
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) {
      w.Char(',');
    }
    first = false;
    w.Key(k);
  };
  w.Char('{');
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
  if (o.OmitFirst90DegreeCut) {
    key("omit_first_90_degree_cut");
    w.Bool(*o.OmitFirst90DegreeCut);
  }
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
    if (auto s = AppendJSON(out, *o.BenderDie); !s) {
      return base::Fail(s.error());
    }
  }
  if (!o.BenderDies.empty()) {
    key("bender_dies");
    if (auto s = AppendJSON(out, o.BenderDies); !s) {
      return base::Fail(s.error());
    }
  }
  if (std::string_view id = base::TrimSpace(o.CustomPostID); !id.empty()) {
    key("custom_post_id");
    w.String(id);
  }
  if (!o.CustomPostSource.empty()) {
    key("custom_post_source");
    w.String(o.CustomPostSource);
  }
  if (!o.ExtraOptions.empty()) {
    key("extra_options");
    if (auto s = AppendJSON(out, o.ExtraOptions); !s) {
      return base::Fail(s.error());
    }
  }
  w.Char('}');
  return out;
}

std::string GCodeURL(const VexoClient& c, const std::string& gcode_id) {
  return c.BaseURL + "/v1/gcode/" + base::PathEscape(gcode_id);
}

}  // namespace

base::Result<GenerateGCodeResponse> VexoClient::GenerateGCode(const std::string& process_id, bool pack_mode,
                                                              const std::vector<std::string>& solid_id) const {
  return GenerateGCodeWithContext(base::Ctx::Background(), process_id, pack_mode, solid_id);
}

base::Result<GenerateGCodeResponse> VexoClient::GenerateGCodeWithContext(
    const base::Ctx& ctx, const std::string& process_id, bool pack_mode,
    const std::vector<std::string>& solid_id) const {
  GenerateGCodeOptions opts;
  opts.PackMode = pack_mode;
  if (!solid_id.empty()) {
    opts.SolidID = solid_id.front();
  }
  return GenerateGCodeWithOptions(ctx, process_id, opts);
}

base::Result<GenerateGCodeResponse> VexoClient::GenerateGCodeWithOptions(const base::Ctx& ctx,
                                                                         const std::string& process_id,
                                                                         const GenerateGCodeOptions& opts) const {
  if (IsGRPC()) {
    return grpcGenerateGCodeWithOptions(ctx, process_id, opts);
  }
  auto body = GenerateBody(opts);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to marshal generate gcode request: {}"));
  }
  std::string url = BaseURL + "/v1/process/" + base::PathEscape(process_id) + "/gcode";
  auto resp = SendJSON(*this, ctx, "POST", std::move(url), std::move(*body));
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (!detail::StatusIn(resp->status, {200, 201})) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<GenerateGCodeResponse>(*resp);
}

base::Result<GCodeRecordDetail> VexoClient::GetGCodeRecord(const std::string& gcode_id) const {
  if (IsGRPC()) {
    return grpcGetGCodeRecord(base::Ctx::Background(), gcode_id, true);
  }
  auto resp = SendJSON(*this, base::Ctx::Background(), "GET", GCodeURL(*this, gcode_id) + "?format=json",
                       std::nullopt, "application/json");
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return DecodeReply<GCodeRecordDetail>(*resp);
}

base::Result<std::string> VexoClient::GetGCodeRaw(const std::string& gcode_id) const {
  if (IsGRPC()) {
    return grpcGetGCodeRaw(base::Ctx::Background(), gcode_id);
  }
  auto resp = SendJSON(*this, base::Ctx::Background(), "GET", GCodeURL(*this, gcode_id), std::nullopt, "text/plain");
  if (!resp) {
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    return base::Fail(parseAPIError(*resp));
  }
  return resp->ReadBody();
}

base::Result<ExtractRemnantPhotoResponse> VexoClient::ExtractRemnantFromPhoto(
    const ExtractRemnantPhotoRequest& req) const {
  if (IsGRPC()) {
    return grpcExtractRemnantFromPhoto(base::Ctx::Background(), req);
  }
  auto body = MarshalJSON(req);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "failed to encode remnant photo request: {}"));
  }
  auto resp = SendJSON(*this, base::Ctx::Background(), "POST", BaseURL + "/v1/remnants/from-photo",
                       std::move(*body));
  if (!resp) {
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
