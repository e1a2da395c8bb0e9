/*
 * Tests the chain that turns a file edit into a reload event, one link at a time and without HTTP.
 * The watcher compares snapshots of the watched folders and calls back on a change; a broadcast
 * then puts a signal in the slot of each registered listener, and a stream turns its signal into
 * event text. Signals hold one pending reload at most, so several tests check that bursts fold
 * together. Timed checks poll with an upper bound, which lets them pass early and still end when
 * nothing happens.
 */
#include "server/live_reload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/server.h"
#include "support/temp_dir.h"

namespace spindrake::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// Creates missing parent folders and replaces an existing file. The temporary stream closes before
// the function returns, so a snapshot taken next sees the full file.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

const std::vector<std::string> kFolders = {"templates", "static"};

TEST(ReloadSignal, OneSlotFoldsABurstIntoOneSignal) {
  ReloadSignal s;
  // A wait of 0 ms only looks at the slot and returns at once.
  EXPECT_FALSE(s.WaitFor(0ms));
  EXPECT_TRUE(s.TrySend());
  EXPECT_FALSE(s.TrySend());  // the slot is full: this one is dropped
  // A successful wait also empties the slot, so the next one finds nothing and a later send
  // succeeds again.
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_FALSE(s.WaitFor(50ms));
  EXPECT_TRUE(s.TrySend());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(WatchSnapshot, ChangesThatCountAndThoseThatDoNot) {
  TempDir tmp{"reload-test"};
  const fs::path& base = tmp.path();
  writeFile(base / "templates" / "a.html", "a");
  writeFile(base / "static" / "js" / "b.js", "b");
  writeFile(base / "other" / "ignored.txt", "x");
  WatchSnapshot first = takeWatchSnapshot(base, kFolders);
  // Files in subfolders count, but other/ignored.txt does not, as its folder is not in the list.
  // Keys are paths relative to the base.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first.count("templates/a.html"));
  EXPECT_TRUE(first.count("static/js/b.js"));
  EXPECT_FALSE(watchSnapshotChanged(first, takeWatchSnapshot(base, kFolders)));

  // Two edits between two looks are one change.
  auto later = fs::last_write_time(base / "templates" / "a.html") + 2s;
  fs::last_write_time(base / "templates" / "a.html", later);
  fs::last_write_time(base / "static" / "js" / "b.js", later);
  WatchSnapshot edited = takeWatchSnapshot(base, kFolders);
  EXPECT_TRUE(watchSnapshotChanged(first, edited));

  // A time moved backwards is no change.
  fs::last_write_time(base / "templates" / "a.html", later - 10s);
  EXPECT_FALSE(watchSnapshotChanged(edited, takeWatchSnapshot(base, kFolders)));

  // A new file and a removed one, same count: still a change.
  WatchSnapshot before = takeWatchSnapshot(base, kFolders);
  fs::remove(base / "static" / "js" / "b.js");
  writeFile(base / "static" / "c.js", "c");
  // The new file gets an old time and the count stays at 2, so neither a newer time nor a
  // different size can explain the change; only the unknown path can.
  fs::last_write_time(base / "static" / "c.js", later - 20s);
  WatchSnapshot after = takeWatchSnapshot(base, kFolders);
  EXPECT_EQ(before.size(), after.size());
  EXPECT_TRUE(watchSnapshotChanged(before, after));

  // A removed file alone changes the count.
  fs::remove(base / "static" / "c.js");
  EXPECT_TRUE(watchSnapshotChanged(after, takeWatchSnapshot(base, kFolders)));

  // Missing folders contribute nothing.
  TempDir bare{"reload-test"};
  EXPECT_TRUE(takeWatchSnapshot(bare.path(), kFolders).empty());
}

TEST(FileWatcher, SignalsOnceForAnEditAndStopsOnRequest) {
  TempDir tmp{"reload-test"};
  writeFile(tmp.path() / "templates" / "a.html", "a");
  // Atomic because the callback runs on the watcher's thread while the test reads the count.
  std::atomic<int> changes{0};
  std::jthread watcher([&](std::stop_token st) {
    runFileWatcher(st, tmp.path(), takeWatchSnapshot(tmp.path(), watchedFolders()), 50ms, [&] { ++changes; });
  });
  // About six polling rounds of 50 ms pass without an edit. The pause also gives the thread time
  // to take its first snapshot, which here happens inside the thread, before the file is touched.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes.load(), 0);
  // Five seconds ahead of now is certain to be later than the time recorded when the file was
  // written.
  fs::last_write_time(tmp.path() / "templates" / "a.html", fs::file_time_type::clock::now() + 5s);
  for (int i = 0; i < 100 && changes.load() == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(changes.load(), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes.load(), 1);  // nothing new, no further signal
  watcher.request_stop();
  watcher.join();
}

// An edit made after the watcher was started but before its thread ran is
// still a change (the first snapshot is the caller's).
TEST(FileWatcher, AnEditBeforeTheThreadRunsIsSeen) {
  TempDir tmp{"reload-test"};
  writeFile(tmp.path() / "templates" / "a.html", "a");
  WatchSnapshot first = takeWatchSnapshot(tmp.path(), watchedFolders());
  writeFile(tmp.path() / "templates" / "b.html", "b");
  std::atomic<int> changes{0};
  // The snapshot was taken before b.html existed, so the first comparison must already differ,
  // however late the thread starts.
  std::jthread watcher([&](std::stop_token st) { runFileWatcher(st, tmp.path(), first, 10ms, [&] { ++changes; }); });
  for (int i = 0; i < 500 && changes.load() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(changes.load(), 1);
  // No join is needed: the jthread joins when destroyed, and being declared last it goes before
  // the snapshot and counter it refers to.
  watcher.request_stop();
}

TEST(LiveReloadStream, ConnectedThenReloadsAndKeepAlives) {
  auto signal = std::make_shared<ReloadSignal>();
  LiveReloadStream stream(signal, 400ms);
  EXPECT_EQ(stream.Next(0ms), "event: connected\ndata: {}\n\n");
  // An empty string means that nothing was due within the given wait; it does not mean the stream
  // has ended.
  EXPECT_EQ(stream.Next(0ms), "");
  signal->TrySend();
  signal->TrySend();
  EXPECT_EQ(stream.Next(100ms), "event: reload\ndata: {}\n\n");
  EXPECT_EQ(stream.Next(50ms), "");  // the second send folded into the first
  std::string text;
  auto start = std::chrono::steady_clock::now();
  // The keepalive falls due after 400 ms of silence, so several 100 ms calls may return empty
  // first. The three second cap ends the loop if it never comes.
  while (text.empty() && std::chrono::steady_clock::now() - start < 3s) {
    text = stream.Next(100ms);
  }
  EXPECT_EQ(text, ": keepalive\n\n");
}

TEST(ReloadListeners, RegisterBroadcastUnregister) {
  TempDir tmp{"reload-test"};
  // A null engine client is enough here, since only the listener list is used.
  auto server = Server::NewServer(nullptr, "", false,
                                  ServerOptions{(tmp.path() / "rates").string(), (tmp.path() / "meta").string()});
  ASSERT_TRUE(server) << server.error().message();
  Server& s = **server;
  auto a = std::make_shared<ReloadSignal>();
  auto b = std::make_shared<ReloadSignal>();
  auto never = std::make_shared<ReloadSignal>();
  s.liveReload().registerReloadChan(a);
  s.liveReload().registerReloadChan(b);
  s.liveReload().unregisterReloadChan(never);  // not there: nothing changes
  EXPECT_EQ(s.liveReload().reloadChanCountForTest(), 2u);
  b->TrySend();  // b is full and misses the broadcast without blocking it
  s.liveReload().broadcastReload();
  EXPECT_TRUE(a->WaitFor(0ms));
  EXPECT_TRUE(b->WaitFor(0ms));
  // The earlier send and the broadcast share one slot, so b yields a single signal.
  EXPECT_FALSE(b->WaitFor(0ms));
  s.liveReload().unregisterReloadChan(a);
  s.liveReload().broadcastReload();
  EXPECT_FALSE(a->WaitFor(0ms));
  EXPECT_TRUE(b->WaitFor(0ms));
  EXPECT_EQ(s.liveReload().reloadChanCountForTest(), 1u);
  (*server)->Close();
}

}  // namespace
}  // namespace spindrake::server
