#pragma once

// Private to the feature, G-code, geometry and pack wrappers: the call
// frame they share (stubs of an attached backend, a call about a session
// that is re-hydrated and repeated once, a direct call) and the small
// readers of string-keyed JSON patches.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text_space.h"
#include "vexoapi/client.h"
#include "vexoapi/grpc_call.h"
#include "vexoapi/grpc_engine_transport.h"

namespace spindrake::vexoapi::grpcw {

using Patch = std::map<std::string, base::Json>;

inline base::Result<std::shared_ptr<const GRPCBackend::Stubs>> Stubs(const VexoClient& c,
                                                                    std::string_view missing) {
  if (c.GRPCBackend() == nullptr) {
    return base::Fail(std::string(missing));
  }
  auto stubs = c.GRPCBackend()->stubs();
  if (!stubs) {
    return base::Fail("gRPC backend is closed");
  }
  return stubs;
}

// A call about session `id`: re-hydrated and repeated once when evicted.
template <class Resp, class F>
base::Result<Resp> SessionCall(const VexoClient& c, const base::Ctx& ctx, const std::string& id,
                               const std::shared_ptr<const GRPCBackend::Stubs>& stubs, F&& invoke) {
  const std::string& token = c.GRPCBackend()->AuthToken();
  return callWithHydrateRetry(ctx, &c, id, [&](const base::Ctx& cc) {
    return grpcUnary<Resp>(cc, token, c.CallTimeout(), [&](grpc::ClientContext* gc, Resp* out) { return invoke(*stubs, gc, out); });
  });
}

// A call about no session: made once, its failure mapped.
template <class Resp, class F>
base::Result<Resp> DirectCall(const VexoClient& c, const base::Ctx& ctx,
                              const std::shared_ptr<const GRPCBackend::Stubs>& stubs, F&& invoke) {
  auto r = grpcUnary<Resp>(ctx, c.GRPCBackend()->AuthToken(), c.CallTimeout(),
                           [&](grpc::ClientContext* gc, Resp* out) { return invoke(*stubs, gc, out); });
  if (!r) {
    return base::Fail(mapGRPCError(r.error()));
  }
  return r;
}

// Trimmed text, or nothing when blank.
inline std::optional<std::string> NonBlank(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// The first key present with a non-null value decides; nullptr when none.
inline const base::Json* FirstGiven(const Patch& p, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = p.find(std::string(k));
    if (it != p.end() && !it->second.is_null()) {
      return &it->second;
    }
  }
  return nullptr;
}

inline std::optional<std::string> StringAt(const Patch& p, std::initializer_list<std::string_view> keys) {
  const base::Json* v = FirstGiven(p, keys);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

inline std::optional<bool> BoolAt(const Patch& p, std::initializer_list<std::string_view> keys) {
  const base::Json* v = FirstGiven(p, keys);
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

// The text members of the first given list, trimmed, blanks dropped.
inline std::optional<std::vector<std::string>> StringListAt(const Patch& p,
                                                            std::initializer_list<std::string_view> keys) {
  const base::Json* v = FirstGiven(p, keys);
  if (v == nullptr || !v->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const base::Json& m : *v) {
    if (!m.is_string()) {
      continue;
    }
    if (auto t = NonBlank(m.get_ref<const std::string&>())) {
      out.push_back(std::move(*t));
    }
  }
  return out;
}

}  // namespace spindrake::vexoapi::grpcw
