// Ordinary requests with and without open progress streams. Every open
// stream holds an HTTP worker for as long as it is open; the server's pool
// must leave enough for the rest. Prints the latency of ordinary requests in
// both phases and fails (exit status 1) on any failed request or stream.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/progress/progress.h"
#include "support/app_standin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using spindrake::testsupport::AppWithStandin;

struct Phase {
  std::vector<double> ms;  // latency of each successful request
  int failures = 0;
  double wallMs = 0;
};

// `clients` threads at once, each sending `perClient` requests on its own
// connection, all starting together.
Phase runOrdinary(const AppWithStandin& app, int clients, int perClient, const std::vector<std::string>& paths) {
  Phase out;
  std::mutex mu;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto c = app.Client();
      c.set_connection_timeout(10, 0);
      std::vector<double> mine;
      int failed = 0;
      ++ready;
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int k = 0; k < perClient; ++k) {
        const std::string& path = paths[(i + k) % paths.size()];
        auto start = Clock::now();
        auto res = c.Get(path);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!res || res->status != 200) {
          ++failed;
          std::fprintf(stderr, "request %s failed: %s\n", path.c_str(),
                       res ? std::to_string(res->status).c_str() : httplib::to_string(res.error()).c_str());
        } else {
          mine.push_back(ms);
        }
      }
      std::lock_guard lock(mu);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
      out.failures += failed;
    });
  }
  while (ready.load() < clients) {
    std::this_thread::sleep_for(1ms);
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  out.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void report(const char* name, const Phase& p) {
  std::printf("%-26s requests %5zu  failures %d  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  max %7.2f ms  wall %8.1f ms\n",
              name, p.ms.size(), p.failures, pct(p.ms, 50), pct(p.ms, 95), pct(p.ms, 99),
              p.ms.empty() ? 0 : *std::max_element(p.ms.begin(), p.ms.end()), p.wallMs);
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 100;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const int perClient = argc > 3 ? std::atoi(argv[3]) : 5;

  AppWithStandin app({.grpc = true});
  // Sessions whose engine streams stay open and silent, as during a long
  // analysis; and one finished session for the ordinary requests.
  std::vector<std::string> ids;
  for (int i = 0; i < streams; ++i) {
    std::string id = "load-" + std::to_string(i);
    if (!app.engine().sessions().AddFromFixture("round_tube", id)) {
      std::fprintf(stderr, "cannot add session %s\n", id.c_str());
      return 1;
    }
    spindrake::standin::SessionStore::EventScript script;
    script.events = {{{"event_type", "progress"}, {"progress", 0.1}, {"stage", "Meshing"}}};
    script.hold_open = true;
    app.engine().sessions().ScriptEvents(id, script);
    ids.push_back(id);
  }
  if (!app.engine().sessions().AddFromFixture("round_tube", "load-done")) {
    return 1;
  }
  // Ordinary requests: the start page, a status fragment (one engine call
  // and a render) and a static file.
  const std::vector<std::string> paths = {"/", "/process/load-done/status", "/static/htmx.min.js", "/dev/ping"};

  // Warm up (template set, store, connections).
  (void)runOrdinary(app, 8, 4, paths);
  Phase before = runOrdinary(app, clients, perClient, paths);

  // Open the streams and wait until each has its first engine event.
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::atomic<int> streamFailures{0};
  std::vector<std::thread> readers;
  for (const auto& id : ids) {
    readers.emplace_back([&, id] {
      auto c = app.Client();
      c.set_read_timeout(60, 0);
      std::string text;
      bool counted = false;
      auto res = c.Get("/process/" + id + "/events", [&](const char* d, size_t n) {
        text.append(d, n);
        if (!counted && text.find("event: progress") != std::string::npos) {
          counted = true;
          ++live;
        }
        return !stop.load();
      });
      if (!counted) {
        ++streamFailures;
        std::fprintf(stderr, "stream %s failed: %s\n", id.c_str(),
                     res ? "ended early" : httplib::to_string(res.error()).c_str());
      }
    });
  }
  const auto openBy = Clock::now() + 20s;
  while (live.load() + streamFailures.load() < streams && Clock::now() < openBy) {
    std::this_thread::sleep_for(10ms);
  }
  const int open = live.load();
  Phase during = runOrdinary(app, clients, perClient, paths);
  const bool stillOpen = spindrake::server::openProgressStreamsForTest() >= static_cast<std::size_t>(open);

  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  // Streams whose browsers left are released (the heartbeat finds out).
  const auto releaseBy = Clock::now() + 20s;
  while (spindrake::server::openProgressStreamsForTest() != 0 && Clock::now() < releaseBy) {
    std::this_thread::sleep_for(20ms);
  }

  std::printf("open progress streams: %d of %d (still open during the second phase: %s)\n", open, streams,
              stillOpen ? "yes" : "no");
  report("without open streams", before);
  report("with open streams", during);
  std::printf("streams left running after the browsers left: %zu\n", spindrake::server::openProgressStreamsForTest());
  const bool ok = open == streams && streamFailures.load() == 0 && before.failures == 0 && during.failures == 0 &&
                  stillOpen && spindrake::server::openProgressStreamsForTest() == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
