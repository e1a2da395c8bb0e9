/*
 * Questions a running engine over plain HTTP: ProbeEngine checks what answers, PingEngine whether
 * it takes the token. Both send their request through BoundedGet, which limits the time and the
 * bytes kept and returns either a status with a body or a transport reason. An HTTP error status
 * is therefore an answer there, and the two callers sort statuses and reasons into the engine
 * error classes.
 */
#include "vexoapi/engine_probe.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "base/url.h"
#include "vexoapi/engine_url.h"

namespace spindrake::vexoapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultProbeTimeout = 500ms;
// A health answer beyond this size is cut and then has to parse as it stands; the body of a ping
// is not looked at.
constexpr size_t kHealthBodyLimit = 64 * 1024;
constexpr size_t kPingBodyLimit = 4096;
constexpr std::string_view kEngineServiceName = "vexo-cam-api";

struct GetResult {
  int status = 0;
  std::string body;
};

std::string TransportReason(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "connect timed out";
    case httplib::Error::Read:
      return "no answer (read failed)";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::Canceled:
      return "request canceled";
    default:
      return "request failed (" + httplib::to_string(err) + ")";
  }
}

// One GET whose body is cut at `maxBody` bytes. The error text is the
// transport failure alone (the "%v" of the callers' messages).
base::Result<GetResult> BoundedGet(const base::Ctx& parent, const EngineHTTPClient* client, const std::string& url,
                                   const httplib::Headers& headers, size_t maxBody) {
  auto fail = [&](std::string_view reason) { return base::Fail(base::Errorf("Get {}: {}", base::Quote(url), reason)); };
  auto parsed = base::ParseURL(url);
  if (!parsed) {
    return fail(parsed.error().message());
  }
  if (parsed->Scheme != "http") {
    return fail(fmt::format("unsupported protocol scheme {}", base::Quote(parsed->Scheme)));
  }
  if (parsed->Host.empty()) {
    return fail("no host in request URL");
  }
  int port = 80;
  if (std::string p = parsed->Port(); !p.empty()) {
    // The whole text must be a number: for "80x" parsing stops before the end, so it is refused,
    // as are 0 and 65536.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
      return fail(fmt::format("invalid port {}", base::Quote(p)));
    }
  }
  std::string target = parsed->Path.empty() ? "/" : parsed->Path;
  // ForceQuery keeps a bare "?" that has no query text after it.
  if (parsed->ForceQuery || !parsed->RawQuery.empty()) {
    target += "?" + parsed->RawQuery;
  }

  // No client means 500 ms, but a client whose Timeout is zero means no bound at all.
  std::chrono::nanoseconds timeout = client != nullptr ? client->Timeout : kDefaultProbeTimeout;
  base::Ctx ctx = parent;
  // Starts as a no-op so that the guard below can call it on each return path, with or without a
  // time-out.
  base::CancelFunc cancel = [] {};
  if (timeout > 0ns) {
    std::tie(ctx, cancel) = base::Ctx::WithTimeout(parent, timeout);
  }
  struct CancelOnExit {
    base::CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{cancel};

  // The parent is asked first, because its end also ends ctx: the caller's cancellation keeps its
  // own message, and only what remains is reported as our time-out.
  auto doneReason = [&]() -> std::optional<std::string> {
    if (auto perr = parent.Err()) {
      return perr->message();
    }
    if (ctx.Err()) {
      return fmt::format("time-out of {} exceeded", base::FormatDuration(timeout));
    }
    return std::nullopt;
  };
  // A context that has already ended is refused before any connection is made.
  if (auto why = doneReason()) {
    return fail(*why);
  }

  auto cli = std::make_shared<httplib::Client>(parsed->Hostname(), port);
  if (timeout > 0ns) {
    // httplib takes seconds and microseconds apart: 1.5 s becomes 1 and 500000. These limits apply
    // to single connect, read and write steps; the bound on the whole request comes from ctx.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
    cli->set_connection_timeout(secs.count(), usecs.count());
    cli->set_read_timeout(secs.count(), usecs.count());
    cli->set_write_timeout(secs.count(), usecs.count());
  }
  cli->set_keep_alive(false);
  cli->set_url_encode(false);  // the path is already escaped
  // The client is shared with the callback, which may still run while we return.
  base::CtxRegistration stopOnDone = ctx.OnDone([cli] { cli->stop(); });

  GetResult out;
  // Stopping the body early makes httplib report an error instead of a response, so the status is
  // noted when the headers arrive.
  bool haveStatus = false;
  bool capped = false;
  auto res = cli->Get(
      target, headers,
      [&](const httplib::Response& r) {
        out.status = r.status;
        haveStatus = true;
        return true;
      },
      [&](const char* data, size_t len) {
        // With a limit of 4096 and 4000 bytes held, a chunk of 200 adds 96 and stops the read. A
        // chunk that fits exactly stops it too, so room is above zero on each call and the
        // subtraction cannot wrap.
        size_t room = maxBody - out.body.size();
        if (len >= room) {
          out.body.append(data, room);
          capped = true;
          return false;  // enough read; the rest is not ours to wait for
        }
        out.body.append(data, len);
        return true;
      });
  if (res) {
    out.status = res->status;
    return out;
  }
  // Our own early stop shows up as a failed request, but it is a good answer. It must be
  // recognised before the reasons below are asked for.
  if (capped && haveStatus) {
    return out;
  }
  // A stop triggered by ctx reaches us as some transport error, so the context is asked first for
  // the real reason.
  if (auto why = doneReason()) {
    return fail(*why);
  }
  return fail(TransportReason(res.error()));
}

base::Error Classed(const base::ErrorClass& cls, std::string detail) {
  return base::Error::WithCause(fmt::format("{}{}", cls.text, detail), base::Error(cls));
}

}  // namespace

base::Result<EngineHealth> ProbeEngine(const base::Ctx& ctx, const EngineHTTPClient* client, std::string_view url) {
  const std::string base = NormalizeLoopbackURL(url);
  auto got = BoundedGet(ctx, client, base + "/health", {}, kHealthBodyLimit);
  if (!got) {
    return base::Fail(Classed(ErrEngineUnreachable, fmt::format(" at {}: {}", base, got.error().message())));
  }
  if (got->status != 200) {
    return base::Fail(
        Classed(ErrEngineServiceMismatch, fmt::format(" at {}: /health returned HTTP {}", base, got->status)));
  }
  auto json = base::ParseJSON(got->body);
  // Text that does not parse and fields of the wrong type both leave this empty and share one
  // error.
  std::optional<EngineHealth> health;
  if (json) {
    if (auto h = EngineHealthFromJSON(*json)) {
      health = std::move(*h);
    }
  }
  if (!health) {
    return base::Fail(
        Classed(ErrEngineServiceMismatch, fmt::format(" at {}: /health is not valid engine JSON", base)));
  }
  if (health->Service != kEngineServiceName) {
    return base::Fail(Classed(ErrEngineServiceMismatch,
                              fmt::format(" at {}: service={}, expected {}", base, base::Quote(health->Service),
                                          base::Quote(kEngineServiceName))));
  }
  return *health;
}

base::Status PingEngine(const base::Ctx& ctx, const EngineHTTPClient* client, std::string_view url,
                        std::string_view token) {
  const std::string base = NormalizeLoopbackURL(url);
  // Tested here because an empty base would otherwise give the request URL "/v1/ping", which has
  // no host.
  if (base.empty()) {
    return base::Fail(Classed(ErrEngineUnreachable, ": empty apiURL"));
  }
  httplib::Headers headers;
  if (std::string_view t = base::TrimSpace(token); !t.empty()) {
    // Plain HTTP carries the token in the clear: only to this machine.
    auto parsed = base::ParseURL(base);
    // A URL that cannot be parsed is refused like a foreign host, with an empty host name in the
    // message. Without a token this test is skipped and any host may be pinged.
    if (!parsed || !IsLoopbackHost(parsed->Hostname())) {
      std::string host = parsed ? parsed->Hostname() : std::string();
      return base::Fail(Classed(
          ErrEngineUnreachable,
          fmt::format(" at {}: refusing to send the engine token to non-loopback host {}", base, base::Quote(host))));
    }
    headers.emplace("Authorization", "Bearer " + std::string(t));
  }
  auto got = BoundedGet(ctx, client, base + "/v1/ping", headers, kPingBodyLimit);
  if (!got) {
    return base::Fail(Classed(ErrEngineUnreachable, fmt::format(" at {}: {}", base, got.error().message())));
  }
  // Only these two statuses speak about the token; other failures mean that the service is not the
  // expected one.
  if (got->status == 401 || got->status == 403) {
    return base::Fail(Classed(ErrEngineAuthRejected, fmt::format(" at {}: HTTP {}", base, got->status)));
  }
  if (got->status != 200) {
    return base::Fail(
        Classed(ErrEngineServiceMismatch, fmt::format(" at {}: /v1/ping returned HTTP {}", base, got->status)));
  }
  return {};
}

}  // namespace spindrake::vexoapi
