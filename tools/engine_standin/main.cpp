// spin-drake-engine: the stand-in CAM engine. Keeps the engine's launch
// contract: --port N [--no-stdin-lifeline], binds 127.0.0.1, prints the ready
// line, exits when its standard input ends.

#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "engine_standin/standin.h"

namespace {

extern "C" char** environ;  // NOLINT: POSIX global

// Test switch: SPINDRAKE_STANDIN_DUMP names a file that receives our command
// line, environment and working directory as JSON, so launch tests can read
// what the supervisor passed.
void DumpLaunch(int argc, char** argv) {
  const char* path = std::getenv("SPINDRAKE_STANDIN_DUMP");
  if (path == nullptr || *path == '\0') {
    return;
  }
  spindrake::base::Json args = spindrake::base::Json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  spindrake::base::Json env = spindrake::base::Json::array();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    env.push_back(*e);
  }
  char cwd[PATH_MAX];
  std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  std::ofstream(path) << spindrake::base::DumpJSON({{"args", args}, {"env", env}, {"cwd", dir}});
}

int Usage() {
  std::fprintf(stderr, "usage: spin-drake-engine --port N [--no-stdin-lifeline]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using spindrake::standin::EngineStandin;
  DumpLaunch(argc, argv);
  int port = 0;
  bool lifeline = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || p < 0 || p > 65535) {
        return Usage();
      }
      port = static_cast<int>(p);
    } else if (arg == "--no-stdin-lifeline") {
      lifeline = false;
    } else {
      return Usage();
    }
  }

  // Signals are taken by one thread; everything else runs with them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  spindrake::standin::StandinOptions opts;
  const char* token = std::getenv("VEXO_ENGINE_TOKEN");
  opts.token = token ? std::string(token) : std::string();
  // The token is compared exactly; stray blanks from a shell are dropped.
  while (!opts.token.empty() && std::isspace(static_cast<unsigned char>(opts.token.back()))) {
    opts.token.pop_back();
  }
  while (!opts.token.empty() && std::isspace(static_cast<unsigned char>(opts.token.front()))) {
    opts.token.erase(0, 1);
  }
  opts.port = port;
  if (opts.token.empty()) {
    std::fprintf(stderr, "spin-drake-engine: VEXO_ENGINE_TOKEN is not set; every call but /health is refused\n");
  }
  auto engine = EngineStandin::Start(opts);
  if (!engine) {
    std::fprintf(stderr, "spin-drake-engine: %s\n", engine.error().message().c_str());
    return 1;
  }

  // Test switch: SPINDRAKE_STANDIN_FORGOTTEN lists session ids (comma
  // separated) answered as no longer held, as a restarted engine answers.
  if (const char* forgotten = std::getenv("SPINDRAKE_STANDIN_FORGOTTEN")) {
    std::string_view rest = forgotten;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string id(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!id.empty()) {
        (*engine)->sessions().Put(id, spindrake::base::Json::object());
        (*engine)->sessions().Evict(id);
      }
    }
  }

  spindrake::base::Json ready = {{"port", (*engine)->port()}, {"protocol", "grpc"}};
  std::printf("SPINDRAKE_ENGINE_READY %s\n", spindrake::base::DumpJSON(ready).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "spin-drake-engine (stand-in %s) listening on 127.0.0.1:%d\n",
               spindrake::standin::kStandinVersion, (*engine)->port());

  if (lifeline) {
    std::thread([] {
      char buf[256];
      for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) {
          break;
        }
      }
      // Nothing is kept on disk, so there is nothing to flush but our output.
      std::fflush(nullptr);
      _exit(0);
    }).detach();
  }

  int sig = 0;
  sigwait(&sigs, &sig);
  std::fflush(nullptr);
  _exit(0);
}
