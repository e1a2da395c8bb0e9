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
#include "app/session_progress.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "server/caller_identity.h"
#include "server/http_server_impl.h"
#include "server/progress/progress.h"
#include "server/progress/progress_handlers.h"
#include "server/request_safety.h"
#include "vexoapi/api_error.h"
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

// What the browser gets of the engine's side of one stream.
class BrowserSide : public app::SessionProgress::Observer {
 public:
  BrowserSide(std::string id, StreamState& out) : id_(std::move(id)), out_(out) {}

  bool OnEngineEvent(const vexoapi::SessionEvent& ev) override {
    BrowserEvent out = browserEventFromEngineEvent(id_, ev.EventType, ev.Progress, ev.Stage, ev.Error);
    out_.EmitEvent(out.name, out.payload);
    return !out.terminal();
  }
  bool OnRelayedText(const std::string& text, bool endsEvent) override { return out_.Emit(text, endsEvent); }
  bool OnStatus(const vexoapi::ProcessStatusResponse& status) override {
    BrowserEvent ev = browserEventFromStatus(status);
    return out_.EmitEvent(ev.name, ev.payload) && !ev.terminal();
  }

 private:
  const std::string id_;
  StreamState& out_;
};

}  // namespace

void ProgressHandlers::handleProcessStatus(const HTTPRequest& req, HTTPResponse& res) {
  const std::string id = pathBetween(req.path, "/process/", "/status");
  auto status = progress_.PollStatus(caller(req), id);
  if (!status) {
    if (const auto* api = base::As<vexoapi::APIError>(status.error())) {
      plainProgressError(res, static_cast<int>(api->StatusCode), api->Message);
    } else {
      plainProgressError(res, 502, status.error().message());
    }
    return;
  }
  render(res, "status.html", statusTemplateData(*status, statusQueryOf(req)).ToJSON());
}

void ProgressHandlers::handleProcessEvents(const HTTPRequest& req, HTTPResponse& res) {
  // The response always streams here, so there is no unflushable writer.
  replaceProgressHeader(res, "Cache-Control", "no-cache");
  replaceProgressHeader(res, "Connection", "keep-alive");
  struct Open {
    Open(std::string i, app::CallerIdentity who, const base::Ctx& request)
        : id(std::move(i)), identity(std::move(who)), state(progressStreamTiming(), request) {}
    std::string id;
    app::CallerIdentity identity;
    StreamState state;  // goes before the two above, which its engine side uses
    OpenProgressStream counted;
  };
  // A stream lives longer than one engine time-out: its calls are bounded one by one.
  auto open =
      std::make_shared<Open>(pathBetween(req.path, "/process/", "/events"), callerIdentityOf(req), RequestContext(req));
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
            BrowserSide browser(open->id, out);
            progress_.Follow(app::Caller{out.ctx(), open->identity}, open->id, out.timing().pollInterval, browser);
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
