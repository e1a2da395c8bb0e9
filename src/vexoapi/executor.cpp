/*
 * Sends engine requests over pooled kept-alive connections and, when the engine answers that a
 * session is not cached, has that session reloaded and sends the request once more.
 * doWithAutoHydrate drives this: it takes the session id from the escaped path, calls
 * HTTPTransport::Do, and on a matching 410 goes through HydrateOnce and HydrateGroup before the
 * replay. Hydrator and replay contexts carry the skip flag, so hydration does not nest. The pool
 * and the group each have a mutex, and neither is held while a request is sent or a hydrator runs.
 */
#include "vexoapi/executor.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "vexoapi/api_error.h"
#include "vexoapi/engine_budget.h"
#include "vexoapi/client.h"
#include "vexoapi/http_stop.h"

namespace spindrake::vexoapi {

namespace {

// Blanks as the engine's ids and tokens are trimmed of (ASCII white space).
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// tolower is undefined for negative values, which a plain char above 127 may have, so the
// character goes through unsigned char.
char LowerSchemeChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

struct ParsedURL {
  std::string scheme_host_port;  // "http://127.0.0.1:4000"
  std::string path_and_query;    // "/v1/x?y=1", never empty
  std::string escaped_path;      // "/v1/x"
};

base::Result<ParsedURL> ParseURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return base::Fail(base::Errorf("parse {}: missing protocol scheme", base::Quote(url)));
  }
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), LowerSchemeChar);
  if (scheme != "http" && scheme != "https") {
    return base::Fail(base::Errorf("unsupported protocol scheme {}", base::Quote(scheme)));
  }
  std::string_view rest = url.substr(sep + 3);
  // Any of the three characters ends the authority, so a query that follows the host directly is
  // not read as part of it.
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  if (authority.empty()) {
    return base::Fail(base::Errorf("parse {}: no host in request URL", base::Quote(url)));
  }
  ParsedURL p;
  p.scheme_host_port = scheme + "://" + std::string(authority);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The fragment is cut before the query is looked for, so a "?" inside a fragment does not start
  // one. Fragments are not sent to a server.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
    tail = tail.substr(0, hash);
  }
  size_t q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  p.escaped_path = path.empty() ? "/" : std::string(path);
  p.path_and_query = p.escaped_path;
  if (q != std::string_view::npos) {
    p.path_and_query += std::string(tail.substr(q));
  }
  return p;
}

// The operation word of a transport error, as "Get", "Post".
std::string OpWord(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += i == 0 ? method[i] : LowerSchemeChar(method[i]);
  }
  return op;
}

// Codes without words of their own share the default text, so every failure has a message.
std::string DescribeHTTPLibError(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "connection failed";
    case httplib::Error::BindIPAddress:
      return "could not bind local address";
    case httplib::Error::Read:
      return "read failed";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::ExceedRedirectCount:
      return "too many redirects";
    case httplib::Error::Canceled:
      return "request canceled";
    case httplib::Error::SSLConnection:
      return "TLS connection failed";
    case httplib::Error::SSLLoadingCerts:
      return "TLS certificates could not be loaded";
    case httplib::Error::SSLServerVerification:
      return "TLS server verification failed";
    case httplib::Error::UnsupportedMultipartBoundaryChars:
      return "unsupported multipart boundary";
    case httplib::Error::Compression:
      return "decompression failed";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    default:
      return "unknown transport error";
  }
}

}  // namespace

// Both sides are lowered character by character, so names that differ only in case are equivalent
// keys and map lookups treat them as one.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerSchemeChar(x) < LowerSchemeChar(y); });
}

// The old entries go first, so the new spelling of the name is the one kept. The name must not
// view a key stored in this map, because Del frees that key before it is copied.
void HTTPHeaders::Set(std::string_view name, std::string value) {
  Del(name);
  map_.emplace(std::string(name), std::move(value));
}

void HTTPHeaders::Add(std::string_view name, std::string value) { map_.emplace(std::string(name), std::move(value)); }

void HTTPHeaders::Del(std::string_view name) {
  auto [first, last] = map_.equal_range(name);
  map_.erase(first, last);
}

std::string HTTPHeaders::Get(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? std::string() : it->second;
}

bool HTTPHeaders::Has(std::string_view name) const { return map_.find(name) != map_.end(); }

// A URL that does not parse gives empty text, which ExtractSessionIDFromURLPath takes as no
// session.
std::string HTTPRequest::EscapedPath() const {
  auto p = ParseURL(url);
  return p ? p->escaped_path : std::string();
}

base::Result<HTTPRequest> NewRequest(const base::Ctx& ctx, std::string method, std::string url,
                                     std::optional<std::string> body) {
  // The parse is only a check: the request keeps the URL text as given, and Do splits it again
  // when sending.
  if (auto p = ParseURL(url); !p) {
    return base::Fail(p.error());
  }
  HTTPRequest req;
  req.method = method.empty() ? "GET" : std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

base::Result<std::string> HTTPResponse::ReadBody() const {
  if (body_error) {
    return base::Fail(*body_error);
  }
  return body;
}

// Idle kept-alive clients by host, the most recently used last. A client
// idle for longer than a server may keep a quiet connection open is not
// lent again.
class HTTPTransport::Pool {
 public:
  static constexpr std::size_t kMaxIdlePerHost = 8;
  static constexpr std::chrono::milliseconds kMaxIdle{800};

  struct Lent {
    std::unique_ptr<httplib::Client> client;
    bool reused = false;
  };

  Lent take(const std::string& host) {
    {
      // The lock covers only the list. It is released before a new client is built below, so that
      // work does not hold up other callers.
      std::lock_guard lock(mu_);
      auto it = idle_.find(host);
      if (it != idle_.end()) {
        auto& list = it->second;
        const auto now = std::chrono::steady_clock::now();
        // Entries are pushed in order of time, so the back one is the freshest. If it is too old,
        // all those before it are too, and the loop empties the list, destroying them. With
        // clients idle for 900 and 300 ms, the one at 300 ms is lent and the other stays.
        while (!list.empty()) {
          Idle last = std::move(list.back());
          list.pop_back();
          if (now - last.since <= kMaxIdle) {
            return Lent{std::move(last.client), true};
          }
        }
      }
    }
    return Lent{fresh(host), false};
  }

  // Builds a client without looking at the pool. Do also uses it for its second attempt, which
  // needs a connection that cannot have gone stale while idle.
  static std::unique_ptr<httplib::Client> fresh(const std::string& host) {
    auto cli = std::make_unique<httplib::Client>(host);
    cli->set_url_encode(false);  // paths arrive escaped already
    cli->set_keep_alive(true);
    // A redirect comes back to the caller as an ordinary response instead of being followed to
    // another address.
    cli->set_follow_location(false);
    // A request's head and body are written apart; on a kept-alive
    // connection the body must not wait for an acknowledgement.
    cli->set_tcp_nodelay(true);
    return cli;
  }

  void giveBack(const std::string& host, std::unique_ptr<httplib::Client> cli) {
    std::lock_guard lock(mu_);
    auto& list = idle_[host];
    // A full list loses its front entry, the one idle longest, so a host has at most eight idle
    // clients after the push.
    if (list.size() >= kMaxIdlePerHost) {
      list.erase(list.begin());
    }
    list.push_back(Idle{std::move(cli), std::chrono::steady_clock::now()});
  }

  std::size_t idleCount() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [host, list] : idle_) {
      n += list.size();
    }
    return n;
  }

 private:
  // The time is when the client was given back, on the steady clock, so a change of the wall clock
  // cannot make it look younger or older.
  struct Idle {
    std::unique_ptr<httplib::Client> client;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by mu_
};

HTTPTransport::HTTPTransport(std::chrono::milliseconds timeout) : timeout_(timeout), pool_(std::make_unique<Pool>()) {}

// Defined here because Pool is an incomplete type in the header, and unique_ptr needs the full
// type to destroy it.
HTTPTransport::~HTTPTransport() = default;

std::size_t HTTPTransport::IdleConnectionsForTest() const { return pool_->idleCount(); }

// Checks the context, borrows a client, sends, retries once in a narrow case, returns the client,
// and only then sorts out what a failure means. The order matters, since the sorting reads the
// state of both contexts.
base::Result<HTTPResponse> HTTPTransport::Do(const HTTPRequest& req) const {
  auto url = ParseURL(req.url);
  if (!url) {
    return base::Fail(url.error());
  }
  const std::string op = OpWord(req.method);
  auto fail = [&](const base::Error& cause, std::string_view suffix = {}) {
    return base::Error::WithCause(fmt::format("{} {}: {}{}", op, base::Quote(req.url), cause.message(), suffix), cause);
  };
  // A context that has already ended fails here, before a connection is taken from the pool.
  // EngineBudgetSpent may supply an error that replaces the general one.
  if (auto err = req.ctx.Err()) {
    const base::Error failed = fail(*err);
    auto spent = EngineBudgetSpent(req.ctx, failed.message());
    return base::Fail(spent ? std::move(*spent) : failed);
  }

  // Our own bound on the whole call; cpp-httplib only bounds single reads.
  auto [ctx, cancel] = base::Ctx::WithTimeout(req.ctx, timeout_);
  auto remaining = std::chrono::milliseconds(timeout_);
  if (auto dl = ctx.Deadline()) {
    // A deadline that passes between these lines would give zero or a negative time, so the
    // library limits are built from at least 1 ms.
    remaining = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now()));
  }

  Pool::Lent lent = pool_->take(url->scheme_host_port);
  // The client is dropped here, not given back, so an unusable one never enters the pool.
  if (!lent.client->is_valid()) {
    cancel();
    return base::Fail(fail(base::Error("invalid engine address")));
  }
  // The library's own per-operation limits are only a safety net behind our
  // deadline (they also cover a stop that lands before the socket exists).
  const auto net = remaining + std::chrono::milliseconds(500);
  // A lambda, because a replacement client in the retry needs the same limits. With 60 s
  // remaining, each limit is 60.5 s, so our deadline comes first.
  auto bound = [net](httplib::Client& cli) {
    cli.set_connection_timeout(net);
    cli.set_read_timeout(net);
    cli.set_write_timeout(net);
  };
  bound(*lent.client);

  httplib::Request hreq;
  hreq.method = req.method;
  hreq.path = url->path_and_query;
  // Entries may repeat a name, and emplace keeps each of them.
  for (const auto& [k, v] : req.headers.entries()) {
    hreq.headers.emplace(k, v);
  }
  if (req.body) {
    hreq.body = *req.body;
  }
  bool got_headers = false;
  // The library calls this once the status line and headers are in, before the body. The flag
  // later separates a call that got no answer from one whose body was cut short.
  hreq.response_handler = [&got_headers](const httplib::Response&) {
    got_headers = true;
    return true;
  };
  // Returning false makes the library give up the transfer, so a long body stops soon after the
  // context ends.
  hreq.progress = [&ctx](uint64_t, uint64_t) { return !ctx.Done(); };

  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  bool ok = false;
  // The results are reset on entry so that a second attempt does not inherit anything from the
  // first. The stop guard lives for one send only and is gone before the client is pooled or
  // replaced.
  auto send = [&](httplib::Client& cli) {
    hres = httplib::Response();
    herr = httplib::Error::Success;
    got_headers = false;
    StopClientOnDone stop(ctx, cli);
    ok = cli.send(hreq, hres, herr);
  };
  send(*lent.client);
  // A kept-alive connection the server closed as the request went out: a
  // request that cannot have changed anything is sent once more on a new one.
  const bool idempotent = req.method == "GET" || req.method == "HEAD";
  // Each condition narrows the retry to a stale connection: a new client cannot have gone stale,
  // received headers mean the server was answering, and an ended context leaves no time. As this
  // is no loop, there is at most one more attempt.
  if (!ok && lent.reused && idempotent && !got_headers && !ctx.Done() &&
      (herr == httplib::Error::Read || herr == httplib::Error::Write)) {
    // The new client bypasses the pool, where another idle connection to the same host could be
    // just as stale. The assignment destroys the failed one.
    lent = Pool::Lent{Pool::fresh(url->scheme_host_port), false};
    bound(*lent.client);
    send(*lent.client);
  }
  // Only a connection whose call ended cleanly is lent again; a stopped one
  // has had its socket shut.
  if (ok && !ctx.Done()) {
    pool_->giveBack(url->scheme_host_port, std::move(lent.client));
  }

  std::optional<base::Error> failure;
  if (!ok) {
    // The contexts are tested before the library's code, because a socket shut by a stop would
    // otherwise be reported as a plain read or write failure. The caller's context comes first, so
    // its own cancellation or deadline is not reported as our timeout.
    if (auto err = req.ctx.Err()) {
      failure = fail(*err);
      if (auto spent = EngineBudgetSpent(req.ctx, failure->message())) {
        failure = std::move(*spent);
      }
    } else if (ctx.Done() || (ctx.Deadline() && base::Clock::now() >= *ctx.Deadline())) {
      // The caller's own deadline would have ended req.ctx first: ours fired.
      failure = EngineTimeoutError(
          timeout_, fail(base::Error(base::ErrDeadlineExceeded), " (Client.Timeout exceeded)").message(),
          base::ErrDeadlineExceeded);
    } else if (herr == httplib::Error::Connection || herr == httplib::Error::ConnectionTimeout) {
      // No connection was made, so this is reported as a stopped engine, unlike a failure on a
      // connection that was already open.
      failure = EngineStoppedError(fail(base::Error(DescribeHTTPLibError(herr))).message());
    } else {
      failure = fail(base::Error(DescribeHTTPLibError(herr)));
    }
  }
  // Must stay below the sorting of failures: cancelling ends ctx, and any failure would then look
  // like a timeout.
  cancel();

  // Without headers there is no status to report, so the call is an error. With headers the caller
  // gets a response, and ReadBody returns the failure.
  if (!ok && !got_headers) {
    return base::Fail(*failure);
  }
  HTTPResponse resp;
  resp.status = hres.status;
  for (const auto& [k, v] : hres.headers) {
    resp.headers.Add(k, v);
  }
  resp.body = std::move(hres.body);
  if (!ok) {
    resp.body_error = failure;  // headers arrived, the body was cut short
  }
  return resp;
}

base::Ctx WithSkipAutoHydrate(const base::Ctx& ctx) { return base::Ctx::WithValue(ctx, skipAutoHydrateCtxKey, true); }

// A missing value, seen as a null pointer, counts as not set.
bool HasSkipAutoHydrate(const base::Ctx& ctx) {
  const bool* v = ctx.Value<bool>(skipAutoHydrateCtxKey);
  return v != nullptr && *v;
}

// The status is tested first, so bodies of other answers are not parsed. A body that is not JSON,
// not an object or has no text in the field gives false, not an error.
bool IsSessionNotCachedBody(int status, std::string_view body) {
  if (status != 410) {
    return false;
  }
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  auto it = parsed->find("error_type");
  return it != parsed->end() && it->is_string() && it->get<std::string>() == kSessionNotCachedErrorType;
}

bool IsSessionNotCachedError(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && e->StatusCode == 410 && e->ErrorType == kSessionNotCachedErrorType;
}

// "/v1/process/a%2Fb/status" gives "a/b", and "/api/sessions/s1/smart-cam/x" gives "s1". Other
// paths under "/api/sessions/" give nothing.
std::optional<std::string> ExtractSessionIDFromURLPath(std::string_view path) {
  path = TrimBlanks(path);
  if (path.empty()) {
    return std::nullopt;
  }
  std::string_view candidate;
  constexpr std::string_view kProcess = "/v1/process/";
  constexpr std::string_view kSessions = "/api/sessions/";
  if (path.starts_with(kProcess)) {
    std::string_view rest = path.substr(kProcess.size());
    candidate = rest.substr(0, rest.find('/'));
    // These two words stand where an id would and are not taken for one, so requests to those
    // paths do not trigger hydration.
    if (candidate.empty() || candidate == "hydrate" || candidate == "recent") {
      return std::nullopt;
    }
  } else if (path.starts_with(kSessions)) {
    std::string_view rest = path.substr(kSessions.size());
    size_t slash = rest.find('/');
    // Only the start of the next segment is compared, so longer names beginning with "smart-cam"
    // match too.
    if (slash == std::string_view::npos || slash == 0 || !rest.substr(slash + 1).starts_with("smart-cam")) {
      return std::nullopt;
    }
    candidate = rest.substr(0, slash);
  } else {
    return std::nullopt;
  }
  std::string id;
  // When decoding fails, or leaves only blanks as with "%20", the raw segment is used as the id
  // instead.
  if (auto decoded = base::PathUnescape(candidate); decoded) {
    id = std::string(TrimBlanks(*decoded));
  }
  if (id.empty()) {
    id = std::string(TrimBlanks(candidate));
  }
  if (id.empty()) {
    return std::nullopt;
  }
  return id;
}

// Shared by the running caller and its waiters through shared_ptr, so it outlives its removal from
// the map until the last waiter has copied the result.
struct HydrateGroup::Call {
  std::condition_variable cv;
  bool done = false;     // guarded by HydrateGroup::mu_
  int waiting = 0;       // guarded by HydrateGroup::mu_
  base::Status result;   // guarded by HydrateGroup::mu_
};

int HydrateGroup::WaitingForTest(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second->waiting;
}

base::Status HydrateGroup::Do(const std::string& key, const std::function<base::Status()>& fn) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(key); it != calls_.end()) {
    std::shared_ptr<Call> call = it->second;
    // The count is not lowered again: it belongs to this one run and goes away with it.
    call->waiting++;
    // Waiting releases mu_, which the running caller needs to publish its result. The test of done
    // covers spurious wakeups.
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
  }
  auto call = std::make_shared<Call>();
  calls_.emplace(key, call);
  // fn runs unlocked, so other keys can proceed and callers of this key can join. fn must not call
  // Do with the same key, as it would wait for itself forever.
  lock.unlock();

  base::Status result;
  // An exception leaving here would keep the entry in the map with done unset, and all waiters
  // would hang. It is turned into a failed status that they share.
  try {
    result = fn();
  } catch (const std::exception& e) {
    result = base::Fail(base::Errorf("session hydrator failed: {}", e.what()));
  } catch (...) {
    result = base::Fail("session hydrator failed");
  }

  // Storing the result, setting done and erasing the entry happen under one lock, so no caller can
  // find a finished call in the map and take its old result.
  lock.lock();
  call->result = result;
  call->done = true;
  calls_.erase(key);
  lock.unlock();
  call->cv.notify_all();
  return result;
}

// Callers that join a running hydration share its result, and that run uses the context values of
// the caller that started it.
base::Status VexoClient::HydrateOnce(const base::Ctx& ctx, std::string_view session_id) const {
  if (!Hydrator) {
    return base::Fail("session hydrator is not configured");
  }
  std::string id(TrimBlanks(session_id));
  if (id.empty()) {
    return base::Fail("process_id is required for hydration");
  }
  HydratorFunc hydrator = Hydrator;
  // Capturing by reference works because the function runs on this thread, before HydrateOnce
  // returns.
  auto run = [&]() -> base::Status {
    // Keeps the caller's values, never ends with the caller's request.
    base::Ctx detached = WithSkipAutoHydrate(base::Ctx::WithoutCancel(ctx));
    // The time limit is needed because the detached context no longer has the caller's deadline.
    // The skip flag in it keeps the hydrator's own engine requests from starting another
    // hydration, which would wait on this one.
    auto [hctx, cancel] = base::Ctx::WithTimeout(detached, kHydrateTimeout);
    base::Status st = hydrator(hctx, id);
    cancel();
    return st;
  };
  // Without a group the hydration still runs, but callers at the same time do not share it.
  if (!hydrateGroup) {
    return run();
  }
  return hydrateGroup->Do(id, run);
}

base::Result<HTTPResponse> VexoClient::doWithAutoHydrate(HTTPRequest req) const {
  if (!HTTPClient) {
    return base::Fail("engine HTTP client is not configured");
  }
  ApplyAuthHeaders(req);
  // A request that is not eligible gets no session id, so the first answer, even a 410, goes back
  // as it came. That holds for each DELETE.
  const bool eligible = Hydrator && !req.url.empty() && req.method != "DELETE" && !HasSkipAutoHydrate(req.ctx);
  std::optional<std::string> session_id;
  if (eligible) {
    // The escaped path keeps an id with "%2F" in one segment, which decoding first would split.
    session_id = ExtractSessionIDFromURLPath(req.EscapedPath());
  }
  // Bodies are held in memory, so the replay below reuses the same bytes.
  auto resp = HTTPClient->Do(req);
  if (!resp || !session_id || resp->status != 410) {
    return resp;
  }
  auto body = resp->ReadBody();
  // With a body cut short there is no telling which kind of 410 this is, so the read error is
  // returned.
  if (!body) {
    return base::Fail(base::Wrapf(body.error(), "read 410 response body: {}"));
  }
  // ReadBody gave a copy, so a 410 of another kind is returned with its body intact.
  if (!IsSessionNotCachedBody(resp->status, *body)) {
    return resp;
  }
  // The hydrator's own error is not passed on. Only "error" is replaced, and "error_type" stays,
  // so IsSessionNotCachedBody still recognises the answer.
  if (!HydrateOnce(req.ctx, *session_id)) {
    // The caller reports the engine's not-cached answer, as without
    // hydration, in words that tell the user what to do.
    if (auto j = base::ParseJSON(*body); j && j->is_object()) {
      (*j)["error"] = std::string(kSessionLostMessage);
      resp->body = base::DumpJSON(*j);
    }
    return resp;
  }
  // Moves the request, so req must not be used below. The replay's outcome is final: a second 410
  // is returned without another hydration.
  HTTPRequest replay = std::move(req);
  replay.ctx = WithSkipAutoHydrate(replay.ctx);
  ApplyAuthHeaders(replay);
  return HTTPClient->Do(replay);
}

}  // namespace spindrake::vexoapi
