#include "server/desktop.h"

#include <map>
#include <mutex>

#include "server/http_server.h"

namespace spindrake::server {

// The single-instance lock, the runtime bundle, the browser opener and the
// tray are in desktop_tray.cpp and runtime_bundle.cpp.

namespace {

std::mutex& typesMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string, std::less<>>& types() {
  static std::map<std::string, std::string, std::less<>> t;  // guarded by typesMu()
  return t;
}

}  // namespace

void RegisterExtensionType(std::string_view ext, std::string_view type) {
  std::lock_guard lock(typesMu());
  types()[std::string(ext)] = std::string(type);
}

std::string TypeByExtension(std::string_view ext) {
  std::lock_guard lock(typesMu());
  auto it = types().find(ext);
  return it == types().end() ? std::string() : it->second;
}

}  // namespace spindrake::server
