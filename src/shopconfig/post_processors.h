#pragma once
// Lua post-processors of the shop configuration store. Built-ins come from
// the scripts the executable carries and are read-only; custom scripts are
// a row of post_processors plus their source in post_processors/<id>.lua
// beside the database (or in memory for a memory database).
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shopconfig/builtin_post_files.h"
#include "vexoapi/records_postprocessor.h"

namespace spindrake::shopconfig {

// What a header leaves out.
inline constexpr std::string_view kDefaultPostExtension = "nc";
inline constexpr std::string_view kDefaultPostDialect = "generic_g94";

// [a-z0-9_-]{1,48}, and not "validate" (which names the validation route).
bool isValidPostSlug(std::string_view id);

// The entries of a JSON object as a map; anything else gives an empty map.
std::map<std::string, base::Json> jsonObjectToMap(const base::Json& obj);

struct builtInPostEntry {
  vexoapi::PostProcessorRecord record;  // without source
  std::string_view source;              // the embedded text
};

// The built-in catalogue: entries in ascending byte order of id.
struct BuiltInPostCatalog {
  std::vector<builtInPostEntry> entries;
  std::map<std::string, std::size_t, std::less<>> byID;

  const builtInPostEntry* find(std::string_view id) const;
};

// Builds a catalogue from a listing of embedded files; any bad script fails
// the whole catalogue.
base::Result<BuiltInPostCatalog> buildBuiltInPostCatalog(const base::Result<std::vector<EmbeddedPostFile>>& files);

// The process's catalogue from the embedded scripts, built on first use;
// its result, or its error, stays for the life of the process.
const base::Result<BuiltInPostCatalog>& loadBuiltInPostProcessors();

// One custom source put in place (a file, or an entry of the memory map)
// that is undone unless kept: the previous source comes back, or the new
// one is removed when there was none. Saves keep it only once their
// transaction has committed, so file and row never part.
class PostSourceChange {
 public:
  PostSourceChange() = default;  // nothing changed
  PostSourceChange(PostSourceChange&& other) noexcept;
  PostSourceChange& operator=(PostSourceChange&& other) noexcept;
  PostSourceChange(const PostSourceChange&) = delete;
  PostSourceChange& operator=(const PostSourceChange&) = delete;
  ~PostSourceChange();

  // Writes `bytes` to `target` atomically, keeping the previous file aside.
  static base::Result<PostSourceChange> WriteFile(const std::string& target, std::string_view bytes);
  // Sets `map[id]` under `mu`, remembering the previous entry.
  static PostSourceChange SetMemory(std::mutex& mu, std::map<std::string, std::string>& map, const std::string& id,
                                    std::string bytes);

  // The change stays; the kept-aside previous file is removed.
  void Keep();
  // Puts the previous source back (or removes the new one).
  base::Status Undo();

 private:
  enum class Kind { kNone, kFile, kMemory };
  void release();

  Kind kind_ = Kind::kNone;
  bool active_ = false;
  std::string target_;                        // file
  std::string backup_;                        // hard link to the previous file
  std::optional<std::string> previousBytes_;  // when no link could be made
  bool hadPrevious_ = false;
  std::mutex* mu_ = nullptr;                             // memory
  std::map<std::string, std::string>* map_ = nullptr;    // guarded by *mu_
  std::string id_;
  std::optional<std::string> previousEntry_;
};

}  // namespace spindrake::shopconfig
