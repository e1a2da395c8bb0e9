#pragma once

// A command-line parser with the usual rules of small Unix-like tools: one or
// two leading dashes; "-name=value" or "-name value" for text flags; a switch
// as "-name" or "-name=true|false"; parsing stops at the first argument that
// is not a flag, or after "--".

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace spindrake::desktop {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string defaultValue, std::string usage);
  void Bool(std::string name, bool defaultValue, std::string usage);

  enum class Outcome { kOK, kHelp, kError };
  // Problems and the usage go to `diagnostics` (standard error's text).
  Outcome Parse(const std::vector<std::string>& args, std::string& diagnostics);

  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  // Whether the flag appeared on the command line (also with its default).
  bool WasSet(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Arguments after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }

  std::string Usage() const;

 private:
  struct flag {
    bool isBool = false;
    std::string usage;
    std::string defaultValue;
    std::string value;
  };
  std::string program_;
  std::map<std::string, flag, std::less<>> flags_;
  std::set<std::string, std::less<>> set_;
  std::vector<std::string> rest_;
};

// The command line of the application.
struct StartupFlags {
  std::string Port{};
  std::string APIURL{};
  std::string ExamplesDir{};
  bool Dev = true;
  bool SpawnEngine = false;
  std::string EngineBin{};
  bool OpenBrowser = false;
  bool NoBrowser = false;
  bool NoTray = false;
  // Listen on every network interface instead of loopback alone.
  bool ListenAll = false;
  bool DevSet = false;          // `dev` given explicitly
  bool ExamplesDirSet = false;  // `examples-dir` given explicitly
};

inline constexpr std::string_view kDefaultExamplesDir = "../spindrake-examples/cad";

// Parses the arguments after the program name. `dev` exists only outside
// release builds. On kHelp or kError, `diagnostics` holds what to print.
FlagSet::Outcome parseStartupFlags(const std::vector<std::string>& args, bool releaseBuild, StartupFlags& out,
                                   std::string& diagnostics);

}  // namespace spindrake::desktop
