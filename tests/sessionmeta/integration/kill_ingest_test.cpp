// An ingesting process is killed at random points: every bundle directory
// left under a bundle id must be complete, and the next open clears what the
// interrupted ingestion was writing.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/sha256.h"
#include "sessionmeta/internal.h"
#include "sessionmeta/store.h"
#include "../zip_builder.h"

namespace spindrake::sessionmeta {
namespace {

namespace fs = std::filesystem;

// Together the entries make 24 times 384 KiB, or 9 MiB, so that writing them takes long enough for
// a kill to land in the middle.
constexpr int kEntries = 24;
constexpr size_t kEntrySize = 384 * 1024;

// The same seed gives the same bytes, and random bytes hardly compress, so even deflated entries
// keep the archive large.
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

std::string EntryName(int i) { return "parts/p" + std::to_string(i) + ".step"; }

// Ingests the two uploads in turn for ever, reporting each finished id.
[[noreturn]] void Ingester(const std::string& dbPath, const std::string& zip, const std::string& single, int fd) {
  auto store = NewStore(dbPath);
  if (!store) {
    // Each failure has its own exit code. `_exit` skips the exit handlers and buffered output that
    // the child inherited from the test process.
    _exit(3);
  }
  for (int i = 0;; ++i) {
    auto b = (i % 2 == 0) ? (*store)->IngestUpload(zip, "job.zip", false)
                          : (*store)->IngestUpload(single, "one.step", false);
    if (!b) {
      _exit(4);
    }
    // The newline marks a complete id. A line this short is written to the pipe in one piece, so a
    // kill cannot leave half of it.
    std::string line = b->FileID + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      _exit(5);
    }
  }
}

TEST(KillDuringIngest, LeavesCompleteBundlesOrNone) {
  const fs::path dir = fs::temp_directory_path() / ("sessionmeta_kill_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dbPath = (dir / "session_metadata.db").string();
  const std::string bundles = (dir / "bundles").string();

  testing::ZipBuilder z;
  for (int i = 0; i < kEntries; ++i) {
    // Even entries are deflated and odd ones stored, so both ways of extraction get interrupted.
    z.Add(EntryName(i), Noise(kEntrySize, static_cast<uint32_t>(i)), /*deflate=*/i % 2 == 0);
  }
  const std::string zip = z.Build();
  const std::string single = Noise(6 << 20, 99);
  const std::string zipSHA = base::SHA256Hex(zip);
  const std::string singleSHA = base::SHA256Hex(single);

  // The fixed seed repeats the delays, but where a kill strikes still depends on the machine.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(5, 250);
  int interrupted = 0;
  std::set<std::string> reported;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Never returns, so the child cannot run on into the parent's part of the test.
      Ingester(dbPath, zip, single, fds[1]);
    }
    // The parent must give up its write end, or the read loop below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string ids;
    if (round == 0) {
      // On a loaded machine no ingestion may finish within the random delays;
      // let the first round finish one, so the check of reported bundles has
      // something to check.
      pollfd pfd{fds[0], POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "no ingestion finished within 60 s";
      char first[256];
      ssize_t n = read(fds[0], first, sizeof first);
      ASSERT_GT(n, 0);
      ids.append(first, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Ending without a signal would mean that opening, ingesting or reporting had failed in the
    // child.
    ASSERT_TRUE(WIFSIGNALED(status)) << "ingester ended by itself with status " << status;
    char buf[4096];
    // Reports written before the kill stay in the pipe and are read here until end of file.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      ids.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    for (size_t start = 0, nl; (nl = ids.find('\n', start)) != std::string::npos; start = nl + 1) {
      reported.insert(ids.substr(start, nl - start));
    }

    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bundles, ec)) {
      const std::string name = e.path().filename().string();
      // A work directory may be in any state; it only counts as proof that a kill struck during
      // ingestion.
      if (name.starts_with(kIngestDirPrefix)) {
        ++interrupted;
        continue;
      }
      SCOPED_TRACE(name);
      auto text = base::ReadFile(e.path() / "bundle_meta.json");
      ASSERT_TRUE(text) << "bundle without bundle_meta.json";
      auto meta = UnmarshalBundleMeta(*text);
      ASSERT_TRUE(meta) << meta.error().message();
      EXPECT_EQ(meta->FileID, name);
      if (meta->IsZipBundle) {
        EXPECT_EQ(meta->SHA256, zipSHA);
        for (int i = 0; i < kEntries; ++i) {
          // On a missing file the call sets `ec` and returns the largest value, so the comparison
          // fails without an exception.
          EXPECT_EQ(fs::file_size(e.path() / EntryName(i), ec), kEntrySize) << EntryName(i);
        }
      } else {
        EXPECT_EQ(meta->SHA256, singleSHA);
        EXPECT_EQ(fs::file_size(e.path() / "one.step", ec), single.size());
      }
    }
    // Reopening removes the interrupted work directory.
    auto store = NewStore(dbPath);
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& e : fs::directory_iterator(bundles, ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kIngestDirPrefix)) << e.path();
    }
  }
  // Checked after the last round, so a bundle reported early must have survived every later kill
  // and reopening.
  for (const auto& id : reported) {
    EXPECT_TRUE(fs::exists(fs::path(bundles) / id / "bundle_meta.json")) << "reported bundle lost: " << id;
  }
  // The kills must have struck during ingestion at least sometimes.
  EXPECT_GT(interrupted, 0);
  EXPECT_GT(reported.size(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace spindrake::sessionmeta
