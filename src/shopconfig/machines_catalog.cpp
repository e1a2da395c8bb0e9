// The built-in machine catalogue and its seeding, the one-time import of the
// earlier desktop application's machine files, and verification reports.
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/text_space.h"
#include "shopconfig/machines.h"
#include "shopconfig/store.h"
#include "shopconfig/vocabulary.h"
#include "vexoapi/machine_snapshot.h"
#include "shopconfig/sql_ops.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Fail;
using base::Json;
using base::Quote;
using base::Result;
using base::Status;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using vexoapi::MachineConfig;
using vexoapi::MachineVerificationSubmission;

namespace {

// The key the legacy import is recorded under through RunMigrationOnce. A different value would
// not match a store that already carries this one, so the import would run there again.
constexpr std::string_view kCatalogMigrationKey = "machines_legacy_json_v1";

// Every statement uses IF NOT EXISTS, so the script can run each time a store is opened. It
// therefore does not alter a table that already exists: a column added here reaches new stores
// only. An empty user_id stands for no owner, and the primary key on scope_key allows one default
// pointer per scope.
constexpr std::string_view kCatalogCreateTables =
    "CREATE TABLE IF NOT EXISTS machines ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "description TEXT NOT NULL, "
    "is_builtin INTEGER NOT NULL DEFAULT 0, "
    "user_id TEXT NOT NULL DEFAULT '', "
    "advanced_json TEXT NOT NULL, "
    "verification_status TEXT NOT NULL DEFAULT '', "
    "verification_badge_label TEXT NOT NULL DEFAULT '', "
    "verification_program_summary TEXT NOT NULL DEFAULT '', "
    "sort_order INTEGER NOT NULL DEFAULT 0, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS machine_defaults ("
    "scope_key TEXT PRIMARY KEY, "
    "machine_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS machine_verifications ("
    "submission_id TEXT PRIMARY KEY, "
    "submitted_at TEXT NOT NULL, "
    "machine_id TEXT NOT NULL, "
    "machine_name TEXT NOT NULL, "
    "controller_dialect TEXT NOT NULL, "
    "controller_software_version TEXT NOT NULL, "
    "tester_name TEXT NOT NULL, "
    "tester_email TEXT NOT NULL, "
    "test_cut_result TEXT NOT NULL, "
    "notes TEXT NOT NULL, "
    "gcode_snippet TEXT NOT NULL DEFAULT '', "
    "media_reference TEXT NOT NULL DEFAULT '', "
    "config_xml TEXT NOT NULL DEFAULT '', "
    "status TEXT NOT NULL DEFAULT 'submitted_for_review');";

// The order of these 14 names is a contract. The insert binds its values in this order and the
// listing reads its columns back by position, so a new column must be added here, to the
// placeholders and arguments of the insert, and to the field array of the listing.
constexpr std::string_view kVerificationColumns =
    "submission_id, submitted_at, machine_id, machine_name, controller_dialect, controller_software_version, "
    "tester_name, tester_email, test_cut_result, notes, gcode_snippet, media_reference, config_xml, status";

std::mutex gFaultMu;
std::function<Status(std::string_view)> gLegacyInsertFault;  // guarded by gFaultMu

// The hook runs while the lock is held, so it must not call SetLegacyMachineInsertFaultForTest
// itself. With no hook set the result is success and the import goes on to the real insert.
Status LegacyInsertFault(std::string_view id) {
  std::lock_guard lock(gFaultMu);
  return gLegacyInsertFault ? gLegacyInsertFault(id) : Status();
}

std::string TrimmedLegacy(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reads a legacy file: none when it is missing or blank; a read failure is
// recorded under `name`.
std::optional<std::string> ReadLegacy(Store& store, const fs::path& path, std::string_view name) {
  std::error_code ec;
  // The error_code overload does not throw. A path that cannot be examined gives false and is
  // treated like a missing file.
  if (!fs::exists(path, ec)) {
    return std::nullopt;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    store.recordImportError(Wrapf(data.error(), "read legacy {} {}: {}", name, Quote(path.string())));
    return std::nullopt;
  }
  if (base::TrimSpace(*data).empty()) {
    return std::nullopt;
  }
  return *data;
}

// With orIgnore a row whose submission_id is already present stays as it is and the call succeeds.
// Without it the primary key turns the duplicate into an error.
Status insertVerificationTx(Database& db, const MachineVerificationSubmission& v, bool orIgnore) {
  return ExecSQL(db,
                 fmt::format("{} INTO machine_verifications ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             orIgnore ? "INSERT OR IGNORE" : "INSERT", kVerificationColumns),
                 v.SubmissionID, v.SubmittedAt, v.MachineID, v.MachineName, v.ControllerDialect,
                 v.ControllerSoftwareVersion, v.TesterName, v.TesterEmail, v.TestCutResult, v.Notes, v.GCodeSnippet,
                 v.MediaReference, v.ConfigXML, v.Status);
}

// Looks up the camelCase key first and the snake_case key second, skipping a value that is not
// text or is blank. With controllerDialect set to "  " and controller_dialect set to " grbl " the
// result is "grbl"; with neither usable it is empty.
std::string extractDialectFromAdvanced(const std::optional<AdvancedMap>& adv) {
  if (!adv) {
    return "";
  }
  for (const char* key : {"controllerDialect", "controller_dialect"}) {
    auto it = adv->find(key);
    if (it != adv->end() && it->second.is_string()) {
      std::string v = TrimmedLegacy(it->second.get<std::string>());
      if (!v.empty()) {
        return v;
      }
    }
  }
  return "";
}

Result<std::string> generateSubmissionUUID() {
  unsigned char b[16];
  if (auto s = base::FillRandom(b); !s) {
    return Fail(Wrapf(s.error(), "generate verification submission ID: {}"));
  }
  // These two masks set the version 4 and variant bits of a random UUID and leave the other bits
  // random. For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping and 36
    // characters in total.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

void SetLegacyMachineInsertFaultForTest(std::function<Status(std::string_view id)> fault) {
  std::lock_guard lock(gFaultMu);
  gLegacyInsertFault = std::move(fault);
}

const Result<BuiltInMachines>& loadBuiltInMachines() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so callers may keep the returned reference and read it without a lock.
  static const Result<BuiltInMachines> result = []() -> Result<BuiltInMachines> {
    const auto& cat = vexoapi::loadBuiltInMachinesCatalog();
    if (!cat) {
      return Fail(cat.error());
    }
    BuiltInMachines out;
    for (MachineConfig m : *cat) {
      // The owner has to be cleared before the badge rule runs, because only a built-in without an
      // owner can come out as verified. The loop works on a copy, so the decoded catalogue stays
      // unchanged.
      m.UserID.reset();
      applyMachineVerificationMetadata(m, true);
      // The map takes its copy first, since the next line moves the profile away.
      out.byID[m.ID] = m;
      out.list.push_back(std::move(m));
    }
    return out;
  }();
  return result;
}

// Prepares the machine tables in a fixed order: create them, import the legacy files once, then
// seed the built-ins. Both later steps need the tables. Importing first lets a legacy row or
// default pointer take its key before the seed, whose inserts ignore keys already taken. A
// catalogue that does not load stops everything before the database is touched.
Status Store::initMachines() {
  const auto& catalog = loadBuiltInMachines();
  if (!catalog) {
    return Fail(catalog.error());
  }
  auto created = withDB([&](Database& db) -> Status {
    return retryOnBusy(kBusyRetry, [&] { return execImmediateDDL(db, kCatalogCreateTables); }, clock_);
  });
  if (!created) {
    return Fail(Wrapf(created.error(), "create machines tables: {}"));
  }
  if (auto s = RunMigrationOnce(kCatalogMigrationKey, [this](Transaction& tx) { return migrateLegacyMachinesTx(tx); });
      !s) {
    return s;
  }
  return withDB([&](Database& db) -> Status {
    return retryOnBusy(
        kBusyRetry,
        [&]() -> Status {
          auto tx = Transaction::Begin(db, txMode_);
          if (!tx) {
            return Fail(Wrapf(tx.error(), "begin seed built-in machines tx: {}"));
          }
          // The timestamp and position are set inside the retried function, so an attempt repeated
          // after a busy database numbers the profiles from 0 again. All rows seeded in one
          // attempt share one timestamp.
          const std::string now = machineTimestampNow();
          int64_t pos = 0;
          for (const MachineConfig& m : catalog->list) {
            if (auto s = insertMachineTx(db, m, true, "", pos++, now, true); !s) {
              return Fail(Wrapf(s.error(), "seed built-in machine {}: {}", Quote(m.ID)));
            }
          }
          // Fills the pointer only if the scope has none. A default that the import or an earlier
          // run stored is kept.
          if (auto s = ExecSQL(db, "INSERT OR IGNORE INTO machine_defaults (scope_key, machine_id) VALUES (?, ?)",
                               kMachineDefaultScope, kDefaultMachineID);
              !s) {
            return Fail(Wrapf(s.error(), "seed default machine pointer: {}"));
          }
          return tx->Commit();
        },
        clock_);
  });
}

// Imports up to three files inside the caller's transaction and leaves the commit to the caller.
// Unreadable files, undecodable text and rejected rows go to recordImportError, and the method
// still returns success, so damaged legacy data costs only the affected part. The machines file
// comes after the user defaults because the default choice needs both.
Status Store::migrateLegacyMachinesTx(Transaction& tx) {
  if (base::TrimSpace(legacyDesktopDir_).empty()) {
    return {};
  }
  Database& db = tx.db();
  const fs::path dir(legacyDesktopDir_);
  const std::string now = machineTimestampNow();

  std::map<std::string, std::string> userDefaults;
  if (auto text = ReadLegacy(*this, dir / "user_defaults.json", "user_defaults.json")) {
    auto doc = base::ParseJSON(*text);
    Status decoded = doc ? Status() : Status(Fail(doc.error()));
    // A JSON null is accepted as an empty set of defaults; an array, number or string is reported
    // as an error.
    if (doc && !doc->is_object() && !doc->is_null()) {
      decoded = Fail(base::Error("expected a JSON object"));
    }
    if (doc && doc->is_object()) {
      for (const auto& [k, v] : doc->items()) {
        if (!v.is_string()) {
          decoded = Fail(base::Errorf("value of {} is not a string", Quote(k)));
          break;
        }
        userDefaults[k] = v.get<std::string>();
      }
    }
    // One value that is not text discards the whole map, including the pairs read before it. The
    // default is then chosen from the flags in machines.json.
    if (!decoded) {
      userDefaults.clear();
      recordImportError(Wrapf(decoded.error(), "decode legacy user_defaults.json {}: {}",
                              Quote((dir / "user_defaults.json").string())));
    }
  }

  const fs::path machinesPath = dir / "machines.json";
  if (auto text = ReadLegacy(*this, machinesPath, "machines.json")) {
    std::vector<MachineConfig> entries;
    // A decoding error may come after some entries were filled in, so the list is cleared and
    // nothing from a half-read file is imported.
    if (auto s = vexoapi::UnmarshalJSON(*text, entries); !s) {
      recordImportError(Wrapf(s.error(), "decode legacy machines.json {}: {}", Quote(machinesPath.string())));
      entries.clear();
    }
    std::set<std::string> imported;
    std::optional<std::string> ownedDefault;
    std::optional<std::string> ownerlessDefault;
    // The position advances before the blank-id check, so skipped entries still use up a number.
    // For entries A, blank, C the sort orders are 0 for A and 2 for C, which keeps the file's
    // order with gaps.
    int64_t pos = -1;
    for (MachineConfig m : entries) {
      ++pos;
      m.ID = TrimmedLegacy(m.ID);
      if (m.ID.empty()) {
        continue;
      }
      m.Name = TrimmedLegacy(m.Name);
      if (m.Name.empty()) {
        m.Name = m.ID;
      }
      m.Advanced = normalizeMachineAdvanced(m.Advanced);
      // A missing or blank owner makes the entry a built-in. The flag, the UserID field and the
      // owner column must agree, so all three follow from this trimmed value.
      std::string owner = m.UserID ? TrimmedLegacy(*m.UserID) : "";
      const bool builtIn = owner.empty();
      if (builtIn) {
        m.UserID.reset();
      } else {
        m.UserID = owner;
      }
      applyMachineVerificationMetadata(m, builtIn);
      // One bad entry is reported and skipped: failing here would keep the
      // migration unrecorded and the store unopenable at every start.
      Status s = LegacyInsertFault(m.ID);
      if (s) {
        s = insertMachineTx(db, m, builtIn, owner, pos, now, true);
      }
      if (!s) {
        recordImportError(Wrapf(s.error(), "import legacy machine {}: {}", Quote(m.ID)));
        continue;
      }
      // Only ids whose insert succeeded are candidates for the default below, so the pointer is
      // not set to an entry that was rejected.
      imported.insert(m.ID);
      // Several entries may be flagged as default. The first in file order wins, separately for
      // owned and owner-less machines, and the choice below prefers the owned one.
      if (m.IsDefault) {
        auto& slot = builtIn ? ownerlessDefault : ownedDefault;
        if (!slot) {
          slot = m.ID;
        }
      }
    }
    // The default is chosen in three steps: the "local" user's entry, then the first user in key
    // order whose machine was imported, then the flagged machines. If only m2 was imported, the
    // defaults a=m9, b=m2, local=gone give m2: "gone" and m9 fail the check and b matches. With no
    // candidate at all, the seeding supplies the built-in default.
    std::optional<std::string> choice;
    if (auto it = userDefaults.find("local"); it != userDefaults.end() && imported.contains(TrimmedLegacy(it->second))) {
      choice = TrimmedLegacy(it->second);
    }
    for (auto it = userDefaults.begin(); !choice && it != userDefaults.end(); ++it) {
      if (imported.contains(TrimmedLegacy(it->second))) {
        choice = TrimmedLegacy(it->second);
      }
    }
    if (!choice) {
      choice = ownedDefault ? ownedDefault : ownerlessDefault;
    }
    if (choice) {
      if (auto s = ExecSQL(db, "INSERT OR IGNORE INTO machine_defaults (scope_key, machine_id) VALUES (?, ?)",
                           kMachineDefaultScope, *choice);
          !s) {
        recordImportError(Wrapf(s.error(), "import legacy default machine {}: {}", Quote(*choice)));
      }
    }
  }

  // Reports are imported even when machines.json is absent or broken, and their machine ids are
  // not checked against the machines table.
  const fs::path verPath = dir / "machine_verifications.json";
  if (auto text = ReadLegacy(*this, verPath, "machine_verifications.json")) {
    std::vector<MachineVerificationSubmission> reports;
    if (auto s = vexoapi::UnmarshalJSON(*text, reports); !s) {
      recordImportError(
          Wrapf(s.error(), "decode legacy machine_verifications.json {}: {}", Quote(verPath.string())));
      reports.clear();
    }
    for (MachineVerificationSubmission v : reports) {
      // Without an id there is no usable primary key, so the report is left out silently. Trimming
      // serves only this test; the stored id keeps its original text.
      if (base::TrimSpace(v.SubmissionID).empty()) {
        continue;
      }
      if (base::TrimSpace(v.Status).empty()) {
        v.Status = "submitted_for_review";
      }
      if (auto s = insertVerificationTx(db, v, true); !s) {
        recordImportError(Wrapf(s.error(), "import legacy verification {}: {}", Quote(v.SubmissionID)));
      }
    }
  }
  return {};
}

// Checks the request first, so bad input is refused without opening a transaction. The errors are
// built on ErrNotFound or ErrValidation, which lets a caller tell an absent machine from a faulty
// request.
Result<MachineVerificationSubmission> Store::SubmitMachineVerification(
    std::string_view machineIDArg, const vexoapi::MachineVerificationSubmissionRequest& req) {
  const std::string machineID = TrimmedLegacy(machineIDArg);
  if (machineID.empty()) {
    return Fail(sentinelMessageError(ErrNotFound, "Machine ID must not be empty"));
  }
  if (base::TrimSpace(req.TesterEmail).empty()) {
    return Fail(
        sentinelMessageError(ErrValidation, "tester_email is required to submit machine verification feedback"));
  }
  if (base::TrimSpace(req.Notes).empty()) {
    return Fail(sentinelMessageError(ErrValidation, "notes are required to submit machine verification feedback"));
  }
  const std::string result = TrimmedLegacy(req.TestCutResult);
  // The trimmed value is compared and later stored, while the message quotes the text as it was
  // sent.
  if (!validTestCutResults().contains(result)) {
    return Fail(sentinelMessageError(
        ErrValidation, fmt::format("Invalid test_cut_result {}. Must be one of: dry_run_ok, live_cut_verified, "
                                   "needs_tweak.",
                                   Quote(req.TestCutResult))));
  }
  return machineOp<MachineVerificationSubmission>([&](Database& db) -> Result<MachineVerificationSubmission> {
    // The lookup and the insert share one transaction, so the name and dialect saved with the
    // report come from the machine row read in it. An early return leaves before the commit.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin submit verification tx: {}"));
    }
    auto row = loadMachineRow(db, machineID);
    if (!row) {
      return Fail(Wrapf(row.error(), "load machine {} for verification: {}", Quote(machineID)));
    }
    if (!*row) {
      return Fail(sentinelMessageError(ErrNotFound, fmt::format("Machine '{}' not found", machineID)));
    }
    // The id is generated inside the operation, so a retry after a busy database uses a new one.
    auto id = generateSubmissionUUID();
    if (!id) {
      return Fail(id.error());
    }
    MachineVerificationSubmission v;
    v.SubmissionID = *id;
    v.SubmittedAt = machineTimestampNow();
    // Name and dialect are copied into the report, which therefore still shows what was tested if
    // the profile is edited later.
    v.MachineID = (*row)->cfg.ID;
    v.MachineName = (*row)->cfg.Name;
    v.ControllerDialect = extractDialectFromAdvanced((*row)->cfg.Advanced);
    v.ControllerSoftwareVersion = TrimmedLegacy(req.ControllerSoftwareVersion);
    v.TesterName = TrimmedLegacy(req.TesterName);
    v.TesterEmail = TrimmedLegacy(req.TesterEmail);
    v.TestCutResult = result;
    v.Notes = TrimmedLegacy(req.Notes);
    v.GCodeSnippet = TrimmedLegacy(req.GCodeSnippet);
    v.MediaReference = TrimmedLegacy(req.MediaReference);
    v.ConfigXML = TrimmedLegacy(req.ConfigXML);
    v.Status = "submitted_for_review";
    // A clash of ids must be an error here. Ignoring it would report success for a submission that
    // was not stored.
    if (auto s = insertVerificationTx(db, v, false); !s) {
      return Fail(Wrapf(s.error(), "insert machine verification {}: {}", Quote(v.SubmissionID)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit machine verification {}: {}", Quote(v.SubmissionID)));
    }
    return v;
  });
}

// A blank id lists the reports of all machines. Rows come oldest first, and rowid settles the
// order of reports with equal timestamps.
Result<std::vector<MachineVerificationSubmission>> Store::ListMachineVerifications(std::string_view machineIDArg) {
  const std::string machineID = TrimmedLegacy(machineIDArg);
  using List = std::vector<MachineVerificationSubmission>;
  return machineOp<List>([&](Database& db) -> Result<List> {
    std::string sql = fmt::format("SELECT {} FROM machine_verifications{} ORDER BY submitted_at ASC, rowid ASC",
                                  kVerificationColumns, machineID.empty() ? "" : " WHERE machine_id = ?");
    auto st = db.Prepare(sql);
    if (!st) {
      return Fail(Wrapf(st.error(), "list machine verifications: {}"));
    }
    // The statement has a placeholder only when the WHERE clause was added, so binding follows the
    // same condition.
    if (!machineID.empty()) {
      if (auto b = st->BindAll(machineID); !b) {
        return Fail(Wrapf(b.error(), "list machine verifications: {}"));
      }
    }
    // The list belongs to a single attempt. If the operation is retried, rows gathered before the
    // failure are dropped instead of appearing twice.
    List out;
    for (;;) {
      auto has = st->Step();
      if (!has) {
        return Fail(Wrapf(has.error(), "iterate machine verifications: {}"));
      }
      if (!*has) {
        break;
      }
      MachineVerificationSubmission v;
      // Pointers to the fields of the current report, in the order of kVerificationColumns, so
      // that column i lands in field i. They refer to the local v and must be set up again for
      // each row.
      std::string* fields[] = {&v.SubmissionID,   &v.SubmittedAt,    &v.MachineID,      &v.MachineName,
                               &v.ControllerDialect, &v.ControllerSoftwareVersion, &v.TesterName, &v.TesterEmail,
                               &v.TestCutResult,  &v.Notes,          &v.GCodeSnippet,   &v.MediaReference,
                               &v.ConfigXML,      &v.Status};
      for (int i = 0; i < 14; ++i) {
        *fields[i] = st->Text(i);
      }
      out.push_back(std::move(v));
    }
    return out;
  });
}

}  // namespace spindrake::shopconfig
