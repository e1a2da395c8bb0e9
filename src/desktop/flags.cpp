/*
 * Turns command-line text into named flags and then into the application's start-up settings.
 * parseStartupFlags registers the flags, lets Parse walk the arguments, and copies the values into
 * StartupFlags if that succeeds. Text flags and switches share one map and are both held as text,
 * a switch as "true" or "false", so Parse and the getters work on one form. Registration has to
 * come before Parse, because an unregistered name is an error. set_ records the names met on the
 * command line, which separates an explicit value from an equal default.
 */
#include "desktop/flags.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace spindrake::desktop {

namespace {

// Accepts exactly these spellings: "yes" or "tRUE" gives nullopt, which Parse turns into an error.
std::optional<bool> parseBoolText(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  // The default is stored twice: Parse overwrites value, while defaultValue stays as it was for
  // Usage. Registering a name again replaces the earlier flag.
  flags_[std::move(name)] = flag{false, std::move(usage), defaultValue, defaultValue};
}

void FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  std::string d = defaultValue ? "true" : "false";
  flags_[std::move(name)] = flag{true, std::move(usage), d, d};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  // The map is ordered, so flags are listed by name, not in order of registration. A false switch
  // or an empty text default gets no "(default ...)" note.
  for (const auto& [name, f] : flags_) {
    out += fmt::format("  -{}", name);
    if (!f.isBool) {
      out += " string";
    }
    out += fmt::format("\n    \t{}", f.usage);
    if (f.isBool) {
      if (f.defaultValue == "true") {
        out += " (default true)";
      }
    } else if (!f.defaultValue.empty()) {
      out += fmt::format(" (default {})", base::Quote(f.defaultValue));
    }
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto fail = [&](std::string problem) {
    diagnostics += problem + "\n" + Usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags like any ordinary argument.
    if (a.size() < 2 || a[0] != '-') {
      break;
    }
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string_view body = a.substr(dashes);
    // Catches a third dash, as in "---x", and a missing name, as in "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    // Help is built in unless a flag of that name is registered. It returns at once, so later
    // arguments are not checked.
    if (name == "h" || name == "help") {
      if (!flags_.contains(name)) {
        diagnostics += Usage();
        return Outcome::kHelp;
      }
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    flag& f = it->second;
    if (f.isBool) {
      // A switch takes a value only after "=". With "-dev false", dev becomes true and "false"
      // ends the flags and lands in rest_.
      if (value) {
        auto b = parseBoolText(*value);
        if (!b) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), name));
        }
        f.value = *b ? "true" : "false";
      } else {
        f.value = "true";
      }
    } else {
      if (!value) {
        // The next argument is taken whatever it looks like: "-port -dev" sets port to "-dev".
        if (i + 1 >= args.size()) {
          return fail(fmt::format("flag needs an argument: -{}", name));
        }
        value = args[++i];
      }
      f.value = *value;
    }
    set_.insert(std::string(name));
  }
  // i is the first argument not consumed: {"-port", "80", "x"} stops at 2 and leaves {"x"}.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOK;
}

std::string FlagSet::GetString(std::string_view name) const {
  // An unregistered name reads as empty text, which makes GetBool return false for it.
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool FlagSet::GetBool(std::string_view name) const { return GetString(name) == "true"; }

bool FlagSet::WasSet(std::string_view name) const { return set_.contains(name); }

bool FlagSet::Has(std::string_view name) const { return flags_.contains(name); }

FlagSet::Outcome parseStartupFlags(const std::vector<std::string>& args, bool releaseBuild, StartupFlags& out,
                                   std::string& diagnostics) {
  FlagSet fs("spindrake");
  fs.String("port", "", "Web server port (default 3000 or $PORT)");
  fs.String("api-url", "", "CAM engine API URL (default http://127.0.0.1:8080 or $VEXO_API_URL)");
  fs.String("examples-dir", std::string(kDefaultExamplesDir), "Path to CAD examples fixtures directory");
  if (!releaseBuild) {
    fs.Bool("dev", true, "Enable development mode (hot template reloading and browser live reload)");
  }
  fs.Bool("spawn-engine", false, "Automatically launch and supervise local spin-drake-engine subprocess");
  fs.String("engine-bin", "",
            "Path to spin-drake-engine executable (default: ./spin-drake-engine.exe on Windows or "
            "./spin-drake-engine)");
  fs.Bool("open-browser", false, "Automatically open the web UI in the system default browser on startup");
  fs.Bool("no-browser", false, "Disable automatically opening the web UI in the system default browser");
  fs.Bool("no-tray", false, "Disable desktop system tray icon and run server in foreground");
  fs.Bool("listen-all", false,
          "Serve on every network interface, not only this machine's loopback (no one on the network signs in)");
  auto outcome = fs.Parse(args, diagnostics);
  // On help or error, out keeps what the caller put in it.
  if (outcome != FlagSet::Outcome::kOK) {
    return outcome;
  }
  out.Port = fs.GetString("port");
  out.APIURL = fs.GetString("api-url");
  out.ExamplesDir = fs.GetString("examples-dir");
  // A release build does not register dev, so Dev becomes false there and passing "-dev" is an
  // error from Parse.
  out.Dev = fs.Has("dev") ? fs.GetBool("dev") : false;
  out.SpawnEngine = fs.GetBool("spawn-engine");
  out.EngineBin = fs.GetString("engine-bin");
  out.OpenBrowser = fs.GetBool("open-browser");
  out.NoBrowser = fs.GetBool("no-browser");
  out.NoTray = fs.GetBool("no-tray");
  out.ListenAll = fs.GetBool("listen-all");
  out.DevSet = fs.WasSet("dev");
  out.ExamplesDirSet = fs.WasSet("examples-dir");
  return outcome;
}

}  // namespace spindrake::desktop
