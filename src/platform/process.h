#pragma once

// Child processes: arguments, environment, working directory, piped standard
// streams, an exit observed on its own thread, a forced kill and a wait with a
// time-out. Every pipe is opened close-on-exec, so no other child inherits an
// end of it (a lifeline pipe held open by a stranger would never reach EOF).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace spindrake::platform {

// Kill of a process that has already ended (Go's os.ErrProcessDone text).
inline const base::ErrorClass ErrProcessDone{"os: process already finished"};
// Start failed making the pipe of the caller's Stdin() or Stdout(); the
// system's own text is kept.
inline const base::ErrorClass ErrStdinPipe{"create stdin pipe"};
inline const base::ErrorClass ErrStdoutPipe{"create stdout pipe"};

// How a process ended, worded like Go's process state: "exit status 3",
// "signal: killed".
struct ExitState {
  int code = -1;    // exit code; -1 when ended by a signal
  int signal = 0;   // terminating signal, 0 when it exited
  bool core = false;
  bool Success() const { return signal == 0 && code == 0; }
  std::string String() const;
};

// The wait result as an error: none for exit status 0, else an error whose
// text is ExitState::String() and which carries the ExitState (As<ExitState>).
base::Status ExitStatusError(const ExitState& st);

// Receives output chunks on the process's drain thread. It must stay valid
// as long as the child (or anything it started) may write.
using OutputSink = std::function<void(std::string_view chunk)>;

// The environment with duplicate names removed, keeping the last entry of
// each name in its place, so the child sees what was appended last (glibc's
// getenv would otherwise return the first).
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

struct ProcessOptions {
  std::string Path;                 // the executable
  std::vector<std::string> Args;    // arguments after argv[0]
  // "NAME=value" entries, deduplicated before use; absent means inherit ours.
  std::optional<std::vector<std::string>> Env;
  std::string Dir;                  // working directory; empty inherits ours
  bool PipeStdin = false;           // Stdin() gives the write end; else /dev/null
  bool PipeStdout = false;          // Stdout() gives the read end
  OutputSink StdoutSink;            // without PipeStdout: drained into this (or dropped)
  OutputSink StderrSink;            // drained into this (or dropped); never blocks the child
  // Own process group plus the parent-death signal, so the child dies with
  // us; false starts it in a session of its own that outlives us.
  bool TieToParent = true;
};

// The caller's end of a pipe.
class PipeEnd {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Read: 0 at end of stream. Both retry on EINTR; fail after Close.
  base::Result<size_t> Read(char* buf, size_t n);
  base::Result<size_t> Write(std::string_view bytes);
  // Closing twice is an error, as with a file.
  base::Status Close();

 private:
  int fd_;
};

class Process {
 public:
  // Forks and executes. A failed exec (missing file, no permission, bad
  // directory) is reported here, not as an exit status.
  static base::Result<std::unique_ptr<Process>> Start(ProcessOptions opts);

  // Without TieToParent the child is left running; otherwise a child still
  // running is killed and reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  PipeEnd* Stdin() const { return stdin_.get(); }    // null unless PipeStdin
  PipeEnd* Stdout() const { return stdout_.get(); }  // null unless PipeStdout
  // Hands the stdout read end to a reader that may outlive this object.
  std::unique_ptr<PipeEnd> TakeStdout() { return std::move(stdout_); }

  // Blocks until the exit: none for status 0, else ExitStatusError.
  base::Status Wait() const;
  // The wait result, or nothing when the process is still running after `timeout`.
  std::optional<base::Status> WaitFor(std::chrono::nanoseconds timeout) const;
  bool Exited() const;
  // Calls `fn(result)` once, on the exit thread (or at once when it has exited).
  void OnExit(std::function<void(const base::Status&)> fn) const;

  // SIGKILL to the child (and its group when it leads one); ErrProcessDone
  // once it has ended.
  base::Status Kill() const;

  // Waits up to `timeout` until the drained output streams have closed, so
  // that no sink is called any more; true when they have.
  bool WaitOutputClosed(std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  Process() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<PipeEnd> stdin_;
  std::unique_ptr<PipeEnd> stdout_;
};

}  // namespace spindrake::platform
