// A writer process is killed at random points; every write it reported as
// committed must survive, and the database must stay sound.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include "base/sqlite.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta {
namespace {

namespace fs = std::filesystem;

struct Report {
  int32_t round;
  int32_t iter;
};

std::string SessionID(int round, int iter) { return "r" + std::to_string(round) + "-" + std::to_string(iter / 2 * 2); }

// Even steps insert a session, odd steps replace the metadata of the session
// just inserted; after each commit the step is written to `fd`.
[[noreturn]] void Writer(const std::string& path, int round, int fd) {
  auto store = NewStore(path);
  if (!store) {
    _exit(3);
  }
  Ctx ctx;
  for (int i = 0;; ++i) {
    std::string pid = SessionID(round, i);
    Status st;
    if (i % 2 == 0) {
      st = (*store)->UpsertSession(ctx, SessionRecord{.ProcessID = pid,
                                                      .FileID = "file-" + pid,
                                                      .OriginalFilename = "part " + pid + ".step",
                                                      .SolidCount = i,
                                                      .Metadata = {{"iter", std::to_string(i)}}});
    } else {
      st = (*store)->SetMetadata(ctx, pid, {{"iter", std::to_string(i)}, {"touched", "yes"}});
    }
    if (!st) {
      _exit(4);
    }
    Report r{round, i};
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
      _exit(5);
    }
  }
}

std::map<std::string, std::string> ReadMap(base::sqlite::Database& db, const std::string& sql) {
  std::map<std::string, std::string> out;
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  while (st) {
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) {
      break;
    }
    out[st->Text(0)] = st->Text(1);
  }
  return out;
}

std::string One(base::sqlite::Database& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  if (!st) {
    return "prepare: " + st.error().message();
  }
  auto row = st->Step();
  if (!row) {
    return "step: " + row.error().message();
  }
  return *row ? st->Text(0) : "<none>";
}

TEST(SessionStoreCrash, KilledWriterLosesNoReportedCommit) {
  fs::path dir = fs::temp_directory_path() / ("sessionmeta_crash_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "session_metadata.db").string();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> waitMs(0, 50);
  std::uniform_int_distribution<int> minReports(1, 6);
  // Latest reported metadata step per session.
  std::map<std::string, int> latest;
  int totalReports = 0;

  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      Writer(path, round, fds[1]);
    }
    close(fds[1]);
    // Let the child write for a while, reading its reports meanwhile so that
    // the pipe never fills.
    std::vector<Report> reports;
    auto readSome = [&](int timeoutMs) {
      pollfd p{fds[0], POLLIN, 0};
      while (poll(&p, 1, timeoutMs) > 0) {
        Report r;
        ssize_t n = read(fds[0], &r, sizeof r);
        if (n != static_cast<ssize_t>(sizeof r)) {
          return;
        }
        reports.push_back(r);
        timeoutMs = 0;
      }
    };
    // Most rounds kill the writer while it writes, after a few reported
    // commits and a random time (a slow, instrumented writer still gets that
    // far); some while it still opens.
    const std::size_t wantReports = round % 5 == 4 ? 0 : static_cast<std::size_t>(minReports(rng));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.size() < wantReports && std::chrono::steady_clock::now() < deadline) {
      readSome(10);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs(rng));
    while (std::chrono::steady_clock::now() < until) {
      readSome(1);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
    readSome(0);
    close(fds[0]);
    for (const Report& r : reports) {
      latest[SessionID(r.round, r.iter)] = r.iter;
    }
    totalReports += static_cast<int>(reports.size());

    // The store opens again (recovering the log) and the file is sound.
    auto store = NewStore(path);
    ASSERT_TRUE(store) << store.error().message();
    auto raw = base::sqlite::Database::Open(path);
    ASSERT_TRUE(raw);
    raw->SetBusyTimeout(5000);
    ASSERT_EQ(One(*raw, "PRAGMA integrity_check"), "ok");
    ASSERT_TRUE(raw->Exec("INSERT INTO sessions_fts(sessions_fts) VALUES('integrity-check')"));
    auto meta = ReadMap(*raw, "SELECT process_id, json_extract(metadata_json, '$.iter') FROM sessions");
    auto kv = ReadMap(*raw, "SELECT process_id, meta_value FROM session_metadata_kv WHERE meta_key = 'iter'");
    auto fts = ReadMap(*raw, "SELECT process_id, count(*) FROM sessions_fts GROUP BY process_id");
    for (const auto& [pid, iter] : latest) {
      ASSERT_TRUE(meta.contains(pid)) << pid << " lost";
      // A step may have committed after its report was the last one read.
      int stored = std::stoi(meta[pid]);
      ASSERT_TRUE(stored == iter || stored == iter + 1) << pid << ": stored " << stored << ", reported " << iter;
      ASSERT_EQ(kv[pid], meta[pid]) << pid;
      ASSERT_EQ(fts[pid], "1") << pid;
    }
    if (!latest.empty()) {
      auto check = (*store)->GetMetadata(Ctx(), latest.rbegin()->first);
      ASSERT_TRUE(check && check->contains("iter")) << latest.rbegin()->first;
    }
  }
  EXPECT_GT(totalReports, 100) << "the writer barely ran";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::sessionmeta
