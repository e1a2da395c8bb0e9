/*
 * Builds the list in two passes: inherited entries are copied without those that must not survive,
 * then the engine's own settings are appended.
 */
#include "vexoapi/engine_env.h"

#include <sys/stat.h>

#include "base/text_space.h"
#include "vexoapi/engine_locate.h"

namespace spindrake::vexoapi {

std::vector<std::string> EngineEnv(const std::vector<std::string>& inherited, const platform::EnvLookup& lookup,
                                   std::string_view targetOS, std::string_view engineDir, std::string_view token,
                                   bool releaseBuild) {
  platform::EnvLookup env = platform::OrProcessEnv(lookup);
  std::string_view trimmedToken = base::TrimSpace(token);
  const bool hasToken = !trimmedToken.empty();

  std::vector<std::string> out;
  out.reserve(inherited.size() + 4);
  for (const std::string& entry : inherited) {
    // The name is matched with its equals sign, so longer names that begin alike are kept. With a
    // blank token an inherited one passes through.
    if (hasToken && entry.starts_with("VEXO_ENGINE_TOKEN=")) {
      continue;
    }
    if (releaseBuild && entry.starts_with("AUTH_DEV_MODE=")) {
      continue;
    }
    out.push_back(entry);
  }
  if (hasToken) {
    out.push_back("VEXO_ENGINE_TOKEN=" + std::string(trimmedToken));
  }
  // Outside a release build a non-blank value found by the lookup suppresses this default, and the
  // inherited entry stands.
  if (releaseBuild || env("AUTH_DEV_MODE").empty()) {
    out.push_back("AUTH_DEV_MODE=false");
  }
  if (!engineDir.empty() && engineDir != ".") {
    std::string dir(engineDir);
    std::string model = dir + (dir.back() == '/' ? "" : "/") + "vexo_libtorch.pt";
    struct stat st{};
    // The model path is set only when the file exists in the engine's directory.
    if (::stat(model.c_str(), &st) == 0) {
      out.push_back("VEXO_MODEL_PATH=" + model);
    }
    const std::string target = EffectiveTargetOS(targetOS);
    if (target == "linux") {
      std::string current = env("LD_LIBRARY_PATH");
      // The colon is added only before a non-empty rest, since the Linux loader reads an empty
      // element as the current directory.
      out.push_back("LD_LIBRARY_PATH=" + dir + (current.empty() ? "" : ":" + current));
    } else if (target == "darwin") {
      std::string current = env("DYLD_FALLBACK_LIBRARY_PATH");
      out.push_back("DYLD_FALLBACK_LIBRARY_PATH=" + dir + ":" + (current.empty() ? "/usr/local/lib:/usr/lib" : current));
    }
  }
  return out;
}

}  // namespace spindrake::vexoapi
