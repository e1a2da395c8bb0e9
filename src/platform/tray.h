#pragma once

// A headless system-tray icon: it keeps the icon, tooltip and menu, runs a
// loop that blocks its caller until Quit, and delivers menu clicks to a
// worker. There is no tray facility here, so clicks come from Click (the
// desktop layer of another system, or a test).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"

namespace spindrake::platform {

class HeadlessTray {
 public:
  struct MenuEntry {
    std::string title;    // empty for a separator
    std::string tooltip;
    bool separator = false;
  };

  void SetIcon(std::string_view icoBytes);
  void SetTooltip(std::string_view text);
  // Returns the item's index in the menu.
  std::size_t AddMenuItem(std::string_view title, std::string_view tooltip);
  void AddSeparator();

  // Calls onReady, blocks until Quit, then calls onExit. Either may be empty.
  void Run(const std::function<void()>& onReady, const std::function<void()>& onExit);
  // From any thread, any number of times; the first call counts.
  void Quit();
  bool Quitting() const;

  // Delivers a click on item `index` (ignored for separators and unknown items).
  void Click(std::size_t index);
  // The index of the next click, or nothing once `ctx` has ended (clicks
  // still queued are dropped then).
  std::optional<std::size_t> WaitClick(const base::Ctx& ctx);
  // Clicks the item with this title; false when there is none.
  bool ClickTitle(std::string_view title);

  // Blocks until the ready callback has run (or `timeout` passed).
  bool WaitReady(std::chrono::milliseconds timeout) const;

  std::vector<MenuEntry> Menu() const;
  std::string Tooltip() const;
  std::size_t IconSize() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string icon_;                // guarded by mu_
  std::string tooltip_;             // guarded by mu_
  std::vector<MenuEntry> menu_;     // guarded by mu_
  std::deque<std::size_t> clicks_;  // guarded by mu_
  bool ready_ = false;              // guarded by mu_
  bool quit_ = false;               // guarded by mu_
};

}  // namespace spindrake::platform
