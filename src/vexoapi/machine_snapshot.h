#pragma once

// Machine profiles in the engine schema's form, and the built-in machine
// catalogue that the program carries inside itself.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vexoapi/records_config.h"

namespace spindrake::v1 {
class MachineConfigSnapshot;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

inline constexpr std::string_view kDefaultBuiltInMachineID = "mach_simcnc_default";

// The profile as the engine's machine message; an absent advanced map
// becomes an empty structure. Advanced values that the structure cannot hold
// as they are (text that is not UTF-8, say) are normalised through JSON.
base::Result<spindrake::v1::MachineConfigSnapshot> ToProto(const MachineConfig& cfg);
// The protocol JSON of that message, as session bodies and stored snapshots
// carry it. No profile: "cannot marshal nil MachineConfig".
base::Result<std::string> MarshalMachineConfigSnapshotProtoJSON(const MachineConfig* cfg);

// An independent copy; an absent advanced map becomes an empty one.
MachineConfig cloneMachineConfig(const MachineConfig& cfg);

// A catalogue of machine profiles decoded from JSON bytes at most once; the
// list, or the error of that one attempt, is then kept and never changed.
// Safe for concurrent use.
class BuiltInMachinesCatalog {
 public:
  explicit BuiltInMachinesCatalog(std::string bytes) : bytes_(std::move(bytes)) {}
  BuiltInMachinesCatalog(const BuiltInMachinesCatalog&) = delete;
  BuiltInMachinesCatalog& operator=(const BuiltInMachinesCatalog&) = delete;

  const base::Result<std::vector<MachineConfig>>& Load() const;
  // A copy of the profile `id` names exactly (blanks trimmed); else of the
  // first marked default or named "mach_simcnc_default"; else of the first.
  base::Result<MachineConfig> Default(std::string_view id) const;

 private:
  const std::string bytes_;
  mutable std::once_flag once_;
  mutable base::Result<std::vector<MachineConfig>> result_;  // written once, under once_
};

// The embedded "builtin_machines.json", decoded on first use.
const base::Result<std::vector<MachineConfig>>& loadBuiltInMachinesCatalog();
base::Result<MachineConfig> DefaultBuiltInMachineConfig(std::string_view id);

// While it lives, the two functions above read this catalogue instead of the
// embedded one. Not for use while other threads look profiles up.
class ScopedBuiltInMachinesCatalogForTest {
 public:
  explicit ScopedBuiltInMachinesCatalogForTest(std::string bytes);
  ~ScopedBuiltInMachinesCatalogForTest();
  ScopedBuiltInMachinesCatalogForTest(const ScopedBuiltInMachinesCatalogForTest&) = delete;
  ScopedBuiltInMachinesCatalogForTest& operator=(const ScopedBuiltInMachinesCatalogForTest&) = delete;

 private:
  BuiltInMachinesCatalog catalog_;
  const BuiltInMachinesCatalog* previous_;
};

}  // namespace spindrake::vexoapi
