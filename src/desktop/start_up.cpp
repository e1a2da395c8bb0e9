/*
 * Brings the application up, serves until it is told to end, and takes it down again. RunSpindrake
 * settles flags and paths, unpacks the runtime, starts or finds the engine, builds the client and
 * the server, opens the listening sockets and then blocks in the serving loop. Slow preparations
 * run as futures beside the engine's start and are collected where they are needed. From the
 * moment ShutdownAction exists, failures go through it, so the server, the engine and the instance
 * lock are let go in that order. The order of the steps matters, since later ones read what
 * earlier ones settled.
 */
#include "desktop/start_up.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/legacy_import.h"
#include "app/services.h"
#include "base/text_space.h"
#include "desktop/desktop.h"
#include "desktop/flags.h"
#include "desktop/shutdown.h"
#include "desktop/signal_context.h"
#include "desktop/startup_decisions.h"
#include "desktop/startup_log.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/os.h"
#include "server/build_info.h"
#include "server/http_server.h"
#include "server/pages.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/static_assets.h"
#include "server/diagnostics/update_check.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/engine_token.h"
#include "vexoapi/engine_url.h"
#include "vexoapi/grpc_backend.h"

namespace spindrake::desktop {

namespace {

// The entry point always decides for the operating system of this build.
constexpr std::string_view kTargetOS = "windows";

// One of our own standard streams, for the engine's output.
class fdSink final : public vexoapi::ByteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  // Returns after all bytes are out or on the first real error; a partial count is not reported
  // with the error.
  base::Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return base::Fail(base::Errorf("write: {}", std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// A function-local static, so the pointer handed over in EngineOptions stays valid after
// startAndWaitForEngine has returned.
fdSink& stdoutSink() {
  static fdSink s(STDOUT_FILENO);
  return s;
}
fdSink& stderrSink() {
  static fdSink s(STDERR_FILENO);
  return s;
}

void chooseWorkingDirectory() {
  auto exe = platform::ExecutablePath();
  if (!exe || exe->empty()) {
    return;
  }
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  std::error_code ec;
  // A bundled engine beside the executable settles the matter: the templates are not looked at,
  // even when the chdir fails.
  if (std::filesystem::exists(dir / "spin-drake-engine.exe", ec)) {
    std::filesystem::current_path(dir, ec);
    if (ec) {
      stdLogf("Warning: failed to chdir to bundle directory {}: chdir {}: {}", dir.string(), dir.string(),
              ec.message());
    }
    return;
  }
  auto here = statPath("templates");
  // Moves only when "templates" is truly absent here and present beside the executable. Another
  // error, such as denied access, leaves the directory unchanged.
  if (!here && here.error().Is(base::ErrNotExist) && statPath((dir / "templates").string())) {
    std::filesystem::current_path(dir, ec);
    if (ec) {
      stdLogf("Warning: failed to chdir to template directory {}: chdir {}: {}", dir.string(), dir.string(),
              ec.message());
    }
  }
}

}  // namespace

void migrateLegacyDesktopStorageOnStartup(server::Server& server, const base::Ctx& ctx) {
  const std::string dir = app::DefaultLegacyDesktopDir();
  if (dir.empty()) {
    return;
  }
  auto result = server.ensureServices()->sessionStore.MigrateLegacyDesktopStorage(ctx, dir);
  // An import cut short by cancellation is expected during shutdown and is not recorded. Other
  // failures go to the diagnostics, and start-up continues.
  if (!result.status && !ctx.Done() && !base::Is(result.status.error(), base::ErrCanceled)) {
    server.recordDiagError("session:startup_legacy_migration", result.status.error());
  }
}

// Only builds the text, so openB and the final address must be known before the call.
std::string consoleBanner(const bannerInput& in) {
  const std::string rule(57, '=');
  std::string out = rule + "\n";
  out += fmt::format(" spinDrake HTMX Web Application v{} ({})\n", in.Version, in.ShortCommit);
  out += fmt::format(" Listening on: {}\n", in.UIAddress);
  out += fmt::format(" Connected to Vexo API: {}\n", in.EngineURL);
  if (in.DevMode) {
    out += " Live Reload:  Enabled (SSE /dev/live-reload & hot templates)\n";
  } else {
    out += " Mode:         Production\n";
  }
  if (in.OpenBrowser) {
    out += fmt::format(" Browser:      Opening {} in system default browser\n", in.UIAddress);
  }
  if (in.ListenAll) {
    out += " Warning:      Listening on all network interfaces: anyone on the network can open,\n"
           "               change and delete sessions here (nothing signs them in)\n";
  }
  out += rule + "\n";
  return out;
}

base::Result<std::unique_ptr<vexoapi::EngineHandle>> startAndWaitForEngine(const std::string& engineBin,
                                                                           const std::string& engineURL,
                                                                           bool allowEphemeralPort) {
  // The engine is given this build's version, commit and date as the values to expect.
  const server::BuildInfo info = server::GetBuildInfo();
  vexoapi::EngineOptions opts;
  opts.Bin = engineBin;
  opts.APIURL = engineURL;
  opts.BuildDate = info.BuildDate;
  opts.ExpectedVersion = info.Version;
  opts.ExpectedCommit = info.Commit;
  opts.AllowEphemeralPort = allowEphemeralPort;
  opts.Stdout = &stdoutSink();
  opts.Stderr = &stderrSink();
  opts.ReleaseBuild = server::IsReleaseBuild();
  // The background context is used, so a signal that cancels signals->ctx() does not interrupt
  // this wait.
  return vexoapi::EnsureEngine(base::Ctx::Background(), opts);
}

// Returns 0 after a normal run or a help request and 2 for bad flags. Other failures end in
// fatalf, which must not return, because the code after each such call uses the result that
// failed.
int RunSpindrake(const std::vector<std::string>& args) {
  platform::TuneAllocator();
  // 1. main() already runs on the process's main thread.
  // 2.
  chooseWorkingDirectory();
  // 3.
  server::RegisterExtensionType(".wasm", "application/wasm");
  // 4.
  const bool release = server::IsReleaseBuild();
  StartupFlags flags;
  std::string diagnostics;
  switch (parseStartupFlags(args, release, flags, diagnostics)) {
    case FlagSet::Outcome::kHelp:
      std::fputs(diagnostics.c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fputs(diagnostics.c_str(), stderr);
      return 2;
    case FlagSet::Outcome::kOK:
      break;
  }
  const platform::EnvLookup env = platform::ProcessEnvLookup();
  // 5-7.
  bool devMode = devModeFirstRule(release, flags.Dev, env);
  // Still text, and possibly "0" or empty; the real number is filled in after listening.
  std::string port = resolvePort(flags.Port, env);
  std::string engineURL = resolveEngineURL(flags.APIURL, env);
  // 8.
  const server::BuildInfo build = server::GetBuildInfo();
  // 9-10.
  const bool openA = shouldAutoOpenBrowser(kTargetOS, flags.OpenBrowser, flags.NoBrowser, true, env);
  // openA was computed with true in place of the engine decision, because the paths that settle it
  // come only in step 12. openB repeats the question with the real value.
  std::function<void()> release_action = acquireSingleInstanceOrExit(openA);
  // 11.
  auto runtimeDir = prepareBundledRuntime(build.Version, build.ShortCommit);
  if (!runtimeDir) {
    // ShutdownAction does not exist yet, so the lock is released by hand.
    release_action();
    fatalf("Failed to prepare bundled Spindrake runtime: {}", runtimeDir.error().message());
  }
  // An empty path means that no bundle is carried. The variable is set before the asynchronous
  // tasks below start, because setenv must not run while another thread reads the environment.
  if (!runtimeDir->empty()) {
    ::setenv("SPINDRAKE_RUNTIME_DIR", runtimeDir->c_str(), 1);
  }
  // 12.
  runtimePathOptions rpo;
  rpo.TargetOS = std::string(kTargetOS);
  rpo.ReleaseBuild = release;
  rpo.RuntimeDir = *runtimeDir;
  rpo.ExecutablePath = platform::ExecutablePath().value_or("");
  rpo.EngineBinFlag = flags.EngineBin;
  rpo.SpawnEngineFlag = flags.SpawnEngine;
  rpo.ExamplesDirFlag = flags.ExamplesDir;
  rpo.ExamplesDirSet = flags.ExamplesDirSet;
  // The flag and the variable go in separately, not as engineURL, in which they are already merged
  // with the default.
  rpo.APIURLFlag = flags.APIURL;
  rpo.APIURLEnv = env("VEXO_API_URL");
  const runtimePaths paths = resolveRuntimePaths(rpo);
  // 13.
  devMode = devModeSecondRule(release, devMode, flags.DevSet, env);
  // 14.
  auto signals = SignalContext::Install(base::Ctx::Background());
  // 15.
  std::string token(base::TrimmedCopy(env("VEXO_ENGINE_TOKEN")));
  // The shop configuration store (20) needs no engine: it opens while the
  // engine starts.
  auto shopConfigOpening = std::async(std::launch::async, [] { return shopconfig::NewStore("", ""); });
  // So are the page templates (19).
  auto pagesParsing = std::async(std::launch::async, [devMode] { return server::Pages::Parse(devMode); });
  // And the asset versions the first page names.
  auto assetVersions = std::async(std::launch::async, server::PrepareStaticAssetVersions);
  // 16.
  std::unique_ptr<vexoapi::EngineHandle> engine;
  // With spawning on, a token from the environment is kept unless the engine supplies its own, and
  // the token file is not read. With spawning off, the file is read only if the environment gave
  // nothing.
  if (paths.SpawnEngine) {
    // The engine's gRPC road is dialled as soon as it is ready; the library
    // sets itself up while the engine starts.
    std::future<void> grpcPrepared = std::async(std::launch::async, vexoapi::PrepareGRPC);
    // A future from std::async waits in its destructor, so this branch does not end before
    // PrepareGRPC has returned, even if the engine fails.
    auto launched = startAndWaitForEngine(paths.EngineBin, engineURL, paths.NoExplicitAPIURL);
    if (!launched) {
      // Not fatal: the application goes on with the configured address and token.
      stdLogf("Warning: failed to spawn engine {}: {}", paths.EngineBin, launched.error().message());
    } else {
      engine = std::move(*launched);
      if (engine && !engine->APIURL.empty()) {
        // The engine may report an address other than the one requested, so the client and the
        // banner use the reported one.
        engineURL = vexoapi::NormalizeLoopbackURL(engine->APIURL);
      }
      if (engine && !engine->AuthToken.empty()) {
        token = engine->AuthToken;
      }
    }
  } else if (token.empty()) {
    if (auto dir = vexoapi::DefaultEngineRuntimeDir(); dir) {
      if (auto rec = vexoapi::ReadEngineToken(*dir); rec) {
        std::string t(base::TrimSpace(rec->Token));
        if (!t.empty()) {
          token = t;
        }
      }
    }
  }
  // Waits for the store here, but a failure is examined only after the server exists, so that
  // shutdown can close the server as well.
  auto opened = shopConfigOpening.get();
  // 17. Releases in reverse order of acquisition: server, engine, lock.
  vexoapi::EngineHandle* enginePtr = engine.get();
  // closeServer starts empty and is filled once the server is built. The engine is captured as a
  // raw pointer, which works because engine is declared earlier and so outlives this object.
  ShutdownAction shutdown(ShutdownAction::Steps{
      .closeServer = {},
      .closeEngine = enginePtr != nullptr ? std::function<base::Status()>([enginePtr] { return enginePtr->Close(); })
                                          : std::function<base::Status()>(),
      .release = release_action,
  });
  // 18.
  std::shared_ptr<vexoapi::VexoClient> client;
  if (engine && engine->GRPCBackend) {
    const std::string& target = engine->GRPCBackend->TargetAddr();
    client = std::make_shared<vexoapi::VexoClient>(
        vexoapi::VexoClient::New(target.empty() ? std::string() : "http://" + target, token, build.BuildDate));
    client->AttachGRPC(engine->GRPCBackend.get());
  } else {
    client = std::make_shared<vexoapi::VexoClient>(
        vexoapi::VexoClient::New(vexoapi::NormalizeLoopbackURL(engineURL), token, build.BuildDate));
  }
  // 19.
  auto created = server::Server::NewServer(client, paths.ExamplesDir, devMode,
                                           server::ServerOptions{.parsedPages = [&] { return pagesParsing.get(); }});
  if (!created) {
    // The server slot is still empty, so this closes the engine, if there is one, and releases the
    // lock.
    shutdown();
    fatalf("Failed to initialize web server: {}", created.error().message());
  }
  std::unique_ptr<server::Server> server = std::move(*created);
  server::Server* serverPtr = server.get();
  // From here on shutdown also closes the server, before the engine that the server's client talks
  // to.
  shutdown.SetCloseServer([serverPtr] { (void)serverPtr->Close(); });
  // 20.
  if (!opened) {
    shutdown();
    fatalf("Failed to initialize shop config store: {}", opened.error().message());
  }
  // Shared, because it is handed to the server's stores below while this function keeps it to
  // close at the end.
  std::shared_ptr<shopconfig::Store> shopConfig(std::move(*opened));
  // 21.
  if (auto err = shopConfig->LastImportError()) {
    // A failed import of older data is shown in the diagnostics and does not stop the start.
    server->recordDiagError("shopconfig:legacy_import", *err);
  }
  // 22-23.
  server->ensureServices()->stores.SetShopConfig(shopConfig);
  server->localMode = true;
  // 24.
  migrateLegacyDesktopStorageOnStartup(*server, signals->ctx());
  // 25-26.
  server::HTTPServer http;
  server::RouterOptions routing;
  routing.listenAll = flags.ListenAll;
  server::buildRouter(*server, devMode, http, std::move(routing));
  // Loopback only, unless asked: nothing signs in a peer on the network.
  const std::string listenAddr = (flags.ListenAll ? "0.0.0.0:" : "127.0.0.1:") + port;
  // The IPv4 address is required; only the IPv6 one further down may fail.
  if (auto st = http.Listen(listenAddr); !st) {
    shutdown();
    fatalf("Failed to listen on {}: {}", listenAddr, st.error().message());
  }
  // 27-29.
  if (port == "0" || port.empty()) {
    // With port "0" the system picks a free one, say 49152. Storing it here makes the IPv6 socket,
    // the banner and the browser use that same number.
    port = std::to_string(http.Port());
  }
  // The same port on IPv6, where the system has it ("localhost" may name
  // ::1 first); a system without IPv6 serves on IPv4 alone.
  const std::string listenAddr6 = (flags.ListenAll ? "[::]:" : "[::1]:") + port;
  if (auto st = http.Listen(listenAddr6); !st) {
    stdLogf("Note: not listening on {}: {}", listenAddr6, st.error().message());
  }
  const std::string uiAddress = "http://localhost:" + port;
  // Must follow resolveRuntimePaths, which decides whether an engine is spawned.
  const bool openB = shouldAutoOpenBrowser(kTargetOS, flags.OpenBrowser, flags.NoBrowser, paths.SpawnEngine, env);
  // 30.
  const std::string banner = consoleBanner(bannerInput{build.Version, build.ShortCommit, uiAddress, engineURL,
                                                       devMode, openB, flags.ListenAll});
  std::fputs(banner.c_str(), stdout);
  // Redirected output is usually block-buffered, so without the flush the banner could stay unseen
  // while the server runs.
  std::fflush(stdout);
  // 31.
  std::thread([version = build.Version, changelog = server->ChangelogURL] {
    // The thread is detached and may outlast this function, so it works on copies of the version
    // and the address and never touches the server.
    server::UpdateCheckResponse r = server::CheckForUpdate(base::Ctx::Background(), version, changelog);
    if (r.UpdateAvailable) {
      std::printf(" \xF0\x9F\x94\x94 %s (v%s -> v%s): %s\n", r.Message.c_str(), r.CurrentVersion.c_str(),
                  r.LatestVersion.c_str(), r.DownloadURL.c_str());
      std::fflush(stdout);
    }
  }).detach();
  // 32.
  if (openB) {
    std::thread([uiAddress] {
      // Serving starts only further down, so the short delay gives it time before the browser asks
      // for the page. The sockets already listen, so a request that comes early waits in the
      // queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (auto st = openBrowserURL(uiAddress); !st) {
        stdLogf("Warning: failed to open system browser for {}: {}", uiAddress, st.error().message());
      }
    }).detach();
  }
  // 33-34. The server is stopped (its workers joined) before shutdown closes
  // the stores, so no handler runs against a closed database.
  std::function<void()> shutdownFn = [&shutdown] { shutdown(); };
  base::Status served;
  // Both ways of serving receive the same context and shutdown function. The tray also gets a
  // callback to Stop, which cancels that context just as a signal would.
  if (flags.NoTray) {
    served = server::serveHTTPUntilDone(signals->ctx(), http, shutdownFn);
  } else {
    served = runWithDesktopTray(signals->ctx(), [&signals] { signals->Stop(); }, http, uiAddress, shutdownFn);
  }
  // 35.
  if (!served) {
    // Does nothing if the serving loop has already run the shutdown.
    shutdown();
    fatalf("Server error: {}", served.error().message());
  }
  // 36.
  (void)shopConfig->Close();
  // Restores the default signal handling and joins the relay thread; the destructor's second Stop
  // then finds nothing left to undo.
  signals->Stop();
  // The shutdown steps hold this same action, so it can run twice and has to tolerate that.
  release_action();
  return 0;
}

}  // namespace spindrake::desktop
