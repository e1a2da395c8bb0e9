/*
 * Starts child processes and follows each one to its end through a State shared by the Process
 * object and detached threads. Start prepares everything that allocates, forks on the one
 * ForkThread and learns over a close-on-exec pipe whether the exec worked. From then on StartDrain
 * threads pass output to the sinks, and a StartWaiter thread reaps the child, stores the result
 * and runs the exit callbacks. State::mu orders Kill against the reaping, and State::cv wakes
 * those who wait for the exit or for the outputs to close.
 */
#include "platform/process.h"
#include "base/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/env.h"
#include "platform/process_tie.h"

namespace spindrake::platform {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Go's names of the common signals, as its process state prints them.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

// Forks happen on one thread that lives as long as the application: the
// parent-death signal of a tied child follows the thread that forked it, so
// forking from a short-lived caller thread would kill the child with it.
class ForkThread {
 public:
  static ForkThread& Get() {
    static auto* t = new ForkThread();  // never destroyed: children may outlive statics
    return *t;
  }

  // Blocks until Loop has run `fn`, which keeps the queued pointer to it valid. Ids are handed out
  // in queue order, so with jobs 1 and 2 pending, done_ = 2 also satisfies the caller of job 1. A
  // job must not call Run itself: Loop would wait for its own thread.
  void Run(const std::function<void()>& fn) {
    std::unique_lock lock(mu_);
    std::uint64_t id = ++next_;
    queue_.push_back({id, &fn});
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ >= id; });
  }

 private:
  struct Job {
    std::uint64_t id;
    const std::function<void()>* fn;
  };

  ForkThread() {
    // Start with no signals blocked, so children inherit a clean mask.
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job.fn)();
      lock.lock();
      done_ = job.id;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;     // guarded by mu_
  std::uint64_t next_ = 0;    // guarded by mu_
  std::uint64_t done_ = 0;    // guarded by mu_; jobs run in order
};

using Fd = base::UniqueFd;

base::Status MakePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("pipe: {}", ErrnoText(errno)));
  }
  r = Fd(fds[0]);
  w = Fd(fds[1]);
  return {};
}

// PATH search for a bare name, done before the fork.
std::string LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos || name.empty()) {
    return name;
  }
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // No break here: the last PATH entry wins, as it does in DedupEnv.
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) {
      path = e.substr(5);
    }
  }
  size_t start = 0;
  // The <= admits the empty piece after a trailing colon: "/a:" has size 3, start goes 0, 3, 4,
  // and the candidates are /a/name and ./name. An empty piece means the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string dir = path.substr(start, end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    start = end + 1;
  }
  return name;
}

// In the child: make `fd` the descriptor `target`, without close-on-exec.
int MoveTo(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand; a copy made by dup2 starts without it.
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  return ::dup2(fd, target) < 0 ? -1 : 0;
}

// Runs in the forked child, hence _exit, which skips the exit handlers and stdio buffers copied
// from the parent. `stage` selects the message in Start: 3 is chdir, 4 is exec, others get the
// general one.
[[noreturn]] void ChildFail(int errPipe, int stage, int err) {
  int msg[2] = {stage, err};
  (void)!::write(errPipe, msg, sizeof msg);
  ::_exit(127);
}

}  // namespace

std::string ExitState::String() const {
  if (signal != 0) {
    std::string s = "signal: " + SignalName(signal);
    if (core) {
      s += " (core dumped)";
    }
    return s;
  }
  return fmt::format("exit status {}", code);
}

base::Status ExitStatusError(const ExitState& st) {
  if (st.Success()) {
    return {};
  }
  return base::Fail(base::Error::FromValue(st, st.String()));
}

// The first pass notes the last index of each name, the second keeps only the entries at that
// index. {"A=1", "B=2", "A=3"} gives A at 2 and B at 1, so the result is {"B=2", "A=3"}. An entry
// without '=' counts as a name in full.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string& e = env[i];
    size_t eq = e.find('=');
    last[eq == std::string::npos ? e : e.substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string& e = env[i];
    size_t eq = e.find('=');
    if (last[eq == std::string::npos ? e : e.substr(0, eq)] == i) {
      out.push_back(e);
    }
  }
  return out;
}

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

base::Result<size_t> PipeEnd::Read(char* buf, size_t n) {
  if (fd_ < 0) {
    return base::Fail("read: file already closed");
  }
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) {
      return static_cast<size_t>(r);
    }
    if (errno != EINTR) {
      return base::Fail(base::Errorf("read: {}", ErrnoText(errno)));
    }
  }
}

base::Result<size_t> PipeEnd::Write(std::string_view bytes) {
  if (fd_ < 0) {
    return base::Fail("write: file already closed");
  }
  // A pipe may take fewer bytes than offered, so the loop resumes at `done`.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Fail(base::Errorf("write: {}", ErrnoText(errno)));
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

base::Status PipeEnd::Close() {
  if (fd_ < 0) {
    return base::Fail("close: file already closed");
  }
  // Forget the descriptor before closing it: its number may be reused straight away, and neither a
  // later Close nor the destructor may touch it then. EINTR counts as closed, since Linux has
  // released the descriptor by that point.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return base::Fail(base::Errorf("close: {}", ErrnoText(errno)));
  }
  return {};
}

struct Process::State {
  pid_t pid = -1;
  bool tied = true;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool exited = false;  // guarded by mu; set once the child is reaped
  base::Status result;  // guarded by mu
  std::vector<std::function<void(const base::Status&)>> on_exit;  // guarded by mu
  int open_outputs = 0;  // guarded by mu; drain threads still reading
};

namespace {

void StartDrain(const std::shared_ptr<Process::State>& st, Fd fd, OutputSink sink) {
  {
    // Counted before the thread exists, so WaitOutputClosed cannot report closed while a drain is
    // about to start.
    std::lock_guard lock(st->mu);
    ++st->open_outputs;
  }
  std::thread([st, raw = fd.release(), sink = std::move(sink)] {
    Fd f(raw);
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // End of stream comes once each holder of the write end has closed it, so a grandchild that
      // inherited it keeps this thread going after the child's exit. Read errors other than EINTR
      // end the drain the same way.
      if (n <= 0) {
        break;
      }
      if (sink) {
        sink(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    f.reset();
    std::lock_guard lock(st->mu);
    --st->open_outputs;
    st->cv.notify_all();
  }).detach();
}

void StartWaiter(const std::shared_ptr<Process::State>& st) {
  std::thread([st] {
    // Wait without reaping first: while the zombie exists its pid cannot be
    // reused, so Kill (which holds mu) never hits a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::vector<std::function<void(const base::Status&)>> fns;
    base::Status result;
    {
      // Releasing the group, reaping and setting `exited` form one step under mu: Kill sees either
      // a pid that still belongs to the child or exited == true.
      std::lock_guard lock(st->mu);
      if (st->tied) {
        ReleaseSupervisedGroup(st->pid);
      }
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(st->pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      // If waitpid fails, code keeps its -1 and signal its 0, so the result is the error "exit
      // status -1" and not success.
      ExitState es;
      if (r == st->pid && WIFSIGNALED(status)) {
        es.signal = WTERMSIG(status);
        es.core = WCOREDUMP(status);
      } else if (r == st->pid) {
        es.code = WEXITSTATUS(status);
      }
      st->result = ExitStatusError(es);
      st->exited = true;
      result = st->result;
      fns.swap(st->on_exit);
      st->cv.notify_all();
    }
    for (auto& fn : fns) {
      fn(result);
    }
  }).detach();
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(ProcessOptions opts) {
  std::vector<std::string> env = opts.Env ? DedupEnv(*opts.Env) : ProcessEnviron();
  std::string path = LookPath(opts.Path, env);
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.Path);
  argv_s.insert(argv_s.end(), opts.Args.begin(), opts.Args.end());
  // argv and envp point into argv_s and env, so those must not change after this. All of it is
  // built before the fork, as the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    return base::Fail(base::Errorf("open /dev/null: {}", ErrnoText(errno)));
  }
  Fd inR, inW, outR, outW, errR, errW, execR, execW;
  if (opts.PipeStdin) {
    if (auto s = MakePipe(inR, inW); !s) {
      return base::Fail(base::Error::Classed(ErrStdinPipe, s.error()));
    }
  }
  // With both set, PipeStdout wins: the read end goes to the caller and StdoutSink is not used.
  bool outPiped = opts.PipeStdout || static_cast<bool>(opts.StdoutSink);
  if (outPiped) {
    if (auto s = MakePipe(outR, outW); !s) {
      return base::Fail(opts.PipeStdout ? base::Error::Classed(ErrStdoutPipe, s.error()) : s.error());
    }
  }
  bool errPiped = static_cast<bool>(opts.StderrSink);
  if (errPiped) {
    if (auto s = MakePipe(errR, errW); !s) {
      return base::Fail(s.error());
    }
  }
  // Both ends are close-on-exec: a successful exec closes the child's write end and the parent
  // reads end of stream, while a failure first sends {stage, errno}.
  if (auto s = MakePipe(execR, execW); !s) {
    return base::Fail(s.error());
  }
  const int childIn = opts.PipeStdin ? inR.get() : devnull.get();
  const int childOut = outPiped ? outW.get() : devnull.get();
  const int childErr = errPiped ? errW.get() : devnull.get();
  const char* dir = opts.Dir.empty() ? nullptr : opts.Dir.c_str();
  const bool tie = opts.TieToParent;
  const pid_t parent = ::getpid();
  const int execFd = execW.get();

  pid_t pid = -1;
  int forkErr = 0;
  ForkThread::Get().Run([&] {
    // fork returns on this thread in both processes. The child never returns from the lambda: it
    // ends in execve or ChildFail.
    pid = ::fork();
    if (pid < 0) {
      forkErr = errno;
      return;
    }
    if (pid != 0) {
      return;
    }
    // The child: async-signal-safe calls only.
    // Keep the standard descriptors out of the way of the dup2 below.
    int in = childIn, out = childOut, err = childErr;
    if (MoveTo(in, 0) != 0 || MoveTo(out, 1) != 0 || MoveTo(err, 2) != 0) {
      ChildFail(execFd, 1, errno);
    }
    // Descriptors opened elsewhere without close-on-exec stay with us.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Either branch makes the child a group leader whose group id equals its pid, which Kill
    // relies on when it signals -pid.
    if (tie) {
      int e = TieChildToParent(parent);
      if (e != 0) {
        ChildFail(execFd, 2, e);
      }
    } else if (::setsid() < 0) {
      ChildFail(execFd, 2, errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) {
      ChildFail(execFd, 3, errno);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ChildFail(execFd, 4, errno);
  });
  if (pid < 0) {
    return base::Fail(base::Errorf("fork/exec {}: {}", opts.Path, ErrnoText(forkErr)));
  }
  // Our copies of the child's ends must go before the read below. With execW still open here, that
  // read would never see end of stream after a good exec; with outW or errW open, the drains would
  // never finish.
  execW.reset();
  inR.reset();
  outW.reset();
  errW.reset();

  int msg[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(execR.get(), msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // No waiter thread exists yet for this child, so it is reaped here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (msg[0]) {
      case 3:
        return base::Fail(base::Errorf("chdir {}: {}", opts.Dir, ErrnoText(msg[1])));
      case 4:
        return base::Fail(base::Errorf("fork/exec {}: {}", opts.Path, ErrnoText(msg[1])));
      default:
        return base::Fail(base::Errorf("start {}: {}", opts.Path, ErrnoText(msg[1])));
    }
  }

  std::unique_ptr<Process> p(new Process());
  p->state_ = std::make_shared<State>();
  p->state_->pid = pid;
  p->state_->tied = tie;
  if (opts.PipeStdin) {
    p->stdin_ = std::make_unique<PipeEnd>(inW.release());
  }
  if (opts.PipeStdout) {
    p->stdout_ = std::make_unique<PipeEnd>(outR.release());
  } else if (outPiped) {
    StartDrain(p->state_, std::move(outR), std::move(opts.StdoutSink));
  }
  if (errPiped) {
    StartDrain(p->state_, std::move(errR), std::move(opts.StderrSink));
  }
  StartWaiter(p->state_);
  return p;
}

// Wait returns once the waiter has reaped the killed child. The waiter and drain threads hold
// their own reference to State, so they may finish after this object is gone.
Process::~Process() {
  if (state_ && state_->tied && !Exited()) {
    (void)Kill();
    (void)Wait();
  }
}

pid_t Process::Pid() const { return state_->pid; }

base::Status Process::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->exited; });
  return state_->result;
}

std::optional<base::Status> Process::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout, [&] { return state_->exited; })) {
    return std::nullopt;
  }
  return state_->result;
}

bool Process::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->exited;
}

// The check and the push share one hold of the lock, and the waiter sets `exited` and takes the
// list under that same lock, so a callback is either in the list or called here, neither lost nor
// run twice.
void Process::OnExit(std::function<void(const base::Status&)> fn) const {
  base::Status result;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->exited) {
      state_->on_exit.push_back(std::move(fn));
      return;
    }
    result = state_->result;
  }
  fn(result);
}

base::Status Process::Kill() const {
  std::lock_guard lock(state_->mu);
  if (state_->exited) {
    return base::Fail(ErrProcessDone);
  }
  // The child leads its own group (tied or in its own session); killing the
  // group takes whatever it started along.
  if (::kill(-state_->pid, SIGKILL) != 0) {
    if (errno != ESRCH || ::kill(state_->pid, SIGKILL) != 0) {
      return base::Fail(base::Errorf("kill pid {}: {}", state_->pid, ErrnoText(errno)));
    }
  }
  return {};
}

// Does not wait for the child itself: with no drained streams the count is 0 and this returns true
// at once, even while the child runs.
bool Process::WaitOutputClosed(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->open_outputs == 0; });
}

}  // namespace spindrake::platform
