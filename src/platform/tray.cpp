/*
 * Keeps a tray's icon, tooltip, menu and clicks in memory instead of showing them. Run blocks its
 * thread until Quit, while other threads queue clicks with Click and take them with WaitClick. One
 * mutex guards the state and one condition variable serves the waits for ready, quit and clicks,
 * so a change wakes all waiters and each checks its own condition.
 */
#include "platform/tray.h"

namespace spindrake::platform {

void HeadlessTray::SetIcon(std::string_view icoBytes) {
  std::lock_guard lock(mu_);
  icon_ = std::string(icoBytes);
}

void HeadlessTray::SetTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = std::string(text);
}

std::size_t HeadlessTray::AddMenuItem(std::string_view title, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  menu_.push_back(MenuEntry{std::string(title), std::string(tooltip), false});
  // Separators take up an index too: an item, a separator and another item sit at 0, 1 and 2.
  return menu_.size() - 1;
}

void HeadlessTray::AddSeparator() {
  std::lock_guard lock(mu_);
  menu_.push_back(MenuEntry{{}, {}, true});
}

void HeadlessTray::Run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  if (onReady) {
    // Called without mu_, so it can fill the menu; WaitReady reports true only after it has
    // returned.
    onReady();
  }
  {
    std::unique_lock lock(mu_);
    ready_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return quit_; });
  }
  if (onExit) {
    onExit();
  }
}

void HeadlessTray::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

bool HeadlessTray::Quitting() const {
  std::lock_guard lock(mu_);
  return quit_;
}

void HeadlessTray::Click(std::size_t index) {
  std::lock_guard lock(mu_);
  if (index >= menu_.size() || menu_[index].separator) {
    return;
  }
  clicks_.push_back(index);
  cv_.notify_all();
}

bool HeadlessTray::ClickTitle(std::string_view title) {
  std::optional<std::size_t> found;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      if (!menu_[i].separator && menu_[i].title == title) {
        found = i;
        break;
      }
    }
  }
  if (!found) {
    return false;
  }
  // Click takes mu_ itself, so the search has to release it first.
  Click(*found);
  return true;
}

std::optional<std::size_t> HeadlessTray::WaitClick(const base::Ctx& ctx) {
  bool ended = false;
  // Registered before mu_ is taken, since the callback locks it. Once ctx has ended, nothing is
  // returned and queued clicks stay in the queue.
  auto reg = ctx.OnDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended || !clicks_.empty(); });
  if (ended) {
    return std::nullopt;
  }
  const std::size_t i = clicks_.front();
  clicks_.pop_front();
  return i;
}

bool HeadlessTray::WaitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ready_; });
}

std::vector<HeadlessTray::MenuEntry> HeadlessTray::Menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::string HeadlessTray::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::size_t HeadlessTray::IconSize() const {
  std::lock_guard lock(mu_);
  return icon_.size();
}

}  // namespace spindrake::platform
