#pragma once

// Development live reload: a file watcher over "templates" and "static",
// and the one-slot signals through which it tells each open live-reload
// stream to reload the page.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace spindrake::server {

// A signal with room for one: a send while one is pending is dropped, so a
// burst of changes gives one reload.
class ReloadSignal {
 public:
  // Never waits; false when the slot was already full.
  bool TrySend();
  // Takes the pending signal, waiting at most `d`; false when none came.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// Modification times of every file (not folder) below the given folders,
// keyed by path as walked ("templates/x.html"). Unreadable entries are
// skipped; a missing folder adds nothing.
using WatchSnapshot = std::map<std::string, std::filesystem::file_time_type>;
WatchSnapshot takeWatchSnapshot(const std::filesystem::path& base, const std::vector<std::string>& folders);

// Changed: a different number of files, or a file that is new or newer.
// A time that moved backwards is no change.
bool watchSnapshotChanged(const WatchSnapshot& previous, const WatchSnapshot& next);

// The folders the watcher follows below its base.
const std::vector<std::string>& watchedFolders();

// The watcher loop: every `interval`, a new snapshot of the watched folders
// below `base`, compared with `previous` (taken by the caller before the
// thread starts, so an edit made meanwhile is not part of it); `onChange`
// on each change. Returns when stop is requested.
void runFileWatcher(std::stop_token stop, const std::filesystem::path& base, WatchSnapshot previous,
                    std::chrono::milliseconds interval, const std::function<void()>& onChange);

inline constexpr std::chrono::milliseconds kWatchInterval{200};
inline constexpr std::chrono::seconds kLiveReloadKeepAlive{15};

// What one live-reload stream writes, step by step: the connected event
// first, then a reload event per signal and a keep-alive comment every
// `keepAlive` counted from the connection.
class LiveReloadStream {
 public:
  LiveReloadStream(std::shared_ptr<ReloadSignal> signal, std::chrono::steady_clock::duration keepAlive);

  // The next text to write, waiting at most `maxWait`; empty when nothing is
  // due yet.
  std::string Next(std::chrono::milliseconds maxWait);

 private:
  std::shared_ptr<ReloadSignal> signal_;
  std::chrono::steady_clock::duration keepAlive_;
  std::chrono::steady_clock::time_point nextKeepAlive_;
  bool connected_ = false;
};

// The open live-reload streams and, in development mode, the watcher that
// signals them.
class LiveReloadHub {
 public:
  LiveReloadHub() = default;
  LiveReloadHub(const LiveReloadHub&) = delete;
  LiveReloadHub& operator=(const LiveReloadHub&) = delete;

  void registerReloadChan(const std::shared_ptr<ReloadSignal>& ch);
  void unregisterReloadChan(const std::shared_ptr<ReloadSignal>& ch);
  // Offers one signal to every open stream without waiting.
  void broadcastReload();
  // Starts the 200 ms template and static file watcher (development mode);
  // it runs until the hub is destroyed.
  void startWatcher();
  std::size_t reloadChanCountForTest();

 private:
  std::mutex reloadMu_;
  std::vector<std::shared_ptr<ReloadSignal>> reloadChans_;  // guarded by reloadMu_
  // Last, so that it stops before the list it signals goes away.
  std::jthread watcher_;
};

}  // namespace spindrake::server
