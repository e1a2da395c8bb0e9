/*
 * Connects to the engine's gRPC services on loopback addresses only and answers health queries.
 * DialGRPCBackend is the way in: it reduces the address to a loopback IP and port, creates the
 * channels, and hands out a backend only after a health check reports SERVING. The channels are
 * not encrypted, which is why other hosts are refused. Calls take a shared pointer to a set of
 * stubs under mu_, so Close can drop the backend's own pointers while running calls keep theirs.
 */
#include "vexoapi/grpc_backend.h"

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpc/grpc.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text_space.h"
#include "base/url.h"
#include "vexoapi/grpc_call.h"

namespace spindrake::vexoapi {

namespace {

namespace pb = spindrake::v1;
using HealthStatus = grpc::health::v1::HealthCheckResponse;

constexpr auto kDefaultCallTimeout = std::chrono::seconds(5);

using base::EqualFoldASCII;

// The canonical text of a loopback IP literal, or nothing.
std::optional<std::string> CanonicalLoopbackIP(const std::string& host) {
  // Large enough for the text of either address family with its terminator.
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // IPv4 is tried first; text that is not IPv4 falls through to IPv6, and a name fails both, so
  // nothing is looked up.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      return std::nullopt;
    }
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
    return std::nullopt;
  }
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // An IPv4-mapped address is that IPv4 address.
    if (v6.s6_addr[12] != 127) {
      return std::nullopt;
    }
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
    return std::nullopt;
  }
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  // Other spellings are unified here: "0:0:0:0:0:0:0:1" becomes "::1".
  return std::string(buf);
}

bool ValidPort(std::string_view port) {
  // Five digits keep n at 99999 or less, so the sum below cannot overflow. "65536" passes this
  // test and fails the range at the end.
  if (port.empty() || port.size() > 5) {
    return false;
  }
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// A context bounded by 5 s unless the caller already set a deadline.
std::pair<base::Ctx, base::CancelFunc> WithDefaultDeadline(const base::Ctx& ctx) {
  if (ctx.Deadline()) {
    // The cancel function does nothing here, so callers can call it in either case without ending
    // a context they do not own.
    return {ctx, [] {}};
  }
  return base::Ctx::WithTimeout(ctx, kDefaultCallTimeout);
}

// The first `n` characters (code points) of UTF-8 text, all of it when shorter.
std::string FirstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls where the next character starts and never splits one: "aéb" with n = 2 stops at byte 3
    // and gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        return std::string(s.substr(0, i));
      }
      ++count;
    }
  }
  return std::string(s);
}

struct EngineInfoJSON {
  std::string commit;
  std::string short_commit;
  std::string build_date;
};

// JSON null, a missing field and a null field all leave empty text, while a value of the wrong
// type is an error. Unknown fields are ignored.
base::Result<EngineInfoJSON> DecodeEngineInfo(std::string_view raw) {
  auto j = base::ParseJSON(raw);
  if (!j) {
    return base::Fail(j.error());
  }
  EngineInfoJSON info;
  if (j->is_null()) {
    return info;
  }
  if (!j->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into an engine info object",
                                   j->is_array() ? "array" : j->is_string() ? "string" : j->is_boolean() ? "bool" : "number"));
  }
  // Pairs each key with the address of its field in info, so all three go through the same checks.
  for (auto [key, field] : {std::pair{"commit", &info.commit}, std::pair{"short_commit", &info.short_commit},
                            std::pair{"build_date", &info.build_date}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      return base::Fail(base::Errorf("json: cannot unmarshal {} into engine info field {} of type string",
                                     base::GoTypeName(*it), key));
    }
    *field = it->get<std::string>();
  }
  return info;
}

std::shared_ptr<const GRPCBackend::Stubs> NewStubs(const std::string& target) {
  // The distribution builds grpc's mutex library with its lock-order checks
  // on, which costs every lock of every call; they are a debugging aid.
  static std::once_flag quiet;
  // The mode applies to the whole process, so it is set once, before the first channel is made
  // here.
  std::call_once(quiet, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
  grpc::ChannelArguments args;
  // Without this, gRPC refuses to receive messages above its default of 4 MB.
  args.SetMaxReceiveMessageSize(kGRPCMaxMessageBytes);
  args.SetMaxSendMessageSize(kGRPCMaxMessageBytes);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kGRPCStreamWindowBytes);
  // Fixed windows, no dynamic resizing from bandwidth probes.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // A connection of our own, so that closing the backend really closes it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A literal address needs no name lookup: the sockaddr resolver takes it
  // as it is.
  const std::string uri = (target.starts_with('[') ? "ipv6:" : "ipv4:") + target;
  // Creating a channel does not connect yet. An engine that is not listening shows up only on the
  // first call.
  auto conn = grpc::CreateCustomChannel(uri, grpc::InsecureChannelCredentials(), args);
  if (!conn) {
    return nullptr;
  }
  // All the stubs in a set share one channel, so their calls run side by side on its connection.
  auto s = std::make_shared<GRPCBackend::Stubs>();
  s->Conn = conn;
  s->Engine = pb::EngineService::NewStub(conn);
  s->Session = pb::SessionService::NewStub(conn);
  s->Feature = pb::FeatureService::NewStub(conn);
  s->Pack = pb::PackService::NewStub(conn);
  s->SmartCAM = pb::SmartCamService::NewStub(conn);
  s->GCode = pb::GCodeService::NewStub(conn);
  s->Geometry = pb::GeometryService::NewStub(conn);
  s->Parametric = pb::ParametricService::NewStub(conn);
  s->Health = grpc::health::v1::Health::NewStub(conn);
  return s;
}

}  // namespace

base::Result<std::string> validateLoopbackGRPCAddr(std::string_view address) {
  std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) {
    return base::Fail("gRPC target address is empty");
  }
  std::string hostport(trimmed);
  if (trimmed.find("://") != std::string_view::npos) {
    auto u = base::ParseURL(trimmed);
    if (!u) {
      return base::Fail(base::Wrapf(u.error(), "invalid gRPC target address {}: {}", base::Quote(address)));
    }
    hostport = u->Host;
    if (hostport.empty()) {
      // dns:///127.0.0.1:8080 names its target in the path.
      hostport = u->Path;
      if (hostport.starts_with('/')) {
        hostport.erase(0, 1);
      }
    }
  }
  auto split = base::SplitHostPort(hostport);
  if (!split) {
    return base::Fail(
        base::Wrapf(split.error(), "gRPC target address {} must be host:port: {}", base::Quote(hostport)));
  }
  auto [host, port] = std::move(*split);
  if (!ValidPort(port)) {
    return base::Fail(base::Errorf("invalid gRPC target port {} in {}", base::Quote(port), base::Quote(address)));
  }
  // The name is replaced, not resolved, so the system's name lookup cannot lead the connection
  // elsewhere.
  if (EqualFoldASCII(host, "localhost")) {
    host = "127.0.0.1";
  }
  auto ip = CanonicalLoopbackIP(host);
  if (!ip) {
    return base::Fail(base::Errorf("refusing insecure gRPC dial to non-loopback host {}", base::Quote(host)));
  }
  // An IPv6 address gets its brackets back here, and NewStubs relies on the leading "[" to choose
  // the "ipv6:" scheme.
  return base::JoinHostPort(*ip, port);
}

GRPCBackend::GRPCBackend(std::string target, std::string token, std::shared_ptr<const Stubs> stubs)
    : target_(std::move(target)), token_(std::move(token)), stubs_(std::move(stubs)) {}

GRPCBackend::~GRPCBackend() = default;

// Returns null once the backend is closed, so every caller must test the result before use.
std::shared_ptr<const GRPCBackend::Stubs> GRPCBackend::stubs() const {
  std::lock_guard lock(mu_);
  if (!stubs_ || extra_.empty()) {
    return stubs_;
  }
  // Calls take the connections in turn.
  const std::size_t n = next_++ % (extra_.size() + 1);
  return n == 0 ? stubs_ : extra_[n - 1];
}

// The pointers are moved out under the lock and released after it, so tearing down channels does
// not block callers of stubs(). A second call finds nothing to release and succeeds too.
base::Status GRPCBackend::Close() {
  std::shared_ptr<const Stubs> old;
  std::vector<std::shared_ptr<const Stubs>> others;
  {
    std::lock_guard lock(mu_);
    old = std::move(stubs_);
    others.swap(extra_);
  }
  // A channel closes its connection once the last call holding it ends.
  old.reset();
  others.clear();
  return {};
}

base::Status GRPCBackend::CheckHealth(const base::Ctx& ctx, std::string_view service) const {
  // This copy keeps the channel alive until the method returns, even if Close runs meanwhile.
  auto s = stubs();
  if (!s || !s->Health) {
    return base::Fail("gRPC backend health client is not initialized");
  }
  auto [cctx, cancel] = WithDefaultDeadline(ctx);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(std::string(service));
  auto reply = grpcUnary<HealthStatus>(cctx, token_, [&](grpc::ClientContext* cc, HealthStatus* out) {
    return s->Health->Check(cc, req, out);
  });
  cancel();
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }
  // An engine that answers but is not serving counts as a failure, just like one that does not
  // answer.
  if (reply->status() != HealthStatus::SERVING) {
    return base::Fail(base::Errorf("spin-drake-engine health status is {} (expected SERVING)",
                                   HealthStatus::ServingStatus_Name(reply->status())));
  }
  return {};
}

base::Result<EngineHealth> GRPCBackend::GetEngineHealth(const base::Ctx& ctx) const {
  auto s = stubs();
  if (!s || !s->Engine) {
    return base::Fail("gRPC backend engine client is not initialized");
  }
  auto [cctx, cancel] = WithDefaultDeadline(ctx);
  pb::GetEngineInfoRequest req;
  auto reply = grpcUnary<pb::GetEngineInfoResponse>(
      cctx, token_,
      [&](grpc::ClientContext* cc, pb::GetEngineInfoResponse* out) { return s->Engine->GetEngineInfo(cc, req, out); });
  cancel();
  if (!reply) {
    return base::Fail(mapGRPCError(reply.error()));
  }
  EngineInfoJSON info;
  // Empty text means that no build details were sent and leaves the fields blank. Text that is
  // present must decode, or the whole query fails.
  if (!reply->info_json().empty()) {
    auto decoded = DecodeEngineInfo(reply->info_json());
    if (!decoded) {
      return base::Fail(base::Wrapf(decoded.error(), "decode spin-drake-engine info_json: {}"));
    }
    info = std::move(*decoded);
  }
  EngineHealth h;
  // Any failure has returned by now, so this only says that the engine answered.
  h.Status = "ok";
  h.Service = std::string(base::TrimSpace(reply->engine()));
  if (h.Service.empty()) {
    h.Service = "spin-drake-engine";
  }
  h.Version = std::string(base::TrimSpace(reply->version()));
  h.Commit = std::string(base::TrimSpace(info.commit));
  h.ShortCommit = std::string(base::TrimSpace(info.short_commit));
  // The short form is derived only when the engine sent none: "0123456789ab" gives "0123456".
  if (h.ShortCommit.empty() && !h.Commit.empty()) {
    h.ShortCommit = FirstChars(h.Commit, 7);
  }
  h.BuildDate = std::string(base::TrimSpace(info.build_date));
  return h;
}

void PrepareGRPC() {
  // Left set up for the life of the process, as a channel leaves it.
  grpc_init();
}

// Returns a backend that has passed its health check, or an error with nothing left open by the
// backend.
base::Result<std::unique_ptr<GRPCBackend>> DialGRPCBackend(const base::Ctx& ctx, std::string_view address,
                                                           std::string_view token) {
  auto target = validateLoopbackGRPCAddr(address);
  if (!target) {
    return base::Fail(target.error());
  }
  auto stubs = NewStubs(*target);
  if (!stubs) {
    return base::Fail(base::Errorf("dial spin-drake-engine gRPC {}: {}", *target, "could not create the channel"));
  }
  std::unique_ptr<GRPCBackend> backend(
      new GRPCBackend(*target, std::string(base::TrimSpace(token)), std::move(stubs)));
  // The others connect on their first call; one that cannot be made
  // leaves the calls to those there are.
  for (int i = 1; i < kEngineConnections; ++i) {
    if (auto more = NewStubs(*target)) {
      backend->extra_.push_back(std::move(more));
    }
  }
  // An empty service name asks about the server as a whole. The check uses one of the connections,
  // so it does not prove the others.
  if (auto st = backend->CheckHealth(ctx, ""); !st) {
    // A failure to close is only logged, so that the caller gets the health error, the reason the
    // dial failed.
    if (auto closed = backend->Close(); !closed) {
      base::Logf("vexoapi: close failed gRPC connection to {}: {}", *target, closed.error().message());
    }
    return base::Fail(base::Wrapf(st.error(), "spin-drake-engine health check at {} failed: {}", *target));
  }
  return backend;
}

}  // namespace spindrake::vexoapi
