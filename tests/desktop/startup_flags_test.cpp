/*
 * Checks the choices made at start-up from the command line, the environment and the files on
 * disk. Parsing turns arguments into a StartupFlags value plus a diagnostic text, and it notes for
 * some flags whether they were given at all. The decision functions take plain values like these
 * and settle development mode, port, engine address, browser opening and file paths. Environment
 * and file lookups are passed in as functions, so the cases do not depend on the machine they run
 * on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/error.h"
#include "desktop/flags.h"
#include "desktop/startup_decisions.h"

namespace spindrake::desktop {
namespace {

using Outcome = FlagSet::Outcome;

TEST(StartupFlagsTest, ParsesFlags) {
  // For cases that end in an error or in help, check is null and the parsed fields are not looked
  // at.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool release;
    Outcome outcome;
    std::function<void(const StartupFlags&)> check;
  };
  const Case cases[] = {
      {"no flags", {}, false, Outcome::kOK,
       [](const StartupFlags& f) {
         EXPECT_EQ(f.Port, "");
         EXPECT_EQ(f.ExamplesDir, std::string(kDefaultExamplesDir));
         EXPECT_TRUE(f.Dev);
         // Dev is on by default in this build, so its value alone cannot tell whether the user
         // asked for it. DevSet carries that difference to the development-mode rules.
         EXPECT_FALSE(f.DevSet);
         EXPECT_FALSE(f.ExamplesDirSet);
       }},
      {"one or two dashes, = and separate values", {"-port=0", "--no-tray", "--api-url", "http://x:1", "-spawn-engine"},
       false, Outcome::kOK,
       [](const StartupFlags& f) {
         EXPECT_EQ(f.Port, "0");
         EXPECT_TRUE(f.NoTray);
         // A flag that takes a value accepts it as the next argument, while a switch such as
         // --no-tray takes none and leaves the following argument to be read as a flag.
         EXPECT_EQ(f.APIURL, "http://x:1");
         EXPECT_TRUE(f.SpawnEngine);
       }},
      {"a flag given with its default still counts as given",
       {"-examples-dir", std::string(kDefaultExamplesDir), "-dev=true"}, false, Outcome::kOK,
       [](const StartupFlags& f) {
         // Set although the value equals the default. Path resolution depends on this: with a
         // runtime directory, an examples folder that was given is kept and a default one is
         // replaced.
         EXPECT_TRUE(f.ExamplesDirSet);
         EXPECT_TRUE(f.DevSet);
       }},
      {"switch turned off", {"-dev=false", "-no-browser=1"}, false, Outcome::kOK,
       [](const StartupFlags& f) {
         EXPECT_FALSE(f.Dev);
         // Turning the switch off still counts as giving it.
         EXPECT_TRUE(f.DevSet);
         EXPECT_TRUE(f.NoBrowser);
       }},
      {"parsing stops at the first non-flag", {"-no-tray", "serve", "-port", "9"}, false, Outcome::kOK,
       [](const StartupFlags& f) {
         EXPECT_TRUE(f.NoTray);
         // "serve" ends the parsing, so the "-port 9" behind it is left unread and the port stays
         // empty.
         EXPECT_EQ(f.Port, "");
       }},
      {"parsing stops after --", {"--", "-port=9"}, false, Outcome::kOK,
       [](const StartupFlags& f) { EXPECT_EQ(f.Port, ""); }},
      {"dev is unknown in a release build", {"-dev"}, true, Outcome::kError, nullptr},
      {"release build is never in development mode", {}, true, Outcome::kOK,
       [](const StartupFlags& f) { EXPECT_FALSE(f.Dev); }},
      {"unknown flag", {"-nope"}, false, Outcome::kError, nullptr},
      {"missing value", {"-port"}, false, Outcome::kError, nullptr},
      {"bad switch value", {"-no-tray=maybe"}, false, Outcome::kError, nullptr},
      {"help", {"-h"}, false, Outcome::kHelp, nullptr},
      {"long help", {"--help"}, false, Outcome::kHelp, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupFlags f;
    std::string diag;
    EXPECT_EQ(parseStartupFlags(c.args, c.release, f, diag), c.outcome);
    // Help and errors both write the usage text, while a successful parse must leave the
    // diagnostic empty.
    if (c.outcome != Outcome::kOK) {
      EXPECT_NE(diag.find("Usage of spindrake:"), std::string::npos) << diag;
      EXPECT_NE(diag.find("Web server port (default 3000 or $PORT)"), std::string::npos);
      // The usage has a line for -dev exactly when the build is not a release, in step with the
      // parser, which rejects the flag there.
      EXPECT_EQ(diag.find("\n  -dev\n") != std::string::npos, !c.release) << diag;
    } else {
      EXPECT_EQ(diag, "");
    }
    // Calling an empty std::function would throw, hence the test.
    if (c.check) {
      c.check(f);
    }
  }
}

// The lookup owns its map, so it stays valid after the argument is gone. Unset names give an empty
// string.
platform::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(StartupDecisionsTest, DevelopmentMode) {
  // Values are compared exactly: "TRUE" does not switch the mode on and "Production " with its
  // trailing blank does not switch it off. Without the switch, AUTH_DEV_MODE must be "true"; with
  // it, the mode is on unless ENV or APP_ENV says production or AUTH_DEV_MODE is "false". A
  // release build is never in development mode, whatever else is set.
  struct Case {
    const char* name;
    bool release, devFlag, devSet;
    std::map<std::string, std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"release build", true, true, true, {{"AUTH_DEV_MODE", "true"}}, false},
      {"development build without the switch", false, true, false, {}, false},
      {"without the switch but AUTH_DEV_MODE true", false, true, false, {{"AUTH_DEV_MODE", "true"}}, true},
      {"AUTH_DEV_MODE compared exactly", false, true, false, {{"AUTH_DEV_MODE", "TRUE"}}, false},
      {"with the switch", false, true, true, {}, true},
      {"with the switch and ENV production", false, true, true, {{"ENV", "production"}}, false},
      {"APP_ENV production", false, true, true, {{"APP_ENV", "production"}}, false},
      {"ENV compared exactly", false, true, true, {{"ENV", "Production "}}, true},
      {"AUTH_DEV_MODE false", false, true, true, {{"AUTH_DEV_MODE", "false"}}, false},
      {"switch turned off", false, false, true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = envOf(c.env);
    // The rules run in this order, the second taking the first one's result. Only the final answer
    // is checked, so the table does not tell which of the two decided.
    bool first = devModeFirstRule(c.release, c.devFlag, env);
    EXPECT_EQ(devModeSecondRule(c.release, first, c.devSet, env), c.want);
  }
}

TEST(StartupDecisionsTest, PortAndEngineURL) {
  // The flag wins over the variable and the variable over the default. A port of "0" is a real
  // value and must not be taken for an unset one.
  EXPECT_EQ(resolvePort("", envOf({})), "3000");
  EXPECT_EQ(resolvePort("", envOf({{"PORT", "0"}})), "0");
  EXPECT_EQ(resolvePort("8081", envOf({{"PORT", "0"}})), "8081");
  EXPECT_EQ(resolveEngineURL("", envOf({})), "http://127.0.0.1:8080");
  EXPECT_EQ(resolveEngineURL("", envOf({{"VEXO_API_URL", "http://127.0.0.1:9000"}})), "http://127.0.0.1:9000");
  EXPECT_EQ(resolveEngineURL("http://127.0.0.1:7000", envOf({{"VEXO_API_URL", "http://127.0.0.1:9000"}})),
            "http://127.0.0.1:7000");
}

TEST(StartupDecisionsTest, OpenBrowser) {
  // Windows opens a browser without being asked, while elsewhere the open switch or the fallback
  // is needed. The no-browser switch beats both of them, and VEXO_NO_BROWSER is read without
  // regard to case or outer blanks.
  struct Case {
    const char* name;
    std::string os;
    bool open, noBrowser, fallback;
    std::map<std::string, std::string> env;
    bool noLookup;
    bool want;
  };
  const Case cases[] = {
      {"windows opens by default", "windows", false, false, false, {}, false, true},
      {"both switches: no browser", "windows", true, true, true, {}, false, false},
      {"VEXO_NO_BROWSER TRUE with blanks", "windows", true, false, true, {{"VEXO_NO_BROWSER", " TRUE "}}, false, false},
      {"CI 1", "windows", true, false, true, {{"CI", "1"}}, false, false},
      {"CI yes is not a yes", "linux", false, false, false, {{"CI", "yes"}}, false, false},
      {"open switch elsewhere", "linux", true, false, false, {}, false, true},
      {"fallback elsewhere", "linux", false, false, true, {}, false, true},
      {"no lookup ignores the environment", "windows", false, false, false, {{"CI", "1"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty function differs from a lookup that finds nothing: it must be accepted without
    // being called. In the last case CI is set to 1 but cannot be seen, so the browser opens.
    platform::EnvLookup lookup = c.noLookup ? platform::EnvLookup() : envOf(c.env);
    EXPECT_EQ(shouldAutoOpenBrowser(c.os, c.open, c.noBrowser, c.fallback, lookup), c.want);
  }
  // An engine address from either source rules out spawning, but one made of blanks counts as not
  // given. Without an address Windows spawns even when the second argument is false; Linux needs
  // it to be true.
  EXPECT_FALSE(shouldAutoSpawnSiblingEngine("windows", true, " http://x ", ""));
  EXPECT_FALSE(shouldAutoSpawnSiblingEngine("windows", true, "", "http://x"));
  EXPECT_TRUE(shouldAutoSpawnSiblingEngine("windows", false, "  ", " "));
  EXPECT_TRUE(shouldAutoSpawnSiblingEngine("linux", true, "", ""));
  EXPECT_FALSE(shouldAutoSpawnSiblingEngine("linux", false, "", ""));
}

TEST(StartupDecisionsTest, RuntimePaths) {
  // A fake file system: the paths that exist.
  auto statOf = [](std::set<std::string> existing) {
    // The returned function keeps its own copy of the set. A missing path must fail with
    // ErrNotExist, because other errors are treated differently, as the last test shows.
    return [existing = std::move(existing)](const std::string& p) -> base::Status {
      if (existing.contains(p)) {
        return {};
      }
      return base::Fail(base::Error(base::ErrNotExist));
    };
  };
  // The expected values are listed as engine path, whether to spawn it, whether no engine address
  // was given, and examples folder. Stat is left out of the options here and filled in for each
  // round from the existing paths.
  struct Case {
    const char* name;
    runtimePathOptions opts;
    std::set<std::string> existing;
    runtimePaths want;
  };
  // In the first three cases no file exists, so the runtime directory and the engine-bin flag are
  // taken without a check. The flag's value is trimmed, and an engine chosen this way is not
  // spawned even without an address. In the working directory the bare name is looked up but "./"
  // is put in front of the result. When nothing is found, that name is still returned and spawned
  // only if the spawn flag asks for it.
  const Case cases[] = {
      {"runtime directory engine, spawned without an engine URL",
       {.TargetOS = "windows", .RuntimeDir = "/rt", .ExamplesDirFlag = "dev/ex"}, {},
       {"/rt/spin-drake-engine.exe", true, true, "/rt/examples"}},
      {"runtime directory keeps an explicit examples folder",
       {.TargetOS = "windows", .RuntimeDir = "/rt", .ExamplesDirFlag = "dev/ex", .ExamplesDirSet = true,
        .APIURLEnv = "http://e"},
       {}, {"/rt/spin-drake-engine.exe", false, false, "dev/ex"}},
      {"engine-bin flag wins over the runtime directory",
       {.TargetOS = "windows", .RuntimeDir = "/rt", .EngineBinFlag = " /x/engine ", .ExamplesDirFlag = "e"}, {},
       {"/x/engine", false, true, "/rt/examples"}},
      {"engine beside the executable",
       {.TargetOS = "windows", .ExecutablePath = "/app/spindrake.exe", .ExamplesDirFlag = "ex"},
       {"/app/spin-drake-engine.exe", "ex"}, {"/app/spin-drake-engine.exe", true, true, "ex"}},
      {"engine beside the executable with an engine URL is not spawned",
       {.TargetOS = "windows", .ExecutablePath = "/app/spindrake.exe", .ExamplesDirFlag = "ex",
        .APIURLFlag = "http://e"},
       {"/app/spin-drake-engine.exe", "ex"}, {"/app/spin-drake-engine.exe", false, false, "ex"}},
      {"engine in the working directory",
       {.TargetOS = "linux", .ReleaseBuild = true, .ExecutablePath = "/app/spindrake", .ExamplesDirFlag = "ex"},
       {"spin-drake-engine", "ex"}, {"./spin-drake-engine", true, true, "ex"}},
      {"nothing found: the working-directory name, not spawned; examples fallback",
       {.TargetOS = "windows", .ExamplesDirFlag = "missing"}, {"examples"},
       {"./spin-drake-engine.exe", false, true, "examples"}},
      {"examples fallback to ../Resources/examples",
       {.TargetOS = "windows", .SpawnEngineFlag = true, .ExamplesDirFlag = "missing"}, {"../Resources/examples"},
       {"./spin-drake-engine.exe", true, true, "../Resources/examples"}},
      {"examples kept when no fallback exists", {.TargetOS = "windows", .ExamplesDirFlag = "missing"}, {},
       {"./spin-drake-engine.exe", false, true, "missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the options are copied before the fake lookup is put in.
    runtimePathOptions o = c.opts;
    o.Stat = statOf(c.existing);
    runtimePaths got = resolveRuntimePaths(o);
    EXPECT_EQ(got.EngineBin, c.want.EngineBin);
    EXPECT_EQ(got.SpawnEngine, c.want.SpawnEngine);
    EXPECT_EQ(got.NoExplicitAPIURL, c.want.NoExplicitAPIURL);
    EXPECT_EQ(got.ExamplesDir, c.want.ExamplesDir);
  }
}

// Only a path reported as absent may be swapped for a fallback. Here "examples" exists and would
// be taken if the denied check on "locked" were read as absence, so keeping "locked" shows that
// the two errors are told apart.
TEST(StartupDecisionsTest, ExamplesFolderKeptWhenItsCheckFailsOtherwise) {
  runtimePathOptions o{.TargetOS = "windows", .ExamplesDirFlag = "locked"};
  o.Stat = [](const std::string& p) -> base::Status {
    if (p == "locked") {
      return base::Fail(std::string("stat locked: permission denied"));
    }
    return p == "examples" ? base::Status{} : base::Status(base::Fail(base::Error(base::ErrNotExist)));
  };
  EXPECT_EQ(resolveRuntimePaths(o).ExamplesDir, "locked");
}

}  // namespace
}  // namespace spindrake::desktop
