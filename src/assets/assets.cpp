#include "assets/assets.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "assets/archives.h"

namespace spindrake::assets {

namespace {

// The archives are our own build output; one that cannot be read is a broken
// build, not a condition to handle at run time.
base::ZipFS openTree(const char* what, std::string_view bytes) {
  auto fs = base::ZipFS::FromBytes(bytes);
  if (!fs) {
    std::fprintf(stderr, "embedded %s archive is unreadable: %s\n", what, fs.error().message().c_str());
    std::abort();
  }
  return std::move(*fs);
}

}  // namespace

const base::ZipFS& EmbeddedAssets() {
  static const base::ZipFS tree = openTree("assets", embedded::assetsZip());
  return tree;
}

const base::ZipFS& EmbeddedData() {
  static const base::ZipFS tree = openTree("data", embedded::dataZip());
  return tree;
}

base::Result<std::string_view> EmbeddedDataFile(std::string_view path) {
  static std::mutex mu;
  static std::map<std::string, std::string, std::less<>> files;  // guarded by mu; never shrinks
  std::lock_guard lock(mu);
  if (auto it = files.find(path); it != files.end()) {
    return std::string_view(it->second);
  }
  auto bytes = EmbeddedData().ReadFile(path);
  if (!bytes) {
    return base::Fail(bytes.error());
  }
  // Map nodes do not move, so the view stays valid as the map grows.
  return std::string_view(files.emplace(std::string(path), std::move(*bytes)).first->second);
}

}  // namespace spindrake::assets
