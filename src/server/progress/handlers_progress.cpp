// Processing progress: the status fragment rendered on demand, and the event
// stream that follows the engine's processing of a session (its gRPC event
// stream, else its own HTTP event stream relayed, else polling).

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "app/process_status.h"
#include "app/session_workflows.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "server/diag_log.h"
#include "server/http_server_impl.h"
#include "server/progress/progress.h"
#include "server/progress/progress_handlers.h"
#include "server/request_safety.h"
#include "vexoapi/api_error.h"
#include "vexoapi/client.h"
#include "vexoapi/http_stop.h"
#include "vexoapi/records_process.h"

namespace spindrake::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

void replaceProgressHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

void plainProgressError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  std::string body(message);
  body += "\n";
  res.set_content(body, "text/plain; charset=utf-8");
}

// One open stream. Its engine side (gRPC events, the relay or polling) runs
// on a task of its own and queues text; the response's writer, called by the
// HTTP server again and again, writes what is queued, heartbeats while all
// is quiet and ends the stream. Between two calls the HTTP server can see
// that it is stopping, and a failed write means the browser has gone: either
// way the engine side is cancelled and joined.
class StreamState {
 public:
  // The engine side runs on a child of the request's context, so it stops
  // as soon as the browser closes the connection.
  StreamState(const ProgressStreamTiming& timing, const base::Ctx& request)
      : timing_(timing), endOfLife_(SteadyClock::now() + timing.maxLifetime) {
    auto [ctx, cancel] = base::Ctx::WithCancel(request);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~StreamState() { Stop(); }
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  const base::Ctx& ctx() const { return ctx_; }
  const ProgressStreamTiming& timing() const { return timing_; }

  // ---- Engine side.
  // Queues text; false once the stream is over (nothing more is wanted).
  bool Emit(std::string text, bool endsEvent) {
    {
      std::lock_guard lock(mu_);
      if (ctx_.Done()) {
        return false;
      }
      queue_.emplace_back(std::move(text), endsEvent);
    }
    cv_.notify_all();
    return true;
  }
  bool EmitEvent(std::string_view name, const base::Json& payload) {
    return Emit(formatServerSentEvent(name, payload), true);
  }
  bool Active() const { return !ctx_.Done(); }

  // ---- Response side.
  void Start(std::function<void(StreamState&)> engineSide) {
    lastWrite_ = SteadyClock::now();
    task_ = std::thread([this, engineSide = std::move(engineSide)] {
      engineSide(*this);
      {
        std::lock_guard lock(mu_);
        finished_ = true;
      }
      cv_.notify_all();
    });
  }

  enum class Step { More, Done, Gone };
  // Writes what is due, waiting a little for it.
  Step Write(httplib::DataSink& sink) {
    std::deque<std::pair<std::string, bool>> due;
    bool finished = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, waitStep(), [this] { return !queue_.empty() || finished_; });
      due.swap(queue_);
      finished = finished_;
    }
    for (auto& [text, endsEvent] : due) {
      if (!write(sink, text, endsEvent)) {
        return Step::Gone;
      }
    }
    if (finished || SteadyClock::now() >= endOfLife_) {
      return Step::Done;
    }
    // Inside a relayed event the comment gets no blank line, which would
    // end the event early.
    if (SteadyClock::now() - lastWrite_ >= timing_.heartbeat &&
        !write(sink, atBoundary_ ? ": keepalive\n\n" : ": keepalive\n", atBoundary_)) {
      return Step::Gone;
    }
    return Step::More;
  }
  bool WriteNow(httplib::DataSink& sink, std::string_view text) { return write(sink, text, true); }

  // Cancels the engine side and waits for it.
  void Stop() {
    cancel_();
    if (task_.joinable()) {
      task_.join();
    }
  }

 private:
  std::chrono::milliseconds waitStep() const {
    return std::clamp<std::chrono::milliseconds>(timing_.heartbeat / 4, std::chrono::milliseconds(10),
                                                 std::chrono::milliseconds(100));
  }
  bool write(httplib::DataSink& sink, std::string_view text, bool endsEvent) {
    if (!sink.write(text.data(), text.size())) {
      cancel_();
      return false;
    }
    lastWrite_ = SteadyClock::now();
    atBoundary_ = endsEvent;
    return true;
  }

  const ProgressStreamTiming timing_;
  const SteadyClock::time_point endOfLife_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  std::thread task_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, bool>> queue_;  // guarded by mu_
  bool finished_ = false;                           // guarded by mu_

  // Used by the response side only.
  bool atBoundary_ = true;
  SteadyClock::time_point lastWrite_;
};

// What the engine side of one stream works with.
struct ProgressStream {
  app::SessionWorkflows& sessions;
  diagLogRing& diag;
  const vexoapi::VexoClient& client;
  const std::string& id;
  const base::Ctx& ctx;
  StreamState& out;
};

// Ends a gRPC stream after a browser event that ends the browser's side, so
// that an engine stream that stays open (after "failed" or "canceled",
// which the engine does not treat as final) holds no worker.
const base::Error kBrowserStreamDone("progress stream: final event written");

// The engine's gRPC event stream; true when the response is to end here.
bool streamFromGRPC(ProgressStream& s) {
  auto forwardSessionEvent = [&s](const vexoapi::SessionEvent& ev) -> base::Status {
    BrowserEvent out = browserEventFromEngineEvent(s.id, ev.EventType, ev.Progress, ev.Stage, ev.Error);
    if (out.name == "complete") {
      s.sessions.SaveSnapshot(s.ctx, &s.client, s.id);
    }
    s.out.EmitEvent(out.name, out.payload);
    if (out.terminal()) {
      return base::Fail(kBrowserStreamDone);
    }
    return {};
  };
  auto st = s.client.WatchSessionEvents(s.ctx, s.id, forwardSessionEvent);
  if (st || st.error().message() == kBrowserStreamDone.message()) {
    return true;
  }
  if (s.ctx.Done()) {
    return true;  // the browser left, the server stops or the stream's time is up
  }
  s.diag.Record("process_events:grpc_stream", st.error());
  return false;
}

// The engine's own HTTP event stream, relayed line by line; true when it
// answered 200 (the response then ends with the engine's), false to poll.
bool relayEngineEvents(ProgressStream& s) {
  const auto& transport = s.client.HTTPClient;
  const auto timeout = transport ? transport->timeout() : std::chrono::milliseconds(vexoapi::kEngineHTTPTimeout);
  // The engine client's bound on a whole call applies to the relay too.
  auto [ctx, cancel] = base::Ctx::WithTimeout(s.ctx, timeout);

  httplib::Client cli(s.client.BaseURL);
  if (!cli.is_valid()) {
    cancel();
    return false;
  }
  cli.set_url_encode(false);
  cli.set_keep_alive(false);
  cli.set_follow_location(false);
  const auto net = std::chrono::duration_cast<std::chrono::milliseconds>(timeout) + std::chrono::milliseconds(500);
  cli.set_connection_timeout(net);
  cli.set_read_timeout(net);
  cli.set_write_timeout(net);

  // The id is one path segment; the relay carries the engine's token and
  // the caller's identity like every other engine call.
  const std::string path = "/v1/process/" + base::PathEscape(s.id) + "/events";
  vexoapi::HTTPHeaders headers;
  headers.Set("Accept", "text/event-stream");
  s.client.ApplyAuthHeaders("GET", path, headers);

  httplib::Request hreq;
  hreq.method = "GET";
  hreq.path = path;
  for (const auto& [k, v] : headers.entries()) {
    hreq.headers.emplace(k, v);
  }
  int status = 0;
  hreq.response_handler = [&status](const httplib::Response& r) {
    status = r.status;
    return r.status == 200;
  };
  std::string pending;  // a line not yet ended
  bool browserGone = false;
  hreq.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    pending.append(data, len);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      // An empty line ends an event.
      const std::string line = pending.substr(start, nl + 1 - start);
      if (!s.out.Emit(line, line == "\n" || line == "\r\n")) {
        browserGone = true;
        return false;
      }
      start = nl + 1;
    }
    pending.erase(0, start);
    return !ctx.Done();
  };

  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  {
    vexoapi::StopClientOnDone stop(ctx, cli);
    (void)cli.send(hreq, hres, herr);
  }
  cancel();
  if (status != 200) {
    return false;
  }
  if (!pending.empty() && !browserGone) {
    s.out.Emit(pending, false);
  }
  return true;
}

// Polls the engine's status until the session is done or the stream ends.
void pollStatus(ProgressStream& s, std::chrono::milliseconds interval) {
  auto next = SteadyClock::now() + interval;
  for (;;) {
    const auto wait = next - SteadyClock::now();
    if (wait > SteadyClock::duration::zero() && s.ctx.WaitFor(wait)) {
      return;
    }
    if (s.ctx.Done()) {
      return;
    }
    next += interval;
    auto status = s.client.GetProcessStatus(s.ctx, s.id);
    if (!status || s.ctx.Done()) {
      continue;  // a failed poll tells the browser nothing
    }
    BrowserEvent ev = browserEventFromStatus(*status);
    if (ev.name == "complete") {
      s.sessions.SaveSnapshot(s.ctx, &s.client, s.id);
    }
    if (!s.out.EmitEvent(ev.name, ev.payload) || ev.terminal()) {
      return;
    }
  }
}

}  // namespace

void ProgressHandlers::handleProcessStatus(const HTTPRequest& req, HTTPResponse& res) {
  const base::Ctx ctx = requestCtx(req);
  const std::string id = pathBetween(req.path, "/process/", "/status");
  vexoapi::VexoClient client = clientFor(req);
  auto status = client.GetProcessStatus(ctx, id);
  if (!status) {
    if (const auto* api = base::As<vexoapi::APIError>(status.error())) {
      plainProgressError(res, static_cast<int>(api->StatusCode), api->Message);
    } else {
      plainProgressError(res, 502, status.error().message());
    }
    return;
  }
  if (app::isCompletedStatus(status->Status)) {
    // The browser polls a finished session every tick: store only a change.
    sessions_.SaveSnapshot(ctx, &client, id, true);
  }
  render(res, "status.html", statusTemplateData(*status, statusQueryOf(req)).ToJSON());
}

void ProgressHandlers::handleProcessEvents(const HTTPRequest& req, HTTPResponse& res) {
  // The response always streams here, so there is no unflushable writer.
  replaceProgressHeader(res, "Cache-Control", "no-cache");
  replaceProgressHeader(res, "Connection", "keep-alive");
  struct Open {
    Open(std::string i, vexoapi::VexoClient c, const base::Ctx& request)
        : id(std::move(i)), client(std::move(c)), state(progressStreamTiming(), request) {}
    std::string id;
    vexoapi::VexoClient client;
    StreamState state;  // goes before the two above, which its engine side uses
    OpenProgressStream counted;
  };
  // A stream lives longer than one engine time-out: its calls are bounded one by one.
  auto open =
      std::make_shared<Open>(pathBetween(req.path, "/process/", "/events"), clientFor(req), RequestContext(req));
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, open, started = false](std::size_t /*offset*/, httplib::DataSink& sink) mutable {
        if (!started) {
          started = true;
          // First, before the engine is asked anything.
          if (!open->state.WriteNow(sink, formatServerSentEvent("connected", base::Json{{"process_id", open->id}}))) {
            return false;
          }
          open->state.Start([this, open = open.get()](StreamState& out) {
            ProgressStream s{sessions_, core().diag, open->client, open->id, out.ctx(), out};
            bool ended = open->client.IsGRPC() ? streamFromGRPC(s) : relayEngineEvents(s);
            if (!ended && out.Active()) {
              pollStatus(s, out.timing().pollInterval);
            }
          });
          return true;
        }
        switch (open->state.Write(sink)) {
          case StreamState::Step::More:
            return true;
          case StreamState::Step::Done:
            open->state.Stop();
            sink.done();
            return true;
          case StreamState::Step::Gone:
            break;
        }
        return false;  // the browser has gone: nothing more to send
      },
      [open](bool /*success*/) { open->state.Stop(); });
}

}  // namespace spindrake::server
