// The nesting pack over gRPC (PackService): the engine's pack JSON as it
// came, and the same decoded into PackResponse. Remnant outlines travel as
// their own patch messages, never inside the update JSON.

#include <limits>

#include <fmt/format.h>

#include "vexoapi/client.h"
#include "vexoapi/detail_cache.h"
#include "vexoapi/grpc_engine_transport.h"
#include "vexoapi/grpc_pack.h"
#include "vexoapi/grpc_wrappers.h"
#include "vexoapi/records_pack.h"

namespace spindrake::vexoapi {

namespace pb = spindrake::v1;

namespace {

// Fails for a blank id before any call is made. Callers go on with the returned value, not with
// the process_id they were given.
base::Result<std::string> PackSession(const std::string& process_id) {
  if (auto id = grpcw::NonBlank(process_id)) {
    return *id;
  }
  return base::Fail("process_id is required");
}

// A negative index asks for the engine's active stick.
template <class Req>
base::Status SetStick(Req& req, std::int64_t stick_index) {
  if (stick_index < 0) {
    return {};
  }
  // The check comes before the narrowing cast: 2147483648 does not fit in 32 bits and would turn
  // into a negative index.
  if (stick_index > std::numeric_limits<std::int32_t>::max()) {
    return base::Fail(fmt::format("stick_index {} is out of range", stick_index));
  }
  req.set_stick_index(static_cast<std::int32_t>(stick_index));
  return {};
}

// Takes the outcome of PackCall directly, so a failed call passes through unchanged and only a
// successful one is tested for content. The rpc name serves the error text alone.
base::Result<std::string> PackBytes(base::Result<std::string> pack_json, std::string_view rpc) {
  if (!pack_json) {
    return base::Fail(pack_json.error());
  }
  // t is a view into pack_json, so the text is copied into a new string on return. A reply of
  // nothing but whitespace counts as empty.
  std::string_view t = base::TrimSpace(*pack_json);
  if (t.empty()) {
    return base::Fail(fmt::format("{} returned empty pack_json payload", rpc));
  }
  return std::string(t);
}

// Keeps the order of the points and adds no closing point. An empty list gives a polygon without
// points, which buildUpdatePackRequest relies on to send an empty outline.
pb::Polygon2D PolygonOf(const std::vector<RemnantPointDTO>& pts) {
  pb::Polygon2D poly;
  for (const RemnantPointDTO& p : pts) {
    pb::Point2D* q = poly.add_points();
    q->set_x(p.X);
    q->set_y(p.Y);
  }
  return poly;
}

// The common path of the four pack calls: it works for any response type with a pack_json field
// and returns that text alone. The id is passed beside the request because SessionCall takes it as
// an argument of its own.
template <class Resp, class F>
base::Result<std::string> PackCall(const VexoClient& c, const base::Ctx& ctx, const std::string& id,
                                   const std::shared_ptr<const GRPCBackend::Stubs>& stubs, F&& invoke) {
  auto reply = grpcw::SessionCall<Resp>(c, ctx, id, stubs, std::forward<F>(invoke));
  if (!reply) {
    return base::Fail(reply.error());
  }
  // Takes the text out through the mutable accessor to move it and spare a copy of the pack; the
  // reply is not used again.
  return std::move(*reply->mutable_pack_json());
}

}  // namespace

// The update is taken by value because its outlines are cleared below, which must not show in the
// caller's object.
base::Result<pb::UpdatePackRequest> buildUpdatePackRequest(const std::string& session_id, std::int64_t stick_index,
                                                           PackUpdateRequest update) {
  pb::UpdatePackRequest req;
  req.set_session_id(session_id);
  if (auto s = SetStick(req, stick_index); !s) {
    return base::Fail(s.error());
  }
  // An unset boundary adds no patch at all, while a boundary set to an empty list still adds one,
  // with no points. The two must stay distinct, so test whether the field is set, not whether it
  // holds points.
  if (update.SheetBoundary) {
    *req.mutable_sheet_boundary_patch() = PolygonOf(*update.SheetBoundary);
  }
  if (update.SheetVoids) {
    // Asking for the mutable list marks the patch as present even if the loop adds nothing. That
    // is how an empty set of voids differs from voids that were not mentioned.
    pb::Polygon2DList* list = req.mutable_sheet_voids_patch();
    for (const auto& outline : *update.SheetVoids) {
      *list->add_polygons() = PolygonOf(outline);
    }
  }
  // The outlines are dropped only after they were copied into the patches and before the rest is
  // marshalled. Resetting earlier would lose them; resetting later would put them into the JSON as
  // well.
  update.SheetBoundary.reset();
  update.SheetVoids.reset();
  auto body = MarshalJSON(update);
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "marshal pack update JSON: {}"));
  }
  req.set_pack_update_json(std::move(*body));
  return req;
}

// Turns pack text into the typed record. The name only labels the errors, so a failure tells which
// call it came from; blank text is reported as an empty payload and not as a JSON error.
base::Result<PackResponse> decodePackResponseBytes(std::string_view bytes, std::string_view name) {
  std::string_view t = base::TrimSpace(bytes);
  if (t.empty()) {
    return base::Fail(fmt::format("{} returned empty pack_json payload", name));
  }
  PackResponse out;
  if (auto s = UnmarshalJSON(t, out); !s) {
    return base::Fail(base::Wrapf(s.error(), "decode {} pack JSON: {}", name));
  }
  return out;
}

// Sets the pattern for the other JSON calls: find the stubs, check the session id, fill the
// request, then call through PackCall and PackBytes. A wrong id or stick index thus fails before
// anything reaches the engine.
base::Result<std::string> GRPCEngineTransport::GetPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id,
                                                           std::int64_t stick_index) const {
  auto stubs = grpcw::Stubs(c, "GetPackJSON requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = PackSession(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::GetPackRequest req;
  req.set_session_id(*id);
  if (auto s = SetStick(req, stick_index); !s) {
    return base::Fail(s.error());
  }
  return PackBytes(
      PackCall<pb::GetPackResponse>(c, ctx, *id, *stubs,
                                    [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc,
                                        pb::GetPackResponse* out) { return s.Pack->GetPack(gc, req, out); }),
      "GetPack");
}

base::Result<std::string> GRPCEngineTransport::UpdatePackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                              const std::string& process_id, std::int64_t stick_index,
                                                              const PackUpdateRequest& update) const {
  auto stubs = grpcw::Stubs(c, "UpdatePackJSON requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = PackSession(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  // Passing the const update makes the copy that buildUpdatePackRequest strips of its outlines. An
  // index out of range or an update that cannot be marshalled ends the method here.
  auto req = buildUpdatePackRequest(*id, stick_index, update);
  if (!req) {
    return base::Fail(req.error());
  }
  return PackBytes(
      PackCall<pb::UpdatePackResponse>(c, ctx, *id, *stubs,
                                       [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc,
                                           pb::UpdatePackResponse* out) { return s.Pack->UpdatePack(gc, *req, out); }),
      "UpdatePack");
}

base::Result<std::string> GRPCEngineTransport::SelectMatchingPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                                      const std::string& process_id,
                                                                      const std::string& solid_id,
                                                                      std::int64_t stick_index) const {
  auto stubs = grpcw::Stubs(c, "SelectMatchingPackJSON requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = PackSession(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::SelectMatchingPackRequest req;
  req.set_session_id(*id);
  if (auto s = SetStick(req, stick_index); !s) {
    return base::Fail(s.error());
  }
  // A blank solid_id is no error, unlike a blank process_id: the field is left unset and the call
  // goes ahead.
  if (auto s = grpcw::NonBlank(solid_id)) {
    req.set_solid_id(*s);
  }
  return PackBytes(PackCall<pb::SelectMatchingPackResponse>(
                       c, ctx, *id, *stubs,
                       [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc, pb::SelectMatchingPackResponse* out) {
                         return s.Pack->SelectMatchingPack(gc, req, out);
                       }),
                   "SelectMatchingPack");
}

// Needs only the session id, so there is no stick index to range-check. The reply must still carry
// a pack; an empty one is an error here too.
base::Result<std::string> GRPCEngineTransport::ClearPackJSON(const VexoClient& c, const base::Ctx& ctx,
                                                             const std::string& process_id) const {
  auto stubs = grpcw::Stubs(c, "ClearPackJSON requires a gRPC-backed VexoClient");
  if (!stubs) {
    return base::Fail(stubs.error());
  }
  auto id = PackSession(process_id);
  if (!id) {
    return base::Fail(id.error());
  }
  pb::ClearPackRequest req;
  req.set_session_id(*id);
  return PackBytes(
      PackCall<pb::ClearPackResponse>(c, ctx, *id, *stubs,
                                      [&](const GRPCBackend::Stubs& s, grpc::ClientContext* gc,
                                          pb::ClearPackResponse* out) { return s.Pack->ClearPack(gc, req, out); }),
      "ClearPack");
}

namespace {

// Joins a JSON call to its decoding, so that the typed methods below stay one line each. A failed
// call keeps its own error and is not decoded.
base::Result<PackResponse> Typed(base::Result<std::string> bytes, std::string_view name) {
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  return decodePackResponseBytes(*bytes, name);
}

}  // namespace

base::Result<PackResponse> GRPCEngineTransport::GetPack(const VexoClient& c, const base::Ctx& ctx,
                                                        const std::string& process_id, std::int64_t stick_index) const {
  return Typed(GetPackJSON(c, ctx, process_id, stick_index), "GetPack");
}

// Calls GetPackJSON every time; the cache comes into play only for the decoding. The result is a
// shared pointer to a const record, so holders can read it together but not change it through that
// pointer.
base::Result<SharedPack> GRPCEngineTransport::GetSharedPack(const VexoClient& c, const base::Ctx& ctx,
                                                            const std::string& process_id,
                                                            std::int64_t stick_index) const {
  auto bytes = GetPackJSON(c, ctx, process_id, stick_index);
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  // Both branches use this one decoder, so a pack is read and its errors are worded alike with and
  // without a cache.
  auto decode = [](std::string_view b) { return decodePackResponseBytes(b, "GetPack"); };
  // Without a cache each call decodes afresh and returns a record of its own.
  if (!c.detailCache) {
    auto pack = decode(*bytes);
    if (!pack) {
      return base::Fail(pack.error());
    }
    return std::make_shared<const PackResponse>(std::move(*pack));
  }
  // The stick index is part of the key, so stick 2 is kept as "grpc:pack:2" apart from the other
  // sticks of the same process. A negative index keeps its own number, as in "grpc:pack:-1". The
  // bytes are moved, as this is their last use.
  return c.detailCache->DecodeAs<PackResponse>(process_id, fmt::format("grpc:pack:{}", stick_index),
                                               std::move(*bytes), decode);
}

base::Result<PackResponse> GRPCEngineTransport::UpdatePack(const VexoClient& c, const base::Ctx& ctx,
                                                           const std::string& process_id, std::int64_t stick_index,
                                                           const PackUpdateRequest& update) const {
  return Typed(UpdatePackJSON(c, ctx, process_id, stick_index, update), "UpdatePack");
}

base::Result<PackResponse> GRPCEngineTransport::SelectMatchingPack(const VexoClient& c, const base::Ctx& ctx,
                                                                   const std::string& process_id,
                                                                   const std::string& solid_id,
                                                                   std::int64_t stick_index) const {
  return Typed(SelectMatchingPackJSON(c, ctx, process_id, solid_id, stick_index), "SelectMatchingPack");
}

// The engine's ClearPack clears the session's whole pack: no stick index.
base::Result<PackResponse> GRPCEngineTransport::ClearPack(const VexoClient& c, const base::Ctx& ctx,
                                                          const std::string& process_id,
                                                          std::int64_t /*stick_index*/) const {
  return Typed(ClearPackJSON(c, ctx, process_id), "ClearPack");
}

}  // namespace spindrake::vexoapi
