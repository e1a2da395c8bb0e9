#include "app/session_progress.h"

#include "app/engine_clients.h"
#include "app/process_status.h"
#include "app/session_workflows.h"
#include "vexoapi/client.h"

namespace spindrake::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Ends a gRPC stream after an event that ends the observer's interest, so
// that an engine stream that stays open (after "failed" or "canceled",
// which the engine does not treat as final) holds no worker.
const base::Error kObserverDone("progress stream: final event written");

bool completes(std::string_view status) { return processPhase(status) == ProcessPhase::Completed; }

}  // namespace

SessionProgress::SessionProgress(const Deps& deps)
    : engine_(deps.engine), sessions_(deps.sessions), report_(deps.report) {}

base::Result<vexoapi::ProcessStatusResponse> SessionProgress::PollStatus(const Caller& caller,
                                                                          const std::string& sessionID) {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  auto status = client->GetProcessStatus(caller.ctx, sessionID);
  if (status && isCompletedStatus(status->Status)) {
    sessions_.SaveFinishedSnapshot(caller.ctx, &*client, sessionID);
  }
  return status;
}

void SessionProgress::Follow(const Caller& caller, const std::string& sessionID,
                             std::chrono::milliseconds pollInterval, Observer& observer) {
  auto engine = engine_.clientFor(caller);
  if (!engine) {
    return;
  }
  const vexoapi::VexoClient& client = *engine;
  const base::Ctx& ctx = caller.ctx;

  // The engine's gRPC event stream, else its own HTTP one; true when the
  // following ends there.
  auto streamed = [&] {
    if (!client.IsGRPC()) {
      return client.RelaySessionEventStream(ctx, sessionID, [&](const std::string& text, bool endsEvent) {
        return observer.OnRelayedText(text, endsEvent);
      });
    }
    auto st = client.WatchSessionEvents(ctx, sessionID, [&](const vexoapi::SessionEvent& ev) -> base::Status {
      if (completes(ev.EventType)) {
        sessions_.SaveSnapshot(ctx, &client, sessionID);
      }
      if (!observer.OnEngineEvent(ev)) {
        return base::Fail(kObserverDone);
      }
      return {};
    });
    if (st || st.error().message() == kObserverDone.message()) {
      return true;
    }
    if (ctx.Done()) {
      return true;  // the browser left, the server stops or the stream's time is up
    }
    reportTo(report_, "process_events:grpc_stream", st.error());
    return false;
  };
  if (streamed() || ctx.Done()) {
    return;
  }

  // Polls the engine's status until the session is done or the following ends.
  auto next = SteadyClock::now() + pollInterval;
  for (;;) {
    const auto wait = next - SteadyClock::now();
    if (wait > SteadyClock::duration::zero() && ctx.WaitFor(wait)) {
      return;
    }
    if (ctx.Done()) {
      return;
    }
    next += pollInterval;
    auto status = client.GetProcessStatus(ctx, sessionID);
    if (!status || ctx.Done()) {
      continue;  // a failed poll tells the browser nothing
    }
    if (completes(status->Status)) {
      sessions_.SaveSnapshot(ctx, &client, sessionID);
    }
    if (!observer.OnStatus(*status)) {
      return;
    }
  }
}

}  // namespace spindrake::app
