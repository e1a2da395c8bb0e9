/*
 * Turns edits under the watched folders into server-sent events for open pages. A background
 * thread compares directory snapshots and, on a difference, the hub offers a signal to every
 * registered stream; each stream's Next call takes its signal and returns the text to write.
 * Watcher and streams share only the one-slot signals, each with its own mutex, so a slow stream
 * never holds up the watcher. A stream hears only broadcasts made while its signal is registered.
 */
#include "server/live_reload.h"

#include <algorithm>
#include <condition_variable>


namespace spindrake::server {

bool ReloadSignal::TrySend() {
  {
    std::lock_guard lock(mu_);
    if (pending_) {
      return false;
    }
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool ReloadSignal::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a signal already pending is taken at once, even
  // with a zero wait, and spurious wakeups are ignored.
  if (!cv_.wait_for(lock, d, [this] { return pending_; })) {
    return false;
  }
  pending_ = false;
  return true;
}

WatchSnapshot takeWatchSnapshot(const std::filesystem::path& base, const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  WatchSnapshot snap;
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(base / folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      continue;
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        // An entry vanished or cannot be read mid-walk: skip it, go on.
        ec.clear();
        continue;
      }
      std::error_code entryErr;
      if (it->is_directory(entryErr) || entryErr) {
        continue;
      }
      auto mtime = it->last_write_time(entryErr);
      if (entryErr) {
        continue;
      }
      snap[(fs::path(folder) / it->path().lexically_relative(base / folder)).generic_string()] = mtime;
    }
  }
  return snap;
}

bool watchSnapshotChanged(const WatchSnapshot& previous, const WatchSnapshot& next) {
  if (previous.size() != next.size()) {
    return true;
  }
  // With equal counts, finding each new path in the old map proves both hold the same files, so a
  // rename shows up as an unknown path.
  for (const auto& [path, mtime] : next) {
    auto it = previous.find(path);
    if (it == previous.end() || mtime > it->second) {
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& watchedFolders() {
  static const std::vector<std::string> kFolders = {"templates", "static"};
  return kFolders;
}

void runFileWatcher(std::stop_token stop, const std::filesystem::path& base, WatchSnapshot previous,
                    std::chrono::milliseconds interval, const std::function<void()>& onChange) {
  const auto& kFolders = watchedFolders();
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so only the interval running out or a stop request ends
      // this wait; the mutex is there for the wait and guards no data.
      cv.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) {
      return;
    }
    WatchSnapshot next = takeWatchSnapshot(base, kFolders);
    if (watchSnapshotChanged(previous, next)) {
      onChange();
      previous = std::move(next);
    }
  }
}

LiveReloadStream::LiveReloadStream(std::shared_ptr<ReloadSignal> signal, std::chrono::steady_clock::duration keepAlive)
    : signal_(std::move(signal)), keepAlive_(keepAlive) {}

std::string LiveReloadStream::Next(std::chrono::milliseconds maxWait) {
  using clock = std::chrono::steady_clock;
  if (!connected_) {
    connected_ = true;
    nextKeepAlive_ = clock::now() + keepAlive_;
    return "event: connected\ndata: {}\n\n";
  }
  auto now = clock::now();
  // Rounded up so that 0.4 ms left waits 1 ms; rounded down it would be 0, and the caller would
  // spin on empty results.
  auto untilKeepAlive = std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive_ - now);
  // An overdue keep-alive gives a negative time, raised to 0; 12000 ms left with a maxWait of 500
  // waits 500. maxWait must not be negative.
  auto wait = std::clamp(untilKeepAlive, std::chrono::milliseconds(0), maxWait);
  if (signal_->WaitFor(wait)) {
    return "event: reload\ndata: {}\n\n";
  }
  if (clock::now() >= nextKeepAlive_) {
    // Advances from the due time, not from now, so delays don't add up: with 15 s, one sent at
    // 15.2 is followed by one due at 30.
    nextKeepAlive_ += keepAlive_;
    return ": keepalive\n\n";
  }
  return {};
}

// ---- The hub ----

void LiveReloadHub::registerReloadChan(const std::shared_ptr<ReloadSignal>& ch) {
  std::lock_guard lock(reloadMu_);
  reloadChans_.push_back(ch);
}

void LiveReloadHub::unregisterReloadChan(const std::shared_ptr<ReloadSignal>& ch) {
  std::lock_guard lock(reloadMu_);
  auto it = std::find(reloadChans_.begin(), reloadChans_.end(), ch);
  if (it != reloadChans_.end()) {
    reloadChans_.erase(it);
  }
}

void LiveReloadHub::broadcastReload() {
  // Held during all sends, which is short because WaitFor releases the signal's mutex while it
  // sleeps.
  std::lock_guard lock(reloadMu_);
  for (const auto& ch : reloadChans_) {
    ch->TrySend();  // a full slot simply misses this one
  }
}

std::size_t LiveReloadHub::reloadChanCountForTest() {
  std::lock_guard lock(reloadMu_);
  return reloadChans_.size();
}

void LiveReloadHub::startWatcher() {
  if (watcher_.joinable()) {
    return;
  }
  std::error_code ec;
  std::filesystem::path base = std::filesystem::current_path(ec);
  // The first snapshot is taken here: an edit made once this returns is a
  // change, however late the thread starts.
  WatchSnapshot first = takeWatchSnapshot(base, watchedFolders());
  watcher_ = std::jthread([this, base, first = std::move(first)](std::stop_token stop) mutable {
    runFileWatcher(stop, base, std::move(first), kWatchInterval, [this] { broadcastReload(); });
  });
}

}  // namespace spindrake::server
