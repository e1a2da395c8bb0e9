/*
 * Runs a post script in a forked child process and gathers its output through a pipe, so a script
 * that hangs can be killed without harm to the caller. The child loads the script, then sends its
 * header, one program per job and a closing mark as tagged frames; a failure frame ends the
 * sequence early. The parent polls the pipe until it meets the closing mark, a failure, the
 * deadline or too much unread data. It then reaps the child, and only after that turns the outcome
 * into a result.
 */
#include "engine_standin/script_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

namespace spindrake::standin {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// What the child sends, one frame each: a tag byte, an 8-byte length and
// the bytes. Programs travel as they are, byte for byte.
constexpr char kHeaderFrame = 'H';
constexpr char kProgramFrame = 'P';
constexpr char kFailureFrame = 'E';  // 4-byte line, then the message
constexpr char kDoneFrame = 'D';

// A pipe may take only part of the bytes, so the rest is offered again. With n at 0 nothing is
// written and the answer is true, which the empty done frame relies on.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The length goes out in the machine's own byte order, which suits both ends as they are the same
// program. A 5-byte program makes a frame of 1 + 8 + 5 = 14 bytes.
bool WriteFrame(int fd, char tag, std::string_view bytes) {
  char head[9];
  head[0] = tag;
  const std::uint64_t n = bytes.size();
  std::memcpy(head + 1, &n, sizeof n);
  return WriteAll(fd, head, sizeof head) && WriteAll(fd, bytes.data(), bytes.size());
}

bool WriteFailure(int fd, const ScriptFailure& f) {
  std::string bytes(4, '\0');
  const std::int32_t line = f.line;
  std::memcpy(bytes.data(), &line, sizeof line);
  bytes += f.message;
  return WriteFrame(fd, kFailureFrame, bytes);
}

// The child: no return from here.
[[noreturn]] void RunChild(int fd, pid_t parent, std::string_view source, const std::string& name,
                           const std::vector<ProgramJob>& jobs, std::chrono::milliseconds limit, LuaLimits limits) {
  // Ends with the engine, and on its own a little after the limit, so a
  // spinning script never outlives the run it belongs to.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call. One that died between
  // fork and prctl shows here as a changed parent id.
  if (::getppid() != parent) {
    ::_exit(1);
  }
  ::signal(SIGALRM, SIG_DFL);
  // A forked child inherits the signal mask, and a blocked SIGALRM would never end it. The alarm
  // counts whole seconds: a limit of 2500 ms rounds up to 3 and fires after 4.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  ::alarm(static_cast<unsigned>(std::ceil(std::chrono::duration<double>(limit).count())) + 1);
  // Nothing of the engine's (sockets, other runs' pipes) stays open here.
  if (fd > 3) {
    ::close_range(3, static_cast<unsigned>(fd - 1), 0);
  }
  ::close_range(static_cast<unsigned>(fd + 1), ~0U, 0);

  auto post = LuaPost::Load(source, name, limits);
  if (!post) {
    WriteFailure(fd, post.error());
    ::_exit(0);
  }
  if (!WriteFrame(fd, kHeaderFrame, base::DumpJSON((*post)->Header()))) {
    ::_exit(1);
  }
  for (const ProgramJob& job : jobs) {
    auto text = WriteProgram(**post, job);
    if (!text) {
      WriteFailure(fd, text.error());
      ::_exit(0);
    }
    if (!WriteFrame(fd, kProgramFrame, *text)) {
      ::_exit(1);
    }
  }
  // Without this mark the parent takes the end of the pipe for a run cut short, so a crash between
  // two programs cannot pass for a complete result.
  WriteFrame(fd, kDoneFrame, {});
  ::_exit(0);
}

ScriptFailure Failure(std::string message) { return {std::move(message), 0}; }

}  // namespace

ScriptResult<PostRun> RunPost(std::string_view source, const std::string& name, const std::vector<ProgramJob>& jobs,
                              std::chrono::milliseconds limit, LuaLimits limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(Failure(fmt::format("the script could not be started: {}", std::strerror(errno))));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(Failure(fmt::format("the script could not be started: {}", std::strerror(err))));
  }
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(fds[1], parent, source, name, jobs, limit, limits);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now: while it stays open, a dead child would never
  // show as end of file.
  const int fd = fds[0];

  // Every program may be as long as the output cap, and no longer.
  const std::size_t cap = limits.output_bytes * (jobs.size() + 1) + (std::size_t{1} << 20);
  const auto deadline = Clock::now() + limit;
  std::string buf;
  std::size_t used = 0;  // bytes of buf already taken as frames
  PostRun run;
  std::optional<ScriptFailure> failure;
  bool done = false;
  bool timed_out = false;
  char chunk[1 << 16];
  while (!done && !failure) {
    // Take every whole frame read so far.
    while (buf.size() - used >= 9) {
      std::uint64_t n = 0;
      std::memcpy(&n, buf.data() + used + 1, sizeof n);
      // Compared by subtraction because adding 9 to a huge n could wrap around. An incomplete
      // frame stays in buf until more bytes arrive.
      if (buf.size() - used - 9 < n) {
        break;
      }
      const char tag = buf[used];
      // This view points into buf, so each branch copies what it keeps before the erase below
      // moves the bytes.
      std::string_view bytes(buf.data() + used + 9, n);
      used += 9 + n;
      if (tag == kHeaderFrame) {
        auto header = base::ParseJSON(bytes);
        if (!header) {
          failure = Failure("the script's post table could not be read");
          break;
        }
        run.header = std::move(*header);
      } else if (tag == kProgramFrame) {
        run.programs.emplace_back(bytes);
      } else if (tag == kFailureFrame && n >= 4) {
        std::int32_t line = 0;
        std::memcpy(&line, bytes.data(), sizeof line);
        failure = ScriptFailure{std::string(bytes.substr(4)), line};
      } else if (tag == kDoneFrame) {
        done = true;
      } else {
        failure = Failure("the script's run sent what the engine cannot read");
      }
      if (done || failure) {
        break;
      }
    }
    if (done || failure) {
      break;
    }
    if (used > 0) {
      buf.erase(0, used);
      used = 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is capped at 1,000,000 ms to fit poll's int; a longer limit just takes several
    // rounds of the loop.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      continue;  // the deadline check above ends it
    }
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      failure = Failure("the script's run ended before it finished");
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(got));
    // Taken frames are already erased here, so the cap bounds the bytes still waiting to be
    // parsed. For three jobs it is four times output_bytes plus 1 MiB.
    if (buf.size() - used > cap) {
      failure = Failure("the script wrote more than the engine takes");
    }
  }
  ::close(fd);
  // A finished child exits at once; any other is ended here.
  if (!done) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  // Waiting removes the child's process entry. Its exit status is not consulted, as the frames
  // have already told how the run ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return std::unexpected(Failure(fmt::format("the script ran past its time limit of {:g} s and was stopped",
                                               std::chrono::duration<double>(limit).count())));
  }
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  return run;
}

}  // namespace spindrake::standin
