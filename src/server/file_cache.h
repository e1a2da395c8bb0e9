#pragma once

// The server's file cache: a map shared by all requests whose single
// operations are atomic; values are copied in and out. Keys are a session's
// ids, bare (the CAD bytes the 3D viewer loads) or with a prefix
// ("filename:", "2d_vector:", "sample_sheet_size:") for small facts about it.
//
// Only the CAD bytes are bounded: they are kept under a byte budget and the
// least recently used go first. The small facts are never evicted. An evicted
// id is no loss, since the CAD route finds the bytes again in the upload's
// bundle or at the engine.

#include <any>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace spindrake::server {

class FileCache {
 public:
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

  // A text value stored under a key without one of the fact prefixes counts
  // as CAD bytes (see StoreBytes); every other value is kept as given.
  void Store(const std::string& key, std::any value);
  std::optional<std::any> Load(const std::string& key) const;
  std::optional<std::any> LoadAndDelete(const std::string& key);
  void Delete(const std::string& key);
  std::size_t size() const;

  // CAD bytes under an id. Bytes larger than the whole budget are not kept
  // (an older value under the key is dropped). Loading marks them used.
  void StoreBytes(const std::string& key, std::string bytes);
  // The same bytes under several ids are held once; each id still counts
  // them against the budget. `bytes` is never null.
  void StoreBytes(const std::string& key, std::shared_ptr<const std::string> bytes);
  // Null when the key holds no bytes (also when it holds another value).
  std::shared_ptr<const std::string> LoadBytes(const std::string& key) const;
  // Whether a key holds the flag true (a fact such as "2d_vector:" + id).
  bool LoadFlag(const std::string& key) const;

  // Whether a key is one of the never-evicted facts by its prefix.
  static bool IsFactKey(std::string_view key);

  // Total size of the CAD bytes held.
  std::size_t byteSize() const;
  void SetByteBudgetForTest(std::size_t budget);

 private:
  struct Entry {
    std::any value;                            // a fact, or empty for bytes
    std::shared_ptr<const std::string> bytes;  // CAD bytes, or null for a fact
    std::list<std::string>::iterator lru;      // valid while bytes is set
  };

  // Each with mu_ held.
  void eraseLocked(std::map<std::string, Entry, std::less<>>::iterator it);
  void evictLocked();

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> values_;  // guarded by mu_
  // Keys of the byte entries, most recently used first.
  mutable std::list<std::string> lru_;              // guarded by mu_
  std::size_t bytes_ = 0;                           // guarded by mu_
  std::size_t budget_ = kDefaultByteBudget;         // guarded by mu_
};

}  // namespace spindrake::server
