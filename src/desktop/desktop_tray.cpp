/*
 * Keeps one running instance per data directory and runs the server behind a tray menu. A start
 * that finds the lock taken can open the running instance's address, read from the data directory,
 * and then exits. In a tray run the calling thread sits in tray.Run while helper threads serve,
 * watch for the end and handle menu clicks; serving and shutdown are coordinated through flags
 * under one mutex. onExit waits for serving to end before it calls shutdown, and the helpers are
 * joined before the run returns.
 */
#include "desktop/desktop_tray.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "platform/browser.h"
#include "platform/clipboard.h"
#include "platform/dirs.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "desktop/desktop.h"
#include "server/http_server.h"
#include "desktop/runtime_bundle.h"
#include "desktop/startup_log.h"
#include "vexoapi/engine_locate.h"

namespace spindrake::desktop {

namespace fs = std::filesystem;

namespace {

// Only our own address is handed to the browser opener: the file is
// writable by any program of the user, and the opener also starts files.
bool isLoopbackAppURL(const std::string& url) {
  // The whole string must match: localhost with port 3000 and a final slash passes, while https, a
  // missing port or a path after the slash fails.
  static const std::regex re(R"(^http://(localhost|127\.0\.0\.1):[0-9]{1,5}/?$)");
  return std::regex_match(url, re);
}

void mkdirData(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    stdLogf("Warning: failed to create Spindrake app data directory {}: mkdir {}: {}", dir, dir, ec.message());
  }
}

// A 16x16 32-bit ICO image (one uncompressed bitmap): a blue square with a
// lighter border.
std::string buildIcon() {
  const int w = 16;
  const int h = 16;
  std::string bmp;
  auto put32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      s += static_cast<char>((v >> (8 * i)) & 0xff);
    }
  };
  auto put16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  put32(bmp, 40);
  put32(bmp, w);
  put32(bmp, h * 2);  // colour plus mask
  put16(bmp, 1);
  put16(bmp, 32);
  put32(bmp, 0);
  put32(bmp, 0);
  put32(bmp, 0);
  put32(bmp, 0);
  put32(bmp, 0);
  put32(bmp, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      put32(bmp, border ? 0xff7fb2ffU : 0xff1f5fbfU);  // BGRA as little-endian ARGB
    }
  }
  // A mask row is 16 bits padded to 4 bytes, so 16 rows add 64. bmp then holds 40 + 1,024 + 64 =
  // 1,128 bytes.
  bmp.append(static_cast<size_t>(h) * 4, '\0');  // AND mask rows, 32-bit aligned
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  ico += static_cast<char>(w);
  ico += static_cast<char>(h);
  ico += '\0';
  ico += '\0';
  put16(ico, 1);
  put16(ico, 32);
  put32(ico, static_cast<uint32_t>(bmp.size()));
  // Offset of the bitmap: 6 bytes of file header and 16 of the single directory entry come before
  // it.
  put32(ico, 22);
  return ico + bmp;
}

}  // namespace

std::string_view trayIconICO() {
  // Built on the first call and kept, so the returned view stays valid after the return.
  static const std::string icon = buildIcon();
  return icon;
}

std::string readActiveSpindrakeURL(const std::string& dataDir) {
  auto text = base::ReadFile(fs::path(dataDir) / kActiveURLFile);
  if (!text) {
    return std::string(kDefaultActiveURL);
  }
  std::string url(base::TrimSpace(*text));
  if (url.empty() || !isLoopbackAppURL(url)) {
    return std::string(kDefaultActiveURL);
  }
  return url;
}

base::Status openBrowserURL(std::string_view url) { return platform::OpenBrowser(url); }

std::optional<std::function<void()>> tryAcquireSingleInstance(const std::string& dataDir) {
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  const std::string path = (fs::path(dataDir) / platform::kSingleInstanceLockName).string();
  auto lock = platform::FileLock::Acquire(path, /*wait=*/false);
  if (!lock) {
    // Only a held lock yields nullopt, on which acquireSingleInstanceOrExit ends the process.
    // Other lock errors are logged and start-up goes on without the lock.
    if (lock.error().Is(platform::ErrLockHeld)) {
      return std::nullopt;
    }
    stdLogf("Warning: CreateMutex({}) failed: {}", path, lock.error().message());
    return std::function<void()>([] {});
  }
  // Released once, however often the action runs.
  std::shared_ptr<platform::FileLock> held(std::move(*lock));
  // std::function needs a copyable callable and a mutex cannot be copied, so it is shared: all
  // copies of the action use the same mutex and lock.
  auto mu = std::make_shared<std::mutex>();
  return std::function<void()>([held, mu] {
    std::lock_guard guard(*mu);
    held->Release();
  });
}

std::function<void()> acquireSingleInstanceOrExit(bool autoOpenBrowser) {
  const std::string dataDir = spinDrakeDataDir();
  auto release = tryAcquireSingleInstance(dataDir);
  if (release) {
    return *release;
  }
  if (autoOpenBrowser) {
    const std::string url = readActiveSpindrakeURL(dataDir);
    if (auto st = openBrowserURL(url); !st) {
      stdLogf("Warning: failed to open running Spindrake at {}: {}", url, st.error().message());
    }
  }
  // _exit does not flush stdio, so buffered output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

std::string resolveMCPServerPath(const std::string& dataDir) {
  const fs::path stable = fs::path(dataDir) / kRuntimeMCPName;
  std::error_code ec;
  if (fs::exists(stable, ec) && !fs::is_directory(stable, ec)) {
    return stable.string();
  }
  if (auto exe = platform::ExecutablePath(); exe && !exe->empty()) {
    auto sib = vexoapi::FindSiblingBinary(*exe, kRuntimeMCPName);
    if (sib.Found) {
      return sib.Path;
    }
  }
  return stable.string();
}

void copyMCPPathToClipboard(const std::string& dataDir) {
  const std::string path = resolveMCPServerPath(dataDir);
  if (auto st = platform::CopyToClipboard(path); !st) {
    stdLogf("Warning: failed to copy MCP server path {} to clipboard: {}", base::Quote(path), st.error().message());
  }
}

base::Status runWithDesktopTrayOn(platform::HeadlessTray& tray, const std::string& dataDir, const base::Ctx& ctx,
                                  const std::function<void()>& stop, server::HTTPServer& server, std::string_view uiAddress,
                                  const std::function<void()>& shutdown) {
  const std::string address(uiAddress);
  mkdirData(dataDir);
  const fs::path activeFile = fs::path(dataDir) / kActiveURLFile;
  // Lets a second start find this instance through readActiveSpindrakeURL. A failed write is only
  // logged, and serving goes on.
  if (auto st = base::WriteFileAtomic(activeFile, address, 0644); !st) {
    stdLogf("Warning: failed to write {}: {}", activeFile.string(), st.error().message());
  }
  if (auto exe = platform::ExecutablePath(); exe && !base::TrimSpace(*exe).empty()) {
    const fs::path appFile = fs::path(dataDir) / kAppPathFile;
    if (auto st = base::WriteFileAtomic(appFile, *exe, 0644); !st) {
      stdLogf("Warning: failed to write {}: {}", appFile.string(), st.error().message());
    }
  }

  // The serving result travels through a one-slot queue.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> queued;  // guarded by mu
  bool queueClosed = false;           // guarded by mu
  bool ctxEnded = false;              // guarded by mu
  std::optional<base::Error> result;  // guarded by mu

  std::thread serving([&] {
    auto st = server.Serve();
    // The error and the closed flag are set under one lock, so the watcher cannot see queueClosed
    // without the error that belongs to it.
    std::lock_guard lock(mu);
    if (!st) {
      queued = st.error();
    }
    queueClosed = true;
    cv.notify_all();
  });

  auto ctxReg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ctxEnded = true;
    cv.notify_all();
  });
  // Turns an ended context or a serving error into tray.Quit. The error is tested first, so it
  // reaches the caller even when the context has ended too. queueClosed is in the condition so
  // that the thread can end, and be joined, when neither happened.
  std::thread watcher([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ctxEnded || queued.has_value() || queueClosed; });
    if (queued) {
      result = queued;
      // Unlocked first, so that tray code does not run with mu held; onExit takes mu itself.
      lock.unlock();
      tray.Quit();
      return;
    }
    if (ctxEnded) {
      lock.unlock();
      tray.Quit();
    }
  });

  // The menu worker also ends when the tray has ended without the signal
  // context (no stop function given).
  auto [menuCtx, cancelMenu] = base::Ctx::WithCancel(ctx);
  std::thread menuWorker;

  auto onReady = [&] {
    tray.SetIcon(trayIconICO());
    tray.SetTooltip("Spindrake (" + address + ")");
    const size_t open = tray.AddMenuItem("Open Spindrake", "Open Spindrake in your web browser");
    const size_t copy = tray.AddMenuItem("Copy MCP Server Path", "Copy path to spindrake-mcp.exe to the clipboard");
    tray.AddSeparator();
    const size_t quit = tray.AddMenuItem("Quit Spindrake", "Shut down Spindrake and CAM engine");
    // open, copy and quit are locals of onReady, which returns while this thread runs, so they are
    // captured by value. The references go to the outer function's objects, which outlast the
    // join.
    menuWorker = std::thread([&, open, copy, quit, menuCtx = menuCtx] {
      for (;;) {
        auto clicked = tray.WaitClick(menuCtx);
        if (!clicked) {
          return;
        }
        if (*clicked == open) {
          if (auto st = openBrowserURL(address); !st) {
            stdLogf("Warning: failed to open {}: {}", address, st.error().message());
          }
        } else if (*clicked == copy) {
          copyMCPPathToClipboard(dataDir);
        } else if (*clicked == quit) {
          tray.Quit();
          return;
        }
      }
    });
  };

  auto onExit = [&] {
    if (stop) {
      stop();
    }
    // Closed at once; the serving worker is waited for so that no handler
    // still runs when shutdown closes the stores. A close that comes before
    // the serve loop has started is lost, so it is repeated.
    for (;;) {
      server.Close();
      std::unique_lock lock(mu);
      // Waits up to 20 ms for the serving thread to finish, then closes again. wait_for gives up
      // mu while it sleeps, and the serving thread needs mu to set queueClosed.
      if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return queueClosed; })) {
        break;
      }
    }
    std::error_code ec;
    // Serving is over, so the address is withdrawn; a second start then falls back to
    // kDefaultActiveURL.
    fs::remove(activeFile, ec);
    if (shutdown) {
      shutdown();
    }
  };

  tray.Run(onReady, onExit);
  cancelMenu();
  {
    // Wake the watcher if serving ended normally and the context lives on.
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  watcher.join();
  if (menuWorker.joinable()) {
    menuWorker.join();
  }
  serving.join();
  std::lock_guard lock(mu);
  // Written by the watcher alone, which has been joined, so the value is final. It stays empty
  // when the watcher saw no serving error, and the run then counts as a success.
  if (result) {
    return base::Fail(*result);
  }
  return {};
}

base::Status runWithDesktopTray(const base::Ctx& ctx, const std::function<void()>& stop, server::HTTPServer& server,
                                std::string_view uiAddress, const std::function<void()>& shutdown) {
  platform::HeadlessTray tray;
  // The tray outlives the threads that use it, because they are joined before this call returns.
  return runWithDesktopTrayOn(tray, spinDrakeDataDir(), ctx, stop, server, uiAddress, shutdown);
}

}  // namespace spindrake::desktop
