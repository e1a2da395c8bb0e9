#pragma once
// Machine profiles: the rules the profile store and the built-in catalogue
// share (row reading, badge rule, advanced-map normalisation, insert).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "shopconfig/store.h"
#include "vexoapi/records_config.h"

namespace spindrake::shopconfig {

inline constexpr std::string_view kDefaultMachineID = "mach_simcnc_default";
inline constexpr std::string_view kMachineDefaultScope = "__system__";
// The summary the badge rule gives every profile that is not verified.
inline constexpr std::string_view kBetaProgramSummary =
    "This profile has not been confirmed on real hardware yet. Run a dry run or a test cut and send a "
    "verification report to help verify it.";

// A rejected profile with its list of problems; tests as ErrValidation.
struct MachineValidationError {
  std::string Message;
  std::vector<std::string> ValidationErrors;
  std::string Text() const;
  base::Error ToError() const;
};

using AdvancedMap = std::map<std::string, base::Json>;

// Sets the verification fields: verified for an owner-less built-in of the
// verified set, else beta.
void applyMachineVerificationMetadata(vexoapi::MachineConfig& cfg, bool builtIn);
// A deep copy through JSON; every number becomes a double.
AdvancedMap cloneAdvancedMap(const std::optional<AdvancedMap>& in);
// The value as a finite number, if it is one (text never counts).
std::optional<double> coerceFiniteFloat(const base::Json& v);
AdvancedMap normalizeMachineAdvanced(const std::optional<AdvancedMap>& in);

// The embedded catalogue, decoded once: profiles in file order (owners
// cleared, badges recomputed) and by id. Its error is kept for the process.
struct BuiltInMachines {
  std::vector<vexoapi::MachineConfig> list;
  std::map<std::string, vexoapi::MachineConfig, std::less<>> byID;
};
const base::Result<BuiltInMachines>& loadBuiltInMachines();

// A row of `machines` as read back.
struct MachineRow {
  vexoapi::MachineConfig cfg;
  bool builtIn = false;
  std::string rawUserID;
};
base::Result<MachineRow> scanMachineRow(const base::sqlite::Statement& st);
base::Result<std::optional<MachineRow>> loadMachineRow(base::sqlite::Database& db, const std::string& id);
base::Result<std::string> queryDefaultMachineIDTx(base::sqlite::Database& db);
base::Status insertMachineTx(base::sqlite::Database& db, const vexoapi::MachineConfig& cfg, bool builtIn,
                             const std::string& owner, int64_t sortOrder, const std::string& updatedAt,
                             bool orIgnore);
// Timestamps are written in UTC so that their text order is time order.
std::string machineTimestampNow();

// Lets a test make the legacy import's insert of one machine id fail. Set it
// before opening a store; an empty function removes it.
void SetLegacyMachineInsertFaultForTest(std::function<base::Status(std::string_view id)> fault);

// Defined here for the two files of the machine area.
template <class T, class F>
base::Result<T> Store::machineOp(F&& fn) {
  base::Result<T> out = base::Fail(std::string(kErrNotInitialized));
  auto st = retryOnBusy(
      kBusyRetry,
      [&]() -> base::Status {
        out = withDB([&](base::sqlite::Database& db) -> base::Result<T> { return fn(db); });
        if (!out) {
          return base::Fail(out.error());
        }
        return {};
      },
      clock_);
  (void)st;
  return out;
}

}  // namespace spindrake::shopconfig
