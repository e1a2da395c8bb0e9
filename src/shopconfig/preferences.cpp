/*
 * Keeps one JSON preference record per user key in a SQLite table. Setup creates the table and
 * then imports an older JSON file through a migration that reports bad entries and goes on. Reads
 * decode the row and treat a missing one as an empty record; a reset deletes the row. An update
 * parses and checks its patch first, then reads, clears, merges, validates and writes inside one
 * transaction. Reads, updates and resets share a retry wrapper that runs the whole database step
 * again, so that step must not change its captured inputs.
 */
#include "shopconfig/preferences.h"

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"
#include "shopconfig/preference_patch.h"
#include "shopconfig/store.h"
#include "vexoapi/record_codec.h"
#include "shopconfig/sql_ops.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Fail;
using base::Json;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Transaction;
using vexoapi::UserPreferences;

namespace {

constexpr std::string_view kPreferencesMigrationKey = "import_user_preferences_v1";
constexpr std::string_view kPreferencesLegacyFile = "user_preferences.json";
constexpr std::string_view kPreferencesCreateTable =
    "CREATE TABLE IF NOT EXISTS user_preferences ("
    "user_key TEXT PRIMARY KEY, "
    "payload_json TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);";
constexpr std::string_view kSelectPayload = "SELECT payload_json FROM user_preferences WHERE user_key = ?";

// Written in UTC so that the stored texts sort in time order.
std::string PreferencesTimestampNow() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

// The stored payload; none when there is no row.
base::Result<std::optional<std::string>> ReadPayload(Database& db, const std::string& key) {
  // user_key is the primary key, so a single step is enough: it gives the row or reports that
  // there is none. The latter is returned as an empty optional, apart from a real failure.
  auto st = db.Prepare(kSelectPayload);
  if (!st) {
    return Fail(st.error());
  }
  if (auto b = st->BindAll(key); !b) {
    return Fail(b.error());
  }
  auto row = st->Step();
  if (!row) {
    return Fail(row.error());
  }
  if (!*row) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(st->Text(0));
}

// A validation failure of a patch, keeping only the cause's text.
base::Error InvalidPatch(const base::Error& cause) {
  return validationErrorOf("preference", cause.message());
}

// Runs `op` (which takes the connection) under the busy retry.
template <class T, class Op>
base::Result<T> UnderBusyRetry(const BusyClock& clock, Op&& op) {
  // This error is what the caller sees if op is never run; each attempt overwrites it.
  base::Result<T> out = Fail(std::string(kErrNotInitialized));
  (void)retryOnBusy(
      kBusyRetry,
      [&]() -> base::Status {
        // The full result is kept outside the loop because the retry only understands a Status.
        // Its return value can be ignored, as out already holds the outcome of the last attempt.
        out = op();
        return out ? base::Status() : base::Status(Fail(out.error()));
      },
      clock);
  return out;
}

}  // namespace

std::string preferencesUserKey(std::string_view userKey) {
  std::string key(base::TrimSpace(userKey));
  // " bob " becomes "bob", and a blank key falls back to the shared local key. Reads, updates and
  // resets must all go through here to reach the same row.
  return key.empty() ? std::string(kLocalPreferencesKey) : key;
}

void normalizeFeatureLeadPatches(UserPreferences& p) {
  if (!p.Features) {
    return;
  }
  for (auto& [type, entry] : p.Features->LeadInByType) {
    entry = normalizeLeadInPatch(entry);
  }
  for (auto& [type, entry] : p.Features->LeadOutByType) {
    entry = normalizeLeadOutPatch(entry);
  }
}

base::Status Store::initUserPreferences() {
  auto st = withDB([&](Database& db) -> base::Status {
    // The retry sits inside one withDB call here, whereas UnderBusyRetry wraps it and enters
    // withDB again on each attempt.
    return retryOnBusy(kBusyRetry, [&] { return execImmediateDDL(db, kPreferencesCreateTable); }, clock_);
  });
  if (!st) {
    return Fail(Wrapf(st.error(), "create user_preferences table: {}"));
  }
  // Comes after the table creation because the import inserts into that table.
  return RunMigrationOnce(kPreferencesMigrationKey, [this](Transaction& tx) { return migrateLegacyUserPreferencesTx(tx); });
}

// Each path returns success: problems go to recordImportError, and one bad entry does not hold
// back the others.
base::Status Store::migrateLegacyUserPreferencesTx(Transaction& tx) {
  const std::string dir(base::TrimSpace(legacyDesktopDir_));
  if (dir.empty()) {
    return {};
  }
  const fs::path file = fs::path(dir) / kPreferencesLegacyFile;
  auto text = base::ReadFile(file);
  if (!text) {
    // A missing file just means there is nothing to import and is not reported; other read errors
    // are.
    if (!base::Is(text.error(), base::ErrNotExist)) {
      recordImportError(Wrapf(text.error(), "read legacy user_preferences.json ({}): {}", file.string()));
    }
    return {};
  }
  if (base::TrimSpace(*text).empty()) {
    return {};
  }
  auto doc = vexoapi::codec::ParseDocument(*text, false);
  // A document of the wrong kind is turned into an error so that it shares the report below with a
  // parse failure. Null is let through and ends as nothing to import.
  if (doc && !doc->is_object() && !doc->is_null()) {
    doc = Fail(vexoapi::codec::TypeError(*doc, {}, "map[string]map[string]interface {}"));
  }
  if (!doc) {
    recordImportError(Wrapf(doc.error(), "decode legacy user_preferences.json ({}): {}", file.string()));
    return {};
  }
  if (!doc->is_object() || doc->empty()) {
    return {};
  }

  Database& db = tx.db();
  const std::string now = PreferencesTimestampNow();
  // Members in key order; when two keys trim to the same one, the first
  // in that order is kept (later inserts are ignored).
  for (const auto& [rawKey, value] : doc->items()) {
    const std::string key(base::TrimSpace(rawKey));
    // A blank key is skipped, not mapped to the local key as preferencesUserKey would do.
    if (key.empty()) {
      continue;
    }
    // One entry that is not an object is skipped like any other bad entry,
    // so that the good ones are still imported.
    if (!value.is_object() && !value.is_null()) {
      recordImportError(base::Errorf("normalize legacy user_preferences[{}]: preferences must be a JSON object",
                                     Quote(key)));
      continue;
    }
    // The entry is parsed as a plain record, so clear keys and a "preferences" wrapper have no
    // meaning here. A null entry gives an empty record and is still inserted.
    auto prefs = parseUserPreferencesFromRawMap(value);
    if (!prefs) {
      recordImportError(Wrapf(prefs.error(), "normalize legacy user_preferences[{}]: {}", Quote(key)));
      continue;
    }
    if (auto st = validateAndNormalizeUserPreferences(*prefs); !st) {
      recordImportError(Wrapf(st.error(), "validate legacy user_preferences[{}]: {}", Quote(key)));
      continue;
    }
    // The column takes the entry's own updated_at, trimmed; if that is missing or blank, the time
    // of this import, which is the same for all such rows.
    std::string rowTime = now;
    if (prefs->UpdatedAt) {
      std::string own(base::TrimSpace(*prefs->UpdatedAt));
      if (!own.empty()) {
        rowTime = std::move(own);
      }
    }
    auto payload = vexoapi::MarshalJSON(*prefs);
    if (!payload) {
      recordImportError(Wrapf(payload.error(), "marshal legacy user_preferences[{}]: {}", Quote(key)));
      continue;
    }
    // A failed insert is reported and skipped: failing the migration would
    // keep it unrecorded and stop the store from opening at every start.
    if (auto st = ExecSQL(db,
                          "INSERT OR IGNORE INTO user_preferences (user_key, payload_json, updated_at) "
                          "VALUES (?, ?, ?)",
                          key, *payload, rowTime);
        !st) {
      recordImportError(Wrapf(st.error(), "insert migrated user_preferences[{}]: {}", Quote(key)));
    }
  }
  return {};
}

base::Result<UserPreferences> Store::GetUserPreferences(std::string_view userKey) {
  const std::string key = preferencesUserKey(userKey);
  return UnderBusyRetry<UserPreferences>(clock_, [&] {
    return withDB([&](Database& db) -> base::Result<UserPreferences> {
      auto payload = ReadPayload(db, key);
      if (!payload) {
        return Fail(Wrapf(payload.error(), "get user preferences ({}): {}", Quote(key)));
      }
      UserPreferences p;
      // No row and a blank payload both mean that nothing is stored, which is an empty record and
      // not an error.
      if (!*payload || base::TrimSpace(**payload).empty()) {
        return p;
      }
      if (auto st = vexoapi::UnmarshalJSON(**payload, p); !st) {
        return Fail(Wrapf(st.error(), "decode stored user preferences ({}): {}", Quote(key)));
      }
      // Brings lead entries to canonical form for the caller only; the row is not rewritten.
      normalizeFeatureLeadPatches(p);
      return p;
    });
  });
}

base::Result<UserPreferences> Store::UpdateUserPreferences(std::string_view userKey, const nlohmann::json& patchArg) {
  const std::string key = preferencesUserKey(userKey);

  // The patch is checked whole before the database is touched.
  auto object = coercePatchToMap(patchArg);
  if (!object) {
    return Fail(InvalidPatch(object.error()));
  }
  auto parts = extractPreferencesPatchParts(*object);
  if (!parts) {
    return Fail(InvalidPatch(parts.error()));
  }
  auto patch = parseUserPreferencesFromRawMap(parts->patch);
  if (!patch) {
    return Fail(InvalidPatch(patch.error()));
  }
  // Returned without InvalidPatch, since these failures are already validation errors for the
  // preference.
  if (auto st = validateAndNormalizeUserPreferences(*patch); !st) {
    return Fail(st.error());
  }

  // Each attempt starts a new transaction, reads the row afresh and builds its own current record.
  // The parsed patch and clear keys are only read, so repeating the step applies them to the
  // latest row, not twice.
  return UnderBusyRetry<UserPreferences>(clock_, [&] {
    return withDB([&](Database& db) -> base::Result<UserPreferences> {
      auto tx = Transaction::Begin(db, txMode_);
      if (!tx) {
        return Fail(Wrapf(tx.error(), "begin update user_preferences tx: {}"));
      }
      if (auto st = db.Exec("SAVEPOINT user_prefs_update"); !st) {
        return Fail(st.error());
      }
      auto payload = ReadPayload(db, key);
      if (!payload) {
        return Fail(Wrapf(payload.error(), "read current user_preferences ({}): {}", Quote(key)));
      }
      // Stays empty when there is no usable row, so a first update merges into a blank record.
      UserPreferences current;
      if (*payload && !base::TrimSpace(**payload).empty()) {
        if (auto st = vexoapi::UnmarshalJSON(**payload, current); !st) {
          return Fail(Wrapf(st.error(), "decode current user_preferences ({}): {}", Quote(key)));
        }
      }
      // Clearing goes before merging, so a field that is both cleared and patched ends with the
      // patch value. Clearing a lead type and patching it in one call replaces its entry, where a
      // patch alone would join the keys.
      applyClearKeys(current, parts->clearKeys);
      mergeUserPreferences(current, *patch);
      // The merged record is checked as a whole, so a bad value already in the row also fails the
      // update unless this call clears or replaces it.
      if (auto st = validateAndNormalizeUserPreferences(current); !st) {
        return Fail(st.error());
      }
      const std::string now = PreferencesTimestampNow();
      // The merge never takes updated_at from the patch, so it is set here. The payload and the
      // column get the same text.
      current.UpdatedAt = now;
      auto text = vexoapi::MarshalJSON(current);
      if (!text) {
        return Fail(Wrapf(text.error(), "marshal updated user_preferences ({}): {}", Quote(key)));
      }
      if (auto st = ExecSQL(db,
                            "INSERT INTO user_preferences (user_key, payload_json, updated_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(user_key) DO UPDATE SET payload_json = excluded.payload_json, "
                            "updated_at = excluded.updated_at",
                            key, *text, now);
          !st) {
        return Fail(Wrapf(st.error(), "upsert user_preferences ({}): {}", Quote(key)));
      }
      // The record is returned only after the commit has succeeded, so a caller never gets values
      // that were not stored.
      if (auto st = tx->Commit(); !st) {
        return Fail(Wrapf(st.error(), "commit user_preferences ({}): {}", Quote(key)));
      }
      return current;
    });
  });
}

base::Result<UserPreferences> Store::ResetUserPreferences(std::string_view userKey) {
  const std::string key = preferencesUserKey(userKey);
  return UnderBusyRetry<UserPreferences>(clock_, [&] {
    return withDB([&](Database& db) -> base::Result<UserPreferences> {
      // Deleting a key that has no row succeeds as well, and the next read finds no row and
      // returns the same empty record.
      if (auto st = ExecSQL(db, "DELETE FROM user_preferences WHERE user_key = ?", key); !st) {
        return Fail(Wrapf(st.error(), "reset user_preferences ({}): {}", Quote(key)));
      }
      return UserPreferences{};
    });
  });
}

}  // namespace spindrake::shopconfig
