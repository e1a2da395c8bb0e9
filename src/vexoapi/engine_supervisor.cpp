/*
 * Launches the engine as a child process, waits for it to announce its port on standard output,
 * then connects to it and returns a handle that owns the process and the connection. A reader
 * thread and the exit callback report into a shared LaunchEvents, and the launching thread sleeps
 * on its condition variable until one of them, the caller's context or the deadline decides.
 * Failures after the start bring the child to an end before returning. EngineHandle::Close later
 * shuts the connection and the stdin pipe, waits, and kills the engine if it stays.
 */
#include "vexoapi/engine_supervisor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_space.h"
#include "vexoapi/engine_env.h"
#include "vexoapi/engine_guards.h"
#include "vexoapi/engine_locate.h"
#include "vexoapi/engine_token.h"
#include "vexoapi/engine_url.h"

namespace spindrake::vexoapi {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultStartupTimeout = 20s;
constexpr auto kConnectTimeout = 5s;
constexpr auto kCloseGrace = 3s;
constexpr auto kFailedStartGrace = 500ms;
// The newline is not counted: a line of 65535 bytes is taken, one of 65536 is too long.
constexpr size_t kMaxLineBytes = 64 * 1024;
// How long the last of the engine's error output may take to arrive after
// its exit before the tail is read.
constexpr auto kTailSettle = 300ms;

using base::EqualFoldASCII;

// What the launch waits on: the reader's one ready result and the exit.
struct LaunchEvents {
  std::mutex mu;
  std::condition_variable cv;
  // Once this is true, an empty ready means that no ready line will come and readyErr says why.
  bool readyPosted = false;       // guarded by mu
  std::optional<ReadyLine> ready;  // guarded by mu
  base::Error readyErr;           // guarded by mu
  bool exited = false;            // guarded by mu
  base::Status exitResult;        // guarded by mu

  void PostReady(std::optional<ReadyLine> line, base::Error err) {
    std::lock_guard lock(mu);
    // The first result stands; a later post changes nothing, so the waiting side never sees its
    // answer replaced.
    if (readyPosted) {
      return;
    }
    readyPosted = true;
    ready = std::move(line);
    readyErr = std::move(err);
    cv.notify_all();
  }
};

// Reads the engine's standard output as lines until it closes: the first
// ready line is posted, every other line relayed. After a line too long to
// take, the rest is still read and dropped, so the engine never blocks.
void ReadStdout(std::unique_ptr<platform::PipeEnd> out, ByteSink* relay, std::shared_ptr<LaunchEvents> ev) {
  bool found = false;
  // Never cleared once set: from then on the loop reads and discards.
  bool overflow = false;
  std::string buf;
  buf.reserve(4096);
  char chunk[4096];
  // Until the ready line is found each line is tried as one; afterwards even a line that looks
  // like it is relayed.
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!found) {
      if (auto r = parseEngineReadyLine(line)) {
        found = true;
        ev->PostReady(std::move(*r), {});
        return;
      }
    }
    if (relay != nullptr) {
      std::string withNL(line);
      withNL.push_back('\n');
      (void)relay->Write(withNL);
    }
  };
  base::Error readErr;
  for (;;) {
    auto n = out->Read(chunk, sizeof chunk);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) {
      break;
    }
    if (overflow) {
      continue;
    }
    buf.append(chunk, *n);
    // buf may begin with the unfinished end of the previous chunk. For "ab\ncd" this handles "ab"
    // and leaves "cd" to be joined with the next read.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start >= kMaxLineBytes) {
        overflow = true;
        break;
      }
      handle(std::string_view(buf).substr(start, nl - start));
    }
    if (!overflow) {
      // Handled lines go first, so the size test sees only the unfinished line. Without it, output
      // that never contains a newline would grow the buffer without end.
      buf.erase(0, start);
      overflow = buf.size() >= kMaxLineBytes;
    }
    if (overflow) {
      buf.clear();
      buf.shrink_to_fit();
      // Before readiness the launch must be woken with an error; afterwards nobody waits and the
      // output is only drained.
      if (!found) {
        ev->PostReady(std::nullopt,
                      base::Error("read spin-drake-engine stdout: bufio.Scanner: token too long"));
      }
    }
  }
  // A last line without a newline still counts when the pipe closes normally; after a read error
  // the partial line is dropped.
  if (!overflow && readErr.empty() && !buf.empty()) {
    handle(buf);
  }
  // In both cases a result has already been posted.
  if (found || overflow) {
    return;
  }
  if (!readErr.empty()) {
    ev->PostReady(std::nullopt, base::Wrapf(readErr, "read spin-drake-engine stdout: {}"));
  } else {
    ev->PostReady(std::nullopt, base::Error("spin-drake-engine stdout closed before SPINDRAKE_ENGINE_READY"));
  }
}

// The last entry wins: "A=1" followed by "A=2" gives "2". An unset name and an empty value both
// give empty text. The "=" in the prefix keeps "AB=3" from matching "A".
std::string LastEnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  std::string out;
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      out = e.substr(prefix.size());
    }
  }
  return out;
}

}  // namespace

std::optional<ReadyLine> parseEngineReadyLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  // The length test comes first so that the character after the marker can be read. That character
  // must be a space, so a longer word that merely begins with the marker is refused.
  if (t.size() <= kEngineReadyMarker.size() || !t.starts_with(kEngineReadyMarker) ||
      t[kEngineReadyMarker.size()] != ' ') {
    return std::nullopt;
  }
  auto parsed = base::ParseJSON(base::TrimSpace(t.substr(kEngineReadyMarker.size() + 1)));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  ReadyLine r;
  if (auto it = parsed->find("port"); it != parsed->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return std::nullopt;
    }
    // A huge value such as 18446744073709551615 would change in the conversion to a signed
    // integer, so it is refused while still unsigned.
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > 65535) {
        return std::nullopt;
      }
    }
    r.port = it->get<std::int64_t>();
  }
  if (auto it = parsed->find("protocol"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::nullopt;
    }
    r.protocol = it->get<std::string>();
  }
  // Also refuses 0: the engine has to name the port it really listens on, even when it was asked
  // to choose one.
  if (r.port < 1 || r.port > 65535) {
    return std::nullopt;
  }
  if (r.protocol.empty()) {
    r.protocol = "grpc";
  }
  return r;
}

// The mode is the same for every input; the lookup only decides whether the warning is logged.
std::string ResolveEngineMode(const platform::EnvLookup& lookup) {
  auto env = platform::OrProcessEnv(lookup);
  if (EqualFoldASCII(base::TrimmedCopy(env("SPINDRAKE_ENGINE")), "legacy")) {
    base::LogLine(
        "Warning: SPINDRAKE_ENGINE=legacy is deprecated; legacy VexoServer has been removed — using "
        "spin-drake-engine (gRPC)");
  }
  return "supervised";
}

std::vector<std::string> engineLaunchArgs(const EngineOptions& options) {
  // Port 0 is passed when the caller allows an ephemeral port, even if APIURL names one, and when
  // APIURL is blank.
  std::int64_t port = 0;
  if (!options.AllowEphemeralPort && !base::TrimSpace(options.APIURL).empty()) {
    port = extractURLPort(options.APIURL);
  }
  std::vector<std::string> args = {"--port", std::to_string(port)};
  // Goes with PipeStdin in EnsureSupervisedEngine: a detached engine gets no stdin pipe from us,
  // so it must not watch for one closing.
  if (options.Detached) {
    args.emplace_back("--no-stdin-lifeline");
  }
  return args;
}

base::Result<std::unique_ptr<EngineHandle>> EnsureEngine(const base::Ctx& ctx, const EngineOptions& options) {
  if (EqualFoldASCII(base::TrimSpace(options.EngineMode), "legacy")) {
    base::Logf(
        "Warning: EngineMode={} is deprecated; legacy VexoServer has been removed — using spin-drake-engine (gRPC)",
        base::Quote(options.EngineMode));
  }
  return EnsureSupervisedEngine(ctx, options);
}

base::Result<std::unique_ptr<EngineHandle>> EnsureSupervisedEngine(const base::Ctx& ctx,
                                                                   const EngineOptions& options) {
  const EngineOptions opts = options;
  auto& breaker = engineBreaker();
  // This one instant serves the check and each recordFailure below, so a failure is dated by when
  // the attempt began, not by when a time-out was noticed.
  const auto now = engineCircuitBreaker::Clock::now();
  auto wait = breaker.checkBeforeSpawn(now);
  if (!wait) {
    return base::Fail(wait.error());
  }
  // True means that the context ended during the back-off. Nothing was started, so no failure is
  // recorded.
  if (*wait > engineCircuitBreaker::Clock::duration::zero() && ctx.WaitFor(*wait)) {
    return base::Fail(*ctx.Err());
  }

  const std::vector<std::string> environ = opts.Environ ? opts.Environ() : platform::ProcessEnviron();
  // Holds environ by reference, so it may be used only while this call runs.
  platform::EnvLookup lookup = [&environ](std::string_view name) { return LastEnvValue(environ, name); };
  (void)ResolveEngineMode(lookup);

  const std::string target = EffectiveTargetOS(opts.TargetOS);
  auto bin = ResolveEngineBinary(lookup, target, opts);
  if (!bin) {
    return base::Fail(bin.error());
  }

  // The option comes before VEXO_ENGINE_TOKEN, and a token is generated only when both are blank.
  // The same token goes into the engine's environment and into the dial below, so the two sides
  // agree.
  std::string token(base::TrimSpace(opts.AuthToken));
  if (token.empty()) {
    token = base::TrimmedCopy(LastEnvValue(environ, "VEXO_ENGINE_TOKEN"));
  }
  if (token.empty()) {
    auto gen = GenerateEngineToken();
    if (!gen) {
      return base::Fail(base::Wrapf(gen.error(), "failed to generate engine auth token: {}"));
    }
    token = std::move(*gen);
  }

  std::string dir = std::filesystem::path(*bin).parent_path().string();
  if (dir == ".") {
    dir.clear();
  }
  std::vector<std::string> env = EngineEnv(environ, lookup, target, dir, token, opts.ReleaseBuild);
  if (std::string date(base::TrimSpace(opts.BuildDate)); !date.empty()) {
    env.push_back("VEXO_BUILD_DATE=" + date);
  }

  // Shared with the stderr sink and later with the handle, since output can arrive after this
  // function has returned.
  auto tail = std::make_shared<boundedTailBuffer>(4096);
  platform::ProcessOptions po;
  po.Path = *bin;
  po.Args = engineLaunchArgs(opts);
  po.Env = std::move(env);
  po.Dir = dir;
  po.PipeStdin = !opts.Detached;
  po.PipeStdout = true;
  // A failing application stderr (no console) must not stop the drain.
  po.StderrSink = [sink = opts.Stderr, tail](std::string_view chunk) {
    if (sink != nullptr) {
      (void)sink->Write(chunk);
    }
    (void)tail->Write(chunk);
  };
  po.TieToParent = !opts.Detached;
  auto started = platform::Process::Start(std::move(po));
  if (!started) {
    // Pipes fail before any engine runs: theirs are not engine crashes.
    if (base::Is(started.error(), platform::ErrStdinPipe)) {
      return base::Fail(base::Wrap(started.error(), "create stdin lifeline pipe for spin-drake-engine"));
    }
    if (base::Is(started.error(), platform::ErrStdoutPipe)) {
      return base::Fail(base::Wrap(started.error(), "create stdout pipe for spin-drake-engine"));
    }
    // Only failures from here on count towards the breaker; a missing binary or a failed pipe
    // returned earlier without a mark.
    breaker.recordFailure(now);
    return base::Fail(base::Wrapf(started.error(), "start spin-drake-engine ({}): {}", *bin));
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);
  // Borrowed from proc, so it is valid only as long as the process object lives.
  platform::PipeEnd* lifeline = proc->Stdin();
  const pid_t pid = proc->Pid();

  if (!opts.Detached) {
    // A failed tie costs only a warning; the launch goes on.
    if (auto s = attachSupervisedJob(pid); !s) {
      base::Logf("Warning: failed to attach supervised job object to spin-drake-engine (pid {}): {}", pid,
                 s.error().message());
    }
  }

  // The reader thread and both callbacks hold their own reference, so a late event still finds it
  // after the launch has returned.
  auto ev = std::make_shared<LaunchEvents>();
  proc->OnExit([ev](const base::Status& st) {
    std::lock_guard lock(ev->mu);
    ev->exited = true;
    ev->exitResult = st;
    ev->cv.notify_all();
  });
  // The thread owns the pipe end and runs until the output closes, possibly long after this call.
  // The Stdout sink must therefore outlive it.
  std::thread(ReadStdout, proc->TakeStdout(), opts.Stdout, ev).detach();

  auto closeLifeline = [&] {
    if (lifeline != nullptr) {
      (void)lifeline->Close();
      lifeline = nullptr;
    }
  };
  // Call this only with ev->mu released: the exit callback takes that mutex, and waiting here for
  // the exit while holding it could block both. The engine gets 500 ms to leave after its stdin
  // closes, then it is killed and reaped. The last wait lets the error tail fill before it is
  // read.
  auto cleanup = [&] {
    closeLifeline();
    if (!proc->WaitFor(kFailedStartGrace)) {
      (void)proc->Kill();
      (void)proc->Wait();
    }
    proc->WaitOutputClosed(kTailSettle);
  };

  const auto timeout =
      opts.StartupTimeout.count() <= 0 ? std::chrono::nanoseconds(kDefaultStartupTimeout) : opts.StartupTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wake = ctx.OnDone([ev] {
    // Taking the mutex closes the gap between the loop's look at the context and its wait; a
    // notification sent in that gap would be lost.
    std::lock_guard lock(ev->mu);
    ev->cv.notify_all();
  });

  std::optional<ReadyLine> ready;
  {
    std::unique_lock lock(ev->mu);
    for (;;) {
      // Tested first, so an engine that announced itself and then exited still counts as ready
      // here; the dial below has to find that out.
      if (ev->readyPosted && ev->ready) {
        ready = ev->ready;
        break;
      }
      if (ev->readyPosted && !ev->exited) {
        // Standard output usually closes with the exit: give the exit a moment,
        // so that its status is what the caller reads.
        ev->cv.wait_for(lock, 200ms, [&] { return ev->exited; });
      }
      if (ev->exited) {
        // Copied under the lock, which is then released because the reader may still need it to
        // post while we wait for the output to close.
        base::Status st = ev->exitResult;
        lock.unlock();
        closeLifeline();
        proc->WaitOutputClosed(kTailSettle);
        breaker.recordFailure(now);
        return base::Fail(base::Errorf("spin-drake-engine exited before readiness ({}; stderr: {})",
                                       st ? std::string("<nil>") : st.error().message(), tail->String()));
      }
      // The engine is still running but can no longer become ready, because its output closed,
      // failed or held an over-long line.
      if (ev->readyPosted) {
        base::Error err = ev->readyErr;
        lock.unlock();
        cleanup();
        breaker.recordFailure(now);
        std::string t = tail->String();
        if (t.empty()) {
          return base::Fail(err);
        }
        return base::Fail(base::Error::WithCause(fmt::format("{} (stderr: {})", err.message(), t), err));
      }
      // Comes before the deadline test, so a cancellation wins when both are due. It says nothing
      // about the engine, so the breaker is not told.
      if (auto err = ctx.Err()) {
        lock.unlock();
        cleanup();
        return base::Fail(*err);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        cleanup();
        breaker.recordFailure(now);
        return base::Fail(base::Errorf("timed out after {} waiting for SPINDRAKE_ENGINE_READY (stderr: {})",
                                       base::FormatDuration(timeout), tail->String()));
      }
      // May return early or without cause; the loop tests everything again each time.
      ev->cv.wait_until(lock, deadline);
    }
  }

  const std::string addr = "127.0.0.1:" + std::to_string(ready->port);
  // The 5 s cover the dial and the health request together, so a slow dial leaves less for the
  // second.
  auto [dctx, cancel] = base::Ctx::WithTimeout(ctx, kConnectTimeout);
  auto backend = DialGRPCBackend(dctx, addr, token);
  if (!backend) {
    cancel();
    cleanup();
    breaker.recordFailure(now);
    return base::Fail(backend.error());
  }
  // The dial has already succeeded, so a failed health request is only logged and a minimal record
  // is used instead of giving up the engine.
  std::optional<EngineHealth> health;
  if (auto h = (*backend)->GetEngineHealth(dctx); h) {
    health = std::move(*h);
  } else {
    base::Logf("vexoapi: spin-drake-engine GetEngineInfo warning after SERVING: {}", h.error().message());
    EngineHealth fallback;
    fallback.Status = "ok";
    fallback.Service = "spin-drake-engine";
    health = fallback;
  }
  cancel();
  // Earlier failures are forgotten only now, after a working connection; a ready line alone is not
  // enough.
  breaker.reset();

  auto handle = std::make_unique<EngineHandle>();
  // Moving the pointer leaves the process object where it is, so lifeline stays valid for the
  // handle.
  handle->Cmd = std::move(proc);
  handle->Ready = true;
  handle->APIURL = "http://" + addr;
  handle->GRPCAddr = addr;
  handle->Protocol = ready->protocol;
  handle->Health = std::move(health);
  handle->AuthToken = token;
  handle->GRPCBackend = std::move(*backend);
  handle->StdinLifeline = lifeline;
  handle->stderrTail = tail;
  return handle;
}

// Does not run closeBody: an orderly stop needs Close before the handle is destroyed.
EngineHandle::~EngineHandle() = default;

base::Status EngineHandle::Close() {
  base::Status result;
  // A second call does nothing and returns success, even if the first one failed; a call made
  // meanwhile waits for the first to end.
  std::call_once(closeOnce_, [&] { result = closeBody(); });
  return result;
}

base::Status EngineHandle::closeBody() {
  // Keeps the first error. Later steps still run after a failure, so a broken connection does not
  // leave the process behind.
  base::Status result;
  if (GRPCBackend) {
    result = GRPCBackend->Close();
  }
  if (StdinLifeline != nullptr) {
    auto s = StdinLifeline->Close();
    if (result && !s) {
      result = s;
    }
  }
  if (!Cmd) {
    return result;
  }
  // The outer value tells whether the engine exited within 3 s, the inner one how it exited. A bad
  // exit is reported only if nothing failed before it.
  if (auto st = Cmd->WaitFor(kCloseGrace)) {
    if (result && !*st) {
      result = *st;
    }
    Cmd->WaitOutputClosed(kTailSettle);
    return result;
  }
  // ErrProcessDone means that the engine exited between the wait and the kill, so it is not
  // logged. The exit status after this point is dropped, as a killed engine would report the kill
  // itself.
  if (auto k = Cmd->Kill(); !k && !base::Is(k.error(), platform::ErrProcessDone)) {
    base::Logf("vexoapi: failed to kill spin-drake-engine (pid {}): {}", Cmd->Pid(), k.error().message());
  }
  (void)Cmd->Wait();
  Cmd->WaitOutputClosed(kTailSettle);
  return result;
}

base::Status CloseEngineHandle(EngineHandle* handle) {
  if (handle == nullptr) {
    return {};
  }
  return handle->Close();
}

}  // namespace spindrake::vexoapi
