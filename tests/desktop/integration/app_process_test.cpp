#include <gtest/gtest.h>

#include <httplib.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/random.h"
#include "platform/env.h"
#include "platform/process.h"

namespace spindrake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose environment holds `marker` (the application and the engine
// it started both inherit it), with their parent ids.
std::vector<std::pair<pid_t, pid_t>> markedProcesses(const std::string& marker) {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    std::ifstream env(entry.path() / "environ", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (data.find(marker) == std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string statLine;
    std::getline(stat, statLine);
    auto close = statLine.rfind(')');
    if (close == std::string::npos || close + 4 >= statLine.size()) {
      continue;
    }
    char state = statLine[close + 2];
    if (state == 'Z') {
      continue;
    }
    pid_t ppid = std::stoi(statLine.substr(close + 4));
    out.emplace_back(std::stoi(name), ppid);
  }
  return out;
}

// A listening TCP socket as the kernel reports it (what `ss -ltn` shows).
struct Listener {
  std::string address;  // "127.0.0.1", "::1"
  unsigned backlog = 0;  // the queue length the socket listens with
};

// The listening sockets on `port`, asked of the kernel over sock_diag.
std::vector<Listener> listenersOn(int port) {
  std::vector<Listener> out;
  for (int family : {AF_INET, AF_INET6}) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
      ADD_FAILURE() << "netlink socket: " << std::strerror(errno);
      return out;
    }
    struct {
      nlmsghdr hdr;
      inet_diag_req_v2 req;
    } msg{};
    msg.hdr.nlmsg_len = sizeof msg;
    msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<__u8>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_LISTEN;
    if (::send(fd, &msg, sizeof msg, 0) < 0) {
      ADD_FAILURE() << "netlink send: " << std::strerror(errno);
      ::close(fd);
      return out;
    }
    char buf[16384];
    bool done = false;
    while (!done) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) != port) {
          continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, d->id.idiag_src, text, sizeof text);
        // For a listening socket the "write queue" is its backlog.
        out.push_back(Listener{text, d->idiag_wqueue});
      }
    }
    ::close(fd);
  }
  return out;
}

unsigned systemBacklogCap() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  unsigned v = 0;
  f >> v;
  return v;
}

bool waitNoMarked(const std::string& marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (markedProcesses(marker).empty()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return markedProcesses(marker).empty();
}

// The application run as a child with a private home and a marked environment.
class AppProcess {
 public:
  explicit AppProcess(std::vector<std::string> args) {
    home_ = fs::temp_directory_path() / ("app_process_" + std::to_string(::getpid()) + "_" + *base::RandomHex(4));
    fs::create_directories(home_);
    marker_ = "SPINDRAKE_TEST_MARK=" + *base::RandomHex(8);
    std::vector<std::string> env;
    for (const auto& e : platform::ProcessEnviron()) {
      if (e.starts_with("VEXO_") || e.starts_with("PORT=") || e.starts_with("XDG_") || e.starts_with("HOME=")) {
        continue;
      }
      env.push_back(e);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / "cache").string());
    env.push_back("CI=true");
    env.push_back(marker_);
    platform::ProcessOptions opts;
    opts.Path = SPINDRAKE_APP_BIN;
    opts.Args = std::move(args);
    opts.Env = env;
    opts.Dir = home_.string();
    opts.StdoutSink = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      stdout_.append(chunk);
      cv_.notify_all();
    };
    opts.StderrSink = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      stderr_.append(chunk);
      cv_.notify_all();
    };
    auto p = platform::Process::Start(std::move(opts));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) {
      proc_ = std::move(*p);
    }
  }
  ~AppProcess() {
    if (proc_ && !proc_->Exited()) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Waits until standard output matches `re`; the first group.
  std::string waitStdout(const std::regex& re, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::smatch m;
    cv_.wait_for(lock, limit, [&] { return std::regex_search(stdout_, m, re); });
    return std::regex_search(stdout_, m, re) ? m[1].str() : std::string();
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // The exit code, or nothing when still running after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    auto st = proc_->WaitFor(limit);
    if (!st) {
      return std::nullopt;
    }
    (void)proc_->WaitOutputClosed(2s);
    if (*st) {
      return 0;
    }
    const auto* es = st->error().As<platform::ExitState>();
    return es ? es->code : -1;
  }
  pid_t pid() const { return proc_->Pid(); }
  const std::string& marker() const { return marker_; }

 private:
  fs::path home_;
  std::string marker_;
  std::unique_ptr<platform::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
};

const std::vector<std::string> kSpawnArgs = {"-port", "0", "-no-browser", "-no-tray", "-spawn-engine",
                                             "-engine-bin", SPINDRAKE_STANDIN_BIN};

TEST(AppProcessTest, ServesWithItsEngineAndStopsOnSIGTERM) {
  AppProcess app(kSpawnArgs);
  const std::string port = app.waitStdout(std::regex(R"( Listening on: http://localhost:(\d+)\n)"), 30s);
  ASSERT_FALSE(port.empty()) << "stdout:\n" << app.out() << "\nstderr:\n" << app.err();
  EXPECT_NE(port, "0");
  EXPECT_NE(app.out().find(" Connected to Vexo API: http://127.0.0.1:"), std::string::npos) << app.out();

  httplib::Client http("127.0.0.1", std::stoi(port));
  auto res = http.Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("hx-post=\"/upload\""), std::string::npos);

  // The stand-in runs as the application's child.
  int children = 0;
  for (auto [pid, ppid] : markedProcesses(app.marker())) {
    if (ppid == app.pid()) {
      ++children;
    }
  }
  EXPECT_EQ(children, 1);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  auto code = app.waitExit(6s);
  ASSERT_TRUE(code.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*code, 0) << app.err();
  EXPECT_TRUE(waitNoMarked(app.marker(), 3s)) << "the engine outlived the application";
}

TEST(AppProcessTest, OccupiedPortExitsOneWithoutAnEngine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  std::vector<std::string> args = kSpawnArgs;
  args[1] = port;
  AppProcess app(args);
  auto code = app.waitExit(30s);
  ::close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string want = "Failed to listen on 127.0.0.1:" + port + ": listen tcp 127.0.0.1:" + port +
                           ": bind: address already in use";
  EXPECT_NE(app.err().find(want), std::string::npos) << app.err();
  EXPECT_EQ(app.out().find("Listening on"), std::string::npos) << "no banner before the listener is bound";
  EXPECT_TRUE(waitNoMarked(app.marker(), 3s)) << "the engine outlived the application";
}

// Nothing signs in a peer on the network, so the application listens on
// loopback alone unless told otherwise, and with the system's full backlog:
// both read from the kernel's own record of the sockets.
TEST(AppProcessTest, ListensOnLoopbackWithTheFullBacklogUnlessToldOtherwise) {
  const unsigned want = std::min<unsigned>(SOMAXCONN, systemBacklogCap());
  ASSERT_GT(want, 5u);
  {
    AppProcess app(kSpawnArgs);
    const std::string port = app.waitStdout(std::regex(R"( Listening on: http://localhost:(\d+)\n)"), 30s);
    ASSERT_FALSE(port.empty()) << "stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    EXPECT_EQ(app.out().find("Warning"), std::string::npos) << app.out();
    auto listeners = listenersOn(std::stoi(port));
    ASSERT_FALSE(listeners.empty());
    bool v4 = false;
    for (const Listener& l : listeners) {
      EXPECT_TRUE(l.address == "127.0.0.1" || l.address == "::1") << l.address;
      EXPECT_EQ(l.backlog, want) << l.address;
      v4 = v4 || l.address == "127.0.0.1";
    }
    EXPECT_TRUE(v4);
  }
  {
    std::vector<std::string> args = kSpawnArgs;
    args.push_back("-listen-all");
    AppProcess app(args);
    const std::string port = app.waitStdout(std::regex(R"( Listening on: http://localhost:(\d+)\n)"), 30s);
    ASSERT_FALSE(port.empty()) << "stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    EXPECT_NE(app.out().find(" Warning:      Listening on all network interfaces"), std::string::npos) << app.out();
    auto listeners = listenersOn(std::stoi(port));
    bool any = false;
    for (const Listener& l : listeners) {
      EXPECT_TRUE(l.address == "0.0.0.0" || l.address == "::") << l.address;
      EXPECT_EQ(l.backlog, want) << l.address;
      any = any || l.address == "0.0.0.0";
    }
    EXPECT_TRUE(any);
  }
}

TEST(AppProcessTest, HelpAndBadFlags) {
  {
    AppProcess app({"-h"});
    auto code = app.waitExit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(app.err().find("Usage of spindrake:"), std::string::npos);
  }
  {
    AppProcess app({"-no-such-flag"});
    auto code = app.waitExit(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 2);
    EXPECT_NE(app.err().find("flag provided but not defined: -no-such-flag"), std::string::npos);
  }
}

}  // namespace
}  // namespace spindrake
