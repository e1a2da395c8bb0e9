// Profile, feature, bend, scale and tube edits over gRPC (FeatureService).
// Every reply carries the whole session detail; the wrappers cut it down to
// the solid, feature or bend that the HTTP reply of the same operation
// carries, so that both roads return equal records.

#include <cmath>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "vexoapi/grpc_features.h"
#include "vexoapi/grpc_wrappers.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_preferences.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;
using grpcw::NonBlank;
using grpcw::Patch;

// Each edit here is one request and one reply: a method checks that gRPC stubs exist and that the
// session id is not blank, copies the given inputs into a protobuf request, runs it through
// grpcw::SessionCall and decodes detail_json from the reply. Feature, batch and bend edits then
// choose one solid with SelectAfterChange, which needs a detail holding at least one solid, so
// HasSolids is tested first. The chosen pointers lead into the decoded detail, which is why single
// records are copied out before their containers are moved. ScalePart differs: it returns the JSON
// undecoded with a status code.
constexpr const char* kNoBackend = "gRPC backend is not attached";

// The error names process_id, the parameter of the callers, although the value travels as
// session_id in the requests.
base::Result<std::string> RequiredFeatureID(const std::string& process_id) {
  if (auto id = NonBlank(process_id)) {
    return *id;
  }
  return base::Fail("process_id is required");
}

using base::EqualFoldASCII;

// An exact match anywhere wins over a match that ignores letter case, so
// that "abc" never shows the solid "ABC" when "abc" is there too.
template <class T>
T* FindByID(std::vector<T>& items, std::string_view want) {
  // Two full passes are needed: one pass with both tests would return an earlier id that differs
  // in case before it reached the exact one. Among equal ids the first in the vector wins. The
  // result points into items and is valid only until the vector is destroyed or reallocated.
  for (T& it : items) {
    if (it.ID == want) {
      return &it;
    }
  }
  for (T& it : items) {
    if (EqualFoldASCII(it.ID, want)) {
      return &it;
    }
  }
  return nullptr;
}

}  // namespace

// The record is built locally and handed over only after a successful decode, so a caller never
// sees a half-filled detail.
base::Result<SessionDetailResponse> decodeSessionDetailBytes(std::string_view bytes, std::string_view rpc) {
  SessionDetailResponse out;
  if (auto s = UnmarshalJSON(bytes, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "decode {} session detail JSON: {}", rpc));
  }
  return out;
}

// The result points at an element of detail, so detail must outlive it and its solids must not be
// added or removed meanwhile. The list is tested before the id because a blank id takes front(),
// which is undefined on an empty vector.
base::Result<SolidDetail*> findSolidInDetail(SessionDetailResponse& detail, std::string_view solid_id) {
  if (!detail.Solids || detail.Solids->empty()) {
    return base::Fail("engine detail response contained no solids");
  }
  std::string_view want = base::TrimSpace(solid_id);
  if (want.empty()) {
    return &detail.Solids->front();
  }
  if (SolidDetail* s = FindByID(*detail.Solids, want)) {
    return s;
  }
  return base::Fail(fmt::format("solid {} not found in engine detail response", base::Quote(want)));
}

// Absence is a null and not an error: a null solid, a solid without features, a blank id and an
// unknown id all end the same way. SelectAfterChange depends on this when it passes on a feature
// id that may be blank.
FeatureDetail* findFeatureInSolid(SolidDetail* solid, std::string_view feature_id) {
  std::string_view want = base::TrimSpace(feature_id);
  if (solid == nullptr || !solid->Features || solid->Features->empty() || want.empty()) {
    return nullptr;
  }
  return FindByID(*solid->Features, want);
}

// Which ids are blank decides the case. With both given, the feature must lie in that very solid;
// with only the solid, the feature is null; with only the feature, the solids are searched in
// order and the owner comes back with it; with neither, the first solid is returned. For example,
// a blank solid id and "f7", held by the second of two solids, give that second solid and f7.
base::Result<SolidAndFeature> findSolidAndFeatureInDetail(SessionDetailResponse& detail, std::string_view solid_id,
                                                          std::string_view feature_id) {
  if (!detail.Solids || detail.Solids->empty()) {
    return base::Fail("engine detail response contained no solids");
  }
  std::string_view sid = base::TrimSpace(solid_id);
  std::string_view fid = base::TrimSpace(feature_id);
  if (!sid.empty()) {
    auto solid = findSolidInDetail(detail, sid);
    if (!solid) {
      return base::Fail(solid.error());
    }
    if (fid.empty()) {
      return SolidAndFeature{*solid, nullptr};
    }
    if (FeatureDetail* f = findFeatureInSolid(*solid, fid)) {
      return SolidAndFeature{*solid, f};
    }
    // The message quotes the id stored in the detail, which can differ in letter case from the one
    // the caller passed.
    return base::Fail(fmt::format("feature {} not found in solid {}", base::Quote(fid), base::Quote((*solid)->ID)));
  }
  if (fid.empty()) {
    return SolidAndFeature{&detail.Solids->front(), nullptr};
  }
  for (SolidDetail& s : *detail.Solids) {
    if (FeatureDetail* f = findFeatureInSolid(&s, fid)) {
      return SolidAndFeature{&s, f};
    }
  }
  return base::Fail(fmt::format("feature {} not found in any solid of engine detail response", base::Quote(fid)));
}

// The number is tried first. For bends numbered 1, 2, 3, index 2 gives the second record, while
// index 0 gives null because numbered bends are not looked up by position. If all three carry 0,
// index 2 gives the third record and index 3 gives null.
const BendSegmentInfo* findBendInSolid(const SolidDetail* solid, std::int64_t bend_index) {
  if (solid == nullptr || solid->Stock.BendSegments.empty()) {
    return nullptr;
  }
  const auto& bends = solid->Stock.BendSegments;
  for (const BendSegmentInfo& b : bends) {
    if (b.BendIndex == bend_index) {
      return &b;
    }
  }
  // Only bends the engine left unnumbered are found by position; a bend of
  // another number is never shown in place of the edited one.
  bool unnumbered = std::all_of(bends.begin(), bends.end(), [](const BendSegmentInfo& b) { return b.BendIndex == 0; });
  // The range is tested on the signed value before the cast; a negative index turned into size_t
  // would become a huge position.
  if (unnumbered && bend_index >= 0 && bend_index < static_cast<std::int64_t>(bends.size())) {
    return &bends[static_cast<size_t>(bend_index)];
  }
  return nullptr;
}

// The text is tried as it stands first, and padding is added only if that fails. Text whose length
// is already a multiple of four gets nothing added, so the second decode at the end merely reports
// why it is bad.
base::Result<std::string> decodeBase64Flexible(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    return base::Fail("file_data_base64 is empty");
  }
  if (auto padded = base::Base64Decode(t)) {
    return padded;
  }
  std::string filled(t);
  // One left-over character carries only six bits, less than a byte, so no padding can complete
  // it: a length of 5 fails here, while 6 and 7 go on.
  if (filled.size() % 4 == 1) {
    return base::Fail("illegal base64 data: truncated input");
  }
  // A length of 6 gains two signs and a length of 7 gains one, which brings both to 8.
  while (filled.size() % 4 != 0) {
    filled += '=';
  }
  // Text that brought its own '=' and still failed is not repaired. Without this test "QQ=" would
  // be filled up to "QQ==" and pass as if it had been well formed. The search runs on t, since
  // filled may hold signs added just above.
  if (t.find('=') != std::string_view::npos) {
    return base::Fail("illegal base64 data: misplaced padding");
  }
  return base::Base64Decode(filled);
}

base::Result<std::string> overlayPlacementJSON(const TubeOverlayRequest& o) {
  // JSON has no notation for NaN or infinity, so such a number is refused here, before the object
  // is built.
  for (double v : {o.OffsetXMm, o.AngleADeg}) {
    if (!std::isfinite(v)) {
      return base::Fail(base::Errorf("json: unsupported value: {}", base::FormatFloat(v, 'g', -1)));
    }
  }
  // These four keys are written even when they hold zero or false; the two modes below appear only
  // when they are not blank.
  base::Json j = {{"offset_x_mm", o.OffsetXMm},
                  {"center_axial", o.CenterAxial},
                  {"angle_a_deg", o.AngleADeg},
                  {"swap_xy", o.SwapXY}};
  if (auto v = NonBlank(o.ScaleMode)) {
    j["scale_mode"] = *v;
  }
  if (auto v = NonBlank(o.ProcessMode)) {
    j["process_mode"] = *v;
  }
  return base::DumpJSON(j);
}

base::Result<SessionDetailResponse> GRPCEngineTransport::UpdateProfileDetailed(
    const VexoClient& c, const base::Ctx& ctx, const pb::UpdateProfileRequest* request) const {
  auto stubs = grpcw::Stubs(c, "UpdateProfileDetailed requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  // The request comes from the caller, so null is ruled out before the lambda below dereferences
  // it.
  if (request == nullptr || base::TrimSpace(request->session_id()).empty()) {
    return base::Fail("session_id is required");
  }
  std::string id(base::TrimSpace(request->session_id()));
  // The lambda calls through the stubs it is handed as s, not through the ones looked up above,
  // and only reads the request, so running it again would send the same message.
  auto reply = grpcw::SessionCall<pb::UpdateProfileResponse>(
      c, ctx, id, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::UpdateProfileResponse* out) {
        return s.Feature->UpdateProfile(gc, *request, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  return decodeSessionDetailBytes(reply->detail_json(), "UpdateProfile");
}

base::Result<SolidDetail> GRPCEngineTransport::UpdateProfile(const VexoClient& c, const base::Ctx& ctx,
                                                             const std::string& process_id, const std::string& solid_id,
                                                             const std::string& profile) const {
  // Tested ahead of the shared call so that a blank id is reported as process_id; the test in
  // UpdateProfileDetailed would name session_id, which callers of this method do not know.
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::UpdateProfileRequest req;
  req.set_session_id(*id);
  if (auto s = NonBlank(solid_id)) {
    req.set_solid_id(*s);
  }
  // Sent exactly as given, even when empty; unlike the solid id it is not tested for blanks.
  req.set_profile(profile);
  auto detail = UpdateProfileDetailed(c, ctx, &req);
  if (!detail) {
    return base::Fail(detail.error());
  }
  auto solid = findSolidInDetail(*detail, solid_id);
  if (!solid) {
    return base::Fail(solid.error());
  }
  // Returned as a copy, because the pointer leads into the local detail, which ends with this
  // method.
  return **solid;
}

namespace {

// The solid of a reply whose change the engine has already made. A reply
// that does not name the wanted solid or feature still answers, with the
// best solid it has, so that the caller keeps the change (and persists it).
SolidAndFeature SelectAfterChange(SessionDetailResponse& detail, std::string_view solid_id,
                                  std::string_view feature_id, std::string_view rpc) {
  // Callers must have tested HasSolids, since the fallback below takes the first solid without a
  // check.
  auto sel = findSolidAndFeatureInDetail(detail, solid_id, feature_id);
  if (sel) {
    return *sel;
  }
  // The mismatch is only logged. Failing here would report an error for an edit that has already
  // taken effect.
  base::Logf("engine {} reply: {}; answering without it", rpc, sel.error().message());
  auto solid = findSolidInDetail(detail, solid_id);
  // The first solid steps in only when the solid id itself matches nothing. With solids A and B,
  // asking for B and an unknown feature keeps B with a null feature, while asking for C gives A.
  SolidDetail* s = solid ? *solid : &detail.Solids->front();
  // The feature is looked up again in the solid finally chosen, because the first search may have
  // failed on the solid id alone: asking for C and f1, where A holds f1, gives A and f1.
  return SolidAndFeature{s, findFeatureInSolid(s, feature_id)};
}

// An absent list and an empty one count alike.
bool HasSolids(const SessionDetailResponse& d) { return d.Solids && !d.Solids->empty(); }

}  // namespace

base::Result<FeatureUpdateResponse> GRPCEngineTransport::UpdateFeature(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id, const std::string& feature_id,
    const std::map<std::string, base::Json>& patch) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::UpdateFeatureRequest req;
  req.set_session_id(*id);
  req.set_feature_id(feature_id);
  std::string solid_id;
  // Both spellings of the key are accepted. If it is missing or blank, solid_id stays empty, and
  // the solid is later found through the feature that was edited.
  if (auto s = grpcw::StringAt(patch, {"solid_id", "solidId"})) {
    if (auto t = NonBlank(*s)) {
      solid_id = *t;
      req.set_solid_id(solid_id);
    }
  }
  // The patch is sent whole, including any solid id already copied into its own field above.
  auto body = MarshalJSON(patch);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "marshal feature update patch: {}"));
  }
  req.set_patch_json(std::move(*body));
  auto reply = grpcw::SessionCall<pb::UpdateFeatureResponse>(
      c, ctx, *id, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::UpdateFeatureResponse* out) {
        return s.Feature->UpdateFeature(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  auto detail = decodeSessionDetailBytes(reply->detail_json(), "UpdateFeature");
  if (!detail) {
    return base::Fail(detail.error());
  }
  if (!HasSolids(*detail)) {
    return base::Fail("engine detail response contained no solids");
  }
  SolidAndFeature sel = SelectAfterChange(*detail, solid_id, feature_id, "UpdateFeature");
  FeatureUpdateResponse out;
  // The feature is copied and not moved, because it lies inside the Features list that is handed
  // over whole below and must still be intact there. If none was found, out.Feature keeps its
  // default and the edit still succeeds.
  if (sel.feature != nullptr) {
    out.Feature = *sel.feature;
  }
  out.SolidID = sel.solid->ID;
  out.Stock = std::move(sel.solid->Stock);
  out.Features = std::move(sel.solid->Features);
  out.CutPreview = std::move(sel.solid->CutPreview);
  // Settings and Units belong to the session and not to the solid, so they come from detail
  // itself. The batch and bend methods do not fill them.
  out.Settings = std::move(detail->Settings);
  out.Units = std::move(detail->Units);
  return out;
}

base::Result<BatchFeatureUpdateResponse> GRPCEngineTransport::BatchUpdateFeatures(
    const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
    const std::map<std::string, base::Json>& patch) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::BatchUpdateFeaturesRequest req;
  req.set_session_id(*id);
  std::string solid_id;
  if (auto s = grpcw::StringAt(patch, {"solid_id", "solidId"})) {
    if (auto t = NonBlank(*s)) {
      solid_id = *t;
      req.set_solid_id(solid_id);
    }
  }
  // The ids go out twice, as a field of their own and inside the patch JSON. The field is also
  // read back below when the reply names no updated feature.
  if (auto ids = grpcw::StringListAt(patch, {"feature_ids", "featureIds"})) {
    for (const auto& f : *ids) {
      req.add_feature_ids(f);
    }
  }
  auto body = MarshalJSON(patch);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "marshal batch feature update patch: {}"));
  }
  req.set_patch_json(std::move(*body));
  auto reply = grpcw::SessionCall<pb::BatchUpdateFeaturesResponse>(
      c, ctx, *id, *stubs,
      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::BatchUpdateFeaturesResponse* out) {
        return s.Feature->BatchUpdateFeatures(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  auto detail = decodeSessionDetailBytes(reply->detail_json(), "BatchUpdateFeatures");
  if (!detail) {
    return base::Fail(detail.error());
  }
  if (!HasSolids(*detail)) {
    return base::Fail("engine detail response contained no solids");
  }
  std::string anchor;
  // The anchor is a feature used only to find its solid when the caller named none. Ids the engine
  // reports as updated come before the requested ones: if f3 was requested and the reply lists f4
  // first, the solid holding f4 is returned. With no ids at all the anchor stays empty and the
  // first solid is taken.
  if (solid_id.empty()) {
    if (reply->updated_feature_ids_size() > 0) {
      anchor = reply->updated_feature_ids(0);
    } else if (req.feature_ids_size() > 0) {
      anchor = req.feature_ids(0);
    }
  }
  SolidAndFeature sel = SelectAfterChange(*detail, solid_id, anchor, "BatchUpdateFeatures");
  BatchFeatureUpdateResponse out;
  out.SolidID = sel.solid->ID;
  out.Stock = std::move(sel.solid->Stock);
  out.Features = std::move(sel.solid->Features);
  out.CutPreview = std::move(sel.solid->CutPreview);
  // When the reply lists no ids, UpdatedFeatureIDs stays absent instead of becoming an empty list.
  if (reply->updated_feature_ids_size() > 0) {
    out.UpdatedFeatureIDs.emplace(reply->updated_feature_ids().begin(), reply->updated_feature_ids().end());
  }
  return out;
}

RawEngineReply GRPCEngineTransport::ScalePart(const VexoClient& c, const base::Ctx& ctx, const std::string& process_id,
                                              const std::string& solid_id, bool apply_to_all,
                                              double scale_factor) const {
  RawEngineReply out;
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    // Failures travel inside the reply record, so each early return must set both the status and
    // the error: 500 for a missing backend, 400 for a blank id.
    out.StatusCode = 500;
    out.Err = stubs.error();
    return out;
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    out.StatusCode = 400;
    out.Err = id.error();
    return out;
  }
  pb::ScalePartRequest req;
  req.set_session_id(*id);
  // A solid id is passed on even when apply_to_all is set; no choice between the two is made here.
  if (auto s = NonBlank(solid_id)) {
    req.set_solid_id(*s);
  }
  req.set_scale_factor(scale_factor);
  req.set_apply_to_all(apply_to_all);
  auto reply = grpcw::SessionCall<pb::ScalePartResponse>(
      c, ctx, *id, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ScalePartResponse* out) {
        return s.Feature->ScalePart(gc, req, out);
      });
  if (!reply) {
    const APIError* api = base::As<APIError>(reply.error());
    // The status of an APIError is kept when it is positive, so 404 stays 404; an APIError with
    // status 0, or an error of another kind, becomes 500.
    out.StatusCode = api != nullptr && api->StatusCode > 0 ? api->StatusCode : 500;
    out.Err = reply.error();
    return out;
  }
  out.StatusCode = 200;
  // The detail is handed over as raw text, so malformed JSON would not be noticed here. Moving it
  // out of the reply avoids copying a whole session.
  out.Body = std::move(*reply->mutable_detail_json());
  return out;
}

base::Result<BendUpdateResponse> GRPCEngineTransport::UpdateBend(const VexoClient& c, const base::Ctx& ctx,
                                                                 const std::string& process_id, std::int64_t bend_index,
                                                                 const std::map<std::string, base::Json>& patch) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::UpdateBendRequest req;
  req.set_session_id(*id);
  req.set_bend_index(static_cast<std::int32_t>(bend_index));
  std::string solid_id;
  if (auto s = grpcw::StringAt(patch, {"solid_id", "solidId"})) {
    if (auto t = NonBlank(*s)) {
      solid_id = *t;
      req.set_solid_id(solid_id);
    }
  }
  // The patch itself is not sent for a bend. Only the solid id and the four values read here reach
  // the engine, so a new patch key needs its own lines. A value that is not found leaves its field
  // unset.
  if (auto v = extractInt32Ptr(patch, {"slot_count", "slotCount"})) {
    req.set_slot_count(*v);
  }
  if (auto v = extractFloat64Ptr(patch, {"bridge_width_mm", "bridgeWidthMm"})) {
    req.set_bridge_width_mm(*v);
  }
  if (auto v = extractFloat64Ptr(patch, {"inner_clearance_mm", "innerClearanceMm"})) {
    req.set_inner_clearance_mm(*v);
  }
  if (auto v = grpcw::BoolAt(patch, {"include_inner_clearance", "includeInnerClearance"})) {
    req.set_include_inner_clearance(*v);
  }
  auto reply = grpcw::SessionCall<pb::UpdateBendResponse>(
      c, ctx, *id, *stubs, [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::UpdateBendResponse* out) {
        return s.Feature->UpdateBend(gc, req, out);
      });
  if (!reply) {
    return base::Fail(reply.error());
  }
  auto detail = decodeSessionDetailBytes(reply->detail_json(), "UpdateBend");
  if (!detail) {
    return base::Fail(detail.error());
  }
  if (!HasSolids(*detail)) {
    return base::Fail("engine detail response contained no solids");
  }
  // The feature id is empty because a bend edit names none, so only the solid id can fail to
  // match.
  SolidDetail* solid = SelectAfterChange(*detail, solid_id, "", "UpdateBend").solid;
  BendUpdateResponse out;
  // This must come before Stock is moved, since b points into its BendSegments. If no bend
  // matches, out.Bend keeps its default and the rest of the solid is still returned.
  if (const BendSegmentInfo* b = findBendInSolid(solid, bend_index)) {
    out.Bend = *b;
  }
  out.SolidID = solid->ID;
  out.Stock = std::move(solid->Stock);
  out.Features = std::move(solid->Features);
  out.CutPreview = std::move(solid->CutPreview);
  return out;
}

namespace {

// The common ending of the four methods below, which return the session detail uncut. A failed
// call is passed on with its error unchanged and nothing is decoded; Resp must offer
// detail_json().
template <class Resp>
base::Result<SessionDetailResponse> DetailOf(base::Result<Resp> reply, std::string_view rpc) {
  if (!reply) {
    return base::Fail(reply.error());
  }
  return decodeSessionDetailBytes(reply->detail_json(), rpc);
}

}  // namespace

base::Result<SessionDetailResponse> GRPCEngineTransport::UpdateBendMode(const VexoClient& c, const base::Ctx& ctx,
                                                                        const std::string& process_id,
                                                                        const BendModeUpdateRequest& in) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::UpdateBendModeRequest req;
  req.set_session_id(*id);
  // Only values that are present are copied, so a setting the caller left out stays unset in the
  // request, while a flag given as false still reaches its setter.
  if (in.SolidID) {
    req.set_solid_id(*in.SolidID);
  }
  if (in.BendMode) {
    req.set_bend_mode(*in.BendMode);
  }
  if (in.DieID) {
    req.set_die_id(*in.DieID);
  }
  if (in.BenderDie) {
    *req.mutable_bender_die() = ToProto(*in.BenderDie);
  }
  if (in.MarkStartTangent) {
    req.set_mark_start_tangent(*in.MarkStartTangent);
  }
  if (in.MarkCenterEnd) {
    req.set_mark_center_end(*in.MarkCenterEnd);
  }
  if (in.MarkBendLabels) {
    req.set_mark_bend_labels(*in.MarkBendLabels);
  }
  if (in.ReverseSequence) {
    req.set_reverse_sequence(*in.ReverseSequence);
  }
  return DetailOf(grpcw::SessionCall<pb::UpdateBendModeResponse>(
                      c, ctx, *id, *stubs,
                      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::UpdateBendModeResponse* out) {
                        return s.Feature->UpdateBendMode(gc, req, out);
                      }),
                  "UpdateBendMode");
}

base::Result<SessionDetailResponse> GRPCEngineTransport::WrapSessionToTube(const VexoClient& c, const base::Ctx& ctx,
                                                                           const std::string& process_id,
                                                                           const NullableMap<base::Json>& wrap) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  // An absent map is sent as an empty one, so the request carries a JSON payload in either case.
  auto body = MarshalJSON(wrap.value_or(Patch{}));
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "marshal tube-wrap payload: {}"));
  }
  pb::WrapSessionToTubeRequest req;
  req.set_session_id(*id);
  req.set_wrap_request_json(std::move(*body));
  return DetailOf(grpcw::SessionCall<pb::WrapSessionToTubeResponse>(
                      c, ctx, *id, *stubs,
                      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::WrapSessionToTubeResponse* out) {
                        return s.Feature->WrapSessionToTube(gc, req, out);
                      }),
                  "WrapSessionToTube");
}

base::Result<SessionDetailResponse> GRPCEngineTransport::ApplyTubeOverlay(const VexoClient& c, const base::Ctx& ctx,
                                                                          const std::string& process_id,
                                                                          const TubeOverlayRequest& overlay) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  // The file and the placement are both prepared before the request is built, so bad base64 or a
  // number that is not finite fails without a call to the engine.
  auto file = decodeBase64Flexible(overlay.FileDataBase64);
  if (!file) {
    return base::Fail(base::Wrapf(file.error(), "decode tube overlay file_data_base64: {}"));
  }
  auto placement = overlayPlacementJSON(overlay);
  if (!placement) {
    return base::Fail(base::Wrapf(placement.error(), "marshal overlay_config_json: {}"));
  }
  pb::ApplyTubeOverlayRequest req;
  req.set_session_id(*id);
  if (auto s = NonBlank(overlay.SolidID)) {
    req.set_solid_id(*s);
  }
  // The field takes the decoded bytes, not the base64 text, and the buffer is moved because an
  // overlay file can be large.
  req.set_file_data(std::move(*file));
  req.set_filename(overlay.Filename);
  req.set_overlay_config_json(std::move(*placement));
  return DetailOf(grpcw::SessionCall<pb::ApplyTubeOverlayResponse>(
                      c, ctx, *id, *stubs,
                      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ApplyTubeOverlayResponse* out) {
                        return s.Feature->ApplyTubeOverlay(gc, req, out);
                      }),
                  "ApplyTubeOverlay");
}

base::Result<SessionDetailResponse> GRPCEngineTransport::ClearTubeOverlayByID(const VexoClient& c, const base::Ctx& ctx,
                                                                              const std::string& process_id,
                                                                              const std::string& solid_id,
                                                                              const std::string& overlay_id) const {
  auto stubs = grpcw::Stubs(c, kNoBackend);
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = RequiredFeatureID(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::ClearTubeOverlayRequest req;
  req.set_session_id(*id);
  if (auto s = NonBlank(solid_id)) {
    req.set_solid_id(*s);
  }
  // A blank overlay id leaves the field unset, so the request then names no particular overlay.
  if (auto s = NonBlank(overlay_id)) {
    req.set_overlay_id(*s);
  }
  return DetailOf(grpcw::SessionCall<pb::ClearTubeOverlayResponse>(
                      c, ctx, *id, *stubs,
                      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::ClearTubeOverlayResponse* out) {
                        return s.Feature->ClearTubeOverlay(gc, req, out);
                      }),
                  "ClearTubeOverlay");
}

}  // namespace spindrake::vexoapi
