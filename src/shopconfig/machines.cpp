/*
 * Keeps machine profiles in an SQLite table and hands them out as MachineConfig values. Reads pass
 * through scanMachineRow, which decodes the JSON settings and works out the verification labels
 * afresh. Changes trim and check their arguments, then run inside machineOp, where one transaction
 * covers lookup, checks, write and commit, and any failure returns before the commit. The default
 * machine is no flag on its row but a pointer in machine_defaults, so IsDefault is derived by
 * comparing ids, and kDefaultMachineID steps in when no pointer is stored.
 */
#include "shopconfig/machines.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <sqlite3.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "shopconfig/vocabulary.h"
#include "shopconfig/sql_ops.h"

namespace spindrake::shopconfig {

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

namespace {

// scanMachineRow reads these columns by position, 0 to 5, so a change of order here must be made
// there too. The verification columns follow at the end because the scan recomputes those values.
constexpr std::string_view kMachineColumns =
    "id, name, description, is_builtin, user_id, advanced_json, verification_status, verification_badge_label, "
    "verification_program_summary";

// Runs a query for one yes-or-no value. No row at all gives false, the same as a stored 0, while a
// failed prepare or step comes back as an error, so callers must test the Result before its value.
template <class... Args>
Result<bool> QueryBool(Database& db, std::string_view sql, const Args&... args) {
  auto st = Prep(db, sql, args...);
  if (!st) {
    return Fail(st.error());
  }
  auto row = st->Step();
  if (!row) {
    return Fail(row.error());
  }
  return *row && st->Int64(0) != 0;
}

// These two helpers attach the error category that callers test with base::Is. DuplicateMachine
// depends on it to tell a taken name from a database failure.
Error NoSuchMachine(std::string msg) { return sentinelMessageError(ErrNotFound, std::move(msg)); }
Error InvalidMachine(std::string msg) { return sentinelMessageError(ErrValidation, std::move(msg)); }

Error MachineNotFound(const std::string& id) { return NoSuchMachine(fmt::format("Machine '{}' not found", id)); }

// A blank id is reported as not found, not as invalid input. The store operations call this before
// they open the database, and use the trimmed id from then on.
Result<std::string> TrimmedID(std::string_view id) {
  std::string t(base::TrimSpace(id));
  if (t.empty()) {
    return Fail(NoSuchMachine("Machine ID must not be empty"));
  }
  return t;
}

void NumbersToFloats(Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as uint64_t first, since one above the signed 64-bit maximum would
    // turn negative through int64_t. Integers beyond 2^53 may be rounded by the conversion to
    // double.
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                    : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) {
      NumbersToFloats(e);
    }
  }
}

void SetFloat(AdvancedMap& m, const std::string& key, double v) { m[key] = Json(v); }

// "mach_" and 8 hex digits, free in the table.
Result<std::string> NewMachineID(Database& db) {
  // A taken id leads to another draw, at most eight in all, so the search ends in an error and not
  // in an endless loop. A failing random source or query stops it at once.
  for (int i = 0; i < 8; ++i) {
    auto hex = base::RandomHex(4);
    if (!hex) {
      return Fail(Wrapf(hex.error(), "generate machine ID: {}"));
    }
    std::string id = "mach_" + *hex;
    auto taken = QueryBool(db, "SELECT EXISTS(SELECT 1 FROM machines WHERE id = ?)", id);
    if (!taken) {
      return Fail(Wrapf(taken.error(), "check machine ID uniqueness: {}"));
    }
    if (!*taken) {
      return id;
    }
  }
  return Fail("failed to allocate unique machine ID");
}

Result<int64_t> NextSortOrder(Database& db) {
  // An empty table gives MAX = NULL, hence -1 + 1 = 0 for the first machine. With orders 0, 1 and
  // 5 the next is 6: gaps left by deletions are not refilled.
  auto st = Prep(db, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM machines");
  // Turns a failed prepare into a failed row, so that the one check below covers both steps. The
  // same pattern recurs in the other single-row queries.
  auto row = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!row) {
    return Fail(Wrapf(row.error(), "compute next machine sort_order: {}"));
  }
  return *row ? st->Int64(0) : 0;
}

// A name taken by another profile (case and surrounding blanks ignored).
Status checkDuplicateMachineNameTx(Database& db, const std::string& name, const std::string& excludeID) {
  // An update passes its own id as excludeID, so that keeping the name is no clash; new profiles
  // pass "". SQLite's built-in LOWER folds ASCII letters only, so names differing in the case of
  // an accented letter count as different.
  auto st = Prep(db, "SELECT id FROM machines WHERE LOWER(TRIM(name)) = LOWER(TRIM(?)) AND id != ? LIMIT 1", name,
                 excludeID);
  auto row = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!row) {
    return Fail(Wrapf(row.error(), "check duplicate machine name {}: {}", Quote(name)));
  }
  if (*row) {
    return Fail(InvalidMachine(fmt::format("A machine named {} already exists", Quote(name))));
  }
  return {};
}

std::optional<std::string> extractPostProcessorIDFromAdvanced(const AdvancedMap& m) {
  // The snake key is tried first. If it is missing, blank or not a string, the camel key gets its
  // turn, and the first usable value is returned trimmed.
  for (const char* key : {"post_processor_id", "postProcessorId"}) {
    auto it = m.find(key);
    if (it != m.end() && it->second.is_string()) {
      std::string v(base::TrimSpace(it->second.get_ref<const std::string&>()));
      if (!v.empty()) {
        return v;
      }
    }
  }
  return std::nullopt;
}

Status validatePostProcessorRefTx(const Store& store, Database& db, const AdvancedMap& m) {
  auto ref = extractPostProcessorIDFromAdvanced(m);
  // Settings without a reference are valid, and built-in post-processors are accepted here because
  // the table lookup below need not contain them.
  if (!ref || store.IsBuiltInPostProcessor(*ref)) {
    return {};
  }
  auto exists = QueryBool(db, "SELECT EXISTS(SELECT 1 FROM post_processors WHERE id = ?)", *ref);
  if (!exists) {
    return Fail(Wrapf(exists.error(), "validate post_processor_id {}: {}", Quote(*ref)));
  }
  if (!*exists) {
    // Carries the detail as a list beside the summary, so a caller can show single problems.
    // Text() returns the summary here, because it is not blank.
    MachineValidationError e{fmt::format("Invalid post_processor_id {}", Quote(*ref)),
                             {fmt::format("post_processor_id {} does not exist", Quote(*ref))}};
    return Fail(e.ToError());
  }
  return {};
}

// Keeps one row per scope: the first call inserts it and later calls overwrite machine_id. This
// needs a unique constraint on scope_key. The id is not checked here, so callers must make sure
// that it suits.
Status SetDefaultPointer(Database& db, const std::string& id) {
  return ExecSQL(db,
                 "INSERT INTO machine_defaults (scope_key, machine_id) VALUES (?, ?) "
                 "ON CONFLICT(scope_key) DO UPDATE SET machine_id = excluded.machine_id",
                 kMachineDefaultScope, id);
}

Result<std::string> EncodeAdvanced(const AdvancedMap& m) {
  // Starting from an object makes an empty map encode as {} and not as null.
  Json obj = Json::object();
  for (const auto& [k, v] : m) {
    obj[k] = v;
  }
  return base::DumpJSON(obj);
}

}  // namespace

std::string MachineValidationError::Text() const {
  if (!base::TrimSpace(Message).empty()) {
    return Message;
  }
  if (!ValidationErrors.empty()) {
    std::string out;
    for (const auto& e : ValidationErrors) {
      // Joins the entries when there is no summary: "a" and "b" become "a; b".
      out += out.empty() ? e : "; " + e;
    }
    return out;
  }
  return "machine validation error";
}

base::Error MachineValidationError::ToError() const { return base::Error::FromValue(*this, Text(), ErrValidation); }

std::string machineTimestampNow() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

// Overwrites all three verification fields, whatever they held. The result depends on cfg.ID and
// cfg.UserID, so both must be set before the call. "Verified" needs a built-in row, no owner (a
// blank one counts as none) and an id in the verified set; everything else becomes beta.
void applyMachineVerificationMetadata(MachineConfig& cfg, bool builtIn) {
  const bool owned = cfg.UserID && !base::TrimSpace(*cfg.UserID).empty();
  if (builtIn && !owned && verifiedBuiltInMachineIDs().contains(cfg.ID)) {
    cfg.VerificationStatus = "verified";
    cfg.VerificationBadgeLabel = "Hardware Verified";
    cfg.VerificationProgramSummary.clear();
    return;
  }
  cfg.VerificationStatus = "beta";
  cfg.VerificationBadgeLabel = "Beta \u00b7 Help Verify";
  cfg.VerificationProgramSummary = std::string(kBetaProgramSummary);
}

// Copies the map and turns integers into doubles at every depth, so 5 becomes 5.0 and number
// handling sees one type. A missing map gives an empty one.
AdvancedMap cloneAdvancedMap(const std::optional<AdvancedMap>& in) {
  AdvancedMap out;
  if (!in) {
    return out;
  }
  for (const auto& [k, v] : *in) {
    Json copy = v;
    NumbersToFloats(copy);
    out[k] = std::move(copy);
  }
  return out;
}

// Strings are not parsed: "5" gives nothing, just like a boolean, null, infinity or not-a-number.
std::optional<double> coerceFiniteFloat(const Json& v) {
  if (!v.is_number()) {
    return std::nullopt;
  }
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Repairs settings on a copy before they are stored. Both spellings of a key may be present, so
// the steps below treat camel and snake keys separately.
AdvancedMap normalizeMachineAdvanced(const std::optional<AdvancedMap>& in) {
  AdvancedMap m = cloneAdvancedMap(in);
  auto bad = [](const Json& v) {
    auto d = coerceFiniteFloat(v);
    // Rejects non-numbers, values of zero or less, and values within 0.05 of 76.2. For example
    // 76.22 differs by 0.02 and is replaced by 3.0, while 76.3 differs by 0.1 and stays.
    return !d || std::abs(*d - 76.2) < 0.05 || *d <= 0;
  };
  if (auto it = m.find("cornerLoopRadiusMm"); it != m.end() && bad(it->second)) {
    SetFloat(m, "cornerLoopRadiusMm", 3.0);
  }
  // A bad snake value resets the camel value too, even a good one: camel 5 with snake 0 ends as 3
  // and 3.
  if (auto it = m.find("corner_loop_radius_mm"); it != m.end() && bad(it->second)) {
    SetFloat(m, "corner_loop_radius_mm", 3.0);
    if (m.contains("cornerLoopRadiusMm")) {
      SetFloat(m, "cornerLoopRadiusMm", 3.0);
    }
  }
  const Json* amp = nullptr;
  // The camel value is the one judged when both exist. With camel 45 and snake 0 nothing changes.
  // With just snake 0, maxAmperage is added as 105 and the snake key is set to 105 as well.
  if (auto it = m.find("maxAmperage"); it != m.end()) {
    amp = &it->second;
  } else if (auto it2 = m.find("max_amperage"); it2 != m.end()) {
    amp = &it2->second;
  }
  auto ampValue = amp ? coerceFiniteFloat(*amp) : std::nullopt;
  if (!ampValue || *ampValue <= 0) {
    SetFloat(m, "maxAmperage", 105.0);
    if (m.contains("max_amperage")) {
      SetFloat(m, "max_amperage", 105.0);
    }
  }
  // Raises negative numbers to 0. Missing keys are not added, and values that are not finite
  // numbers stay as they are.
  for (const char* key : {"chuckJawDeadZoneMm", "chuck_jaw_dead_zone_mm", "minChuckGripLengthMm",
                          "min_chuck_grip_length_mm"}) {
    if (auto it = m.find(key); it != m.end()) {
      auto d = coerceFiniteFloat(it->second);
      if (d && *d < 0) {
        SetFloat(m, key, 0.0);
      }
    }
  }
  return m;
}

// Expects a statement that selects kMachineColumns and stands on a row, that is, after Step()
// returned true. It does not set IsDefault, which needs the pointer and is left to the callers.
Result<MachineRow> scanMachineRow(const Statement& st) {
  MachineRow row;
  MachineConfig& cfg = row.cfg;
  cfg.ID = st.Text(0);
  cfg.Name = st.Text(1);
  cfg.Description = st.Text(2);
  row.builtIn = st.Int64(3) != 0;
  row.rawUserID = st.Text(4);
  std::string owner(base::TrimSpace(row.rawUserID));
  // A user profile without an owner is shown as owned by "local", while a built-in one without an
  // owner keeps UserID unset, which the verification check reads as unowned. rawUserID holds the
  // column text untrimmed.
  if (!row.builtIn) {
    cfg.UserID = owner.empty() ? std::string("local") : owner;
  } else if (!owner.empty()) {
    cfg.UserID = owner;
  }
  AdvancedMap adv;
  std::string text = st.Text(5);
  // Blank text and JSON null both give empty settings. Broken JSON, or a value such as [1], is an
  // error that names the machine.
  if (!base::TrimSpace(text).empty()) {
    auto doc = base::ParseJSON(text);
    if (!doc) {
      return Fail(Wrapf(doc.error(), "decode machine {} advanced_json: {}", Quote(cfg.ID)));
    }
    if (doc->is_object()) {
      for (auto& [k, v] : doc->items()) {
        adv[k] = v;
      }
    } else if (!doc->is_null()) {
      return Fail(base::Errorf("decode machine {} advanced_json: not a JSON object", Quote(cfg.ID)));
    }
  }
  cfg.Advanced = cloneAdvancedMap(adv);
  applyMachineVerificationMetadata(cfg, row.builtIn);
  return row;
}

// Has three outcomes: an error for a failed query or a row that cannot be decoded, an empty
// optional when the id does not exist, and the row itself. Callers must tell the last two apart.
Result<std::optional<MachineRow>> loadMachineRow(Database& db, const std::string& id) {
  auto st = Prep(db, fmt::format("SELECT {} FROM machines WHERE id = ?", kMachineColumns), id);
  if (!st) {
    return Fail(st.error());
  }
  auto has = st->Step();
  if (!has) {
    return Fail(has.error());
  }
  if (!*has) {
    return std::optional<MachineRow>();
  }
  auto row = scanMachineRow(*st);
  if (!row) {
    return Fail(row.error());
  }
  return std::optional<MachineRow>(std::move(*row));
}

Result<std::string> queryDefaultMachineIDTx(Database& db) {
  auto st = Prep(db, "SELECT machine_id FROM machine_defaults WHERE scope_key = ?", kMachineDefaultScope);
  auto row = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!row) {
    return Fail(Wrapf(row.error(), "query default machine pointer: {}"));
  }
  if (*row) {
    // A blank pointer is treated like a missing one. Whether the machine it names still exists is
    // not checked here; listMachinesTx and defaultMachineTx deal with a pointer that leads
    // nowhere.
    std::string id = base::TrimmedCopy(st->Text(0));
    if (!id.empty()) {
      return id;
    }
  }
  return std::string(kDefaultMachineID);
}

// Stores cfg as given, so the verification fields must be filled in first. The owner column comes
// from the owner argument and not from cfg.UserID. With orIgnore, SQLite skips a row that breaks a
// uniqueness rule and raises no error, so success does not prove that a row was added.
Status insertMachineTx(Database& db, const MachineConfig& cfg, bool builtIn, const std::string& owner,
                       int64_t sortOrder, const std::string& updatedAt, bool orIgnore) {
  auto adv = EncodeAdvanced(cloneAdvancedMap(cfg.Advanced));
  if (!adv) {
    return Fail(Wrapf(adv.error(), "marshal machine advanced_json for {}: {}", Quote(cfg.ID)));
  }
  return ExecSQL(db,
                 fmt::format("{} INTO machines (id, name, description, is_builtin, user_id, advanced_json, "
                             "verification_status, verification_badge_label, verification_program_summary, "
                             "sort_order, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             orIgnore ? "INSERT OR IGNORE" : "INSERT"),
                 cfg.ID, cfg.Name, cfg.Description, builtIn, owner, *adv, cfg.VerificationStatus,
                 cfg.VerificationBadgeLabel, cfg.VerificationProgramSummary, sortOrder, updatedAt);
}

// ---- Store operations ----

Result<base::sqlite::Database::WriteStamp> Store::ChangeStamp() {
  return withDB([](Database& db) { return db.CurrentWriteStamp(); });
}

std::optional<base::sqlite::Database::WriteStamp> Store::TryChangeStamp() {
  // Does not wait for a busy store. An empty result can mean that the lock is held, the database
  // is closed or the stamp could not be read, so take it as "unknown" and not as "unchanged".
  std::unique_lock lock(dbMu_, std::try_to_lock);
  if (!lock.owns_lock() || !db_ || !db_->is_open()) {
    return std::nullopt;
  }
  auto stamp = db_->CurrentWriteStamp();
  return stamp ? std::optional(*stamp) : std::nullopt;
}

Result<vexoapi::MachineListResponse> Store::ListMachines() {
  auto list = ListMachinesShared();
  if (!list) {
    return Fail(list.error());
  }
  // Copies the shared list, so the caller may change its result without touching the one that
  // others hold.
  return **list;
}

Result<std::shared_ptr<const vexoapi::MachineListResponse>> Store::ListMachinesShared() {
  using Shared = std::shared_ptr<const vexoapi::MachineListResponse>;
  return machineOp<Shared>([&](Database& db) -> Result<Shared> {
    // The lambda rebuilds the list when the cache has no usable one, and runs with the same
    // database handle.
    return machineList_.GetOrMake(db, [&] { return listMachinesTx(db); });
  });
}

Result<vexoapi::MachineListResponse> Store::listMachinesTx(Database& db) {
  auto ptr = queryDefaultMachineIDTx(db);
  if (!ptr) {
    return Fail(ptr.error());
  }
  // The id breaks ties, so machines with equal sort_order come out in a stable order.
  auto st = Prep(db, fmt::format("SELECT {} FROM machines ORDER BY sort_order ASC, id ASC", kMachineColumns));
  if (!st) {
    return Fail(Wrapf(st.error(), "list machines: {}"));
  }
  std::vector<MachineConfig> list;
  bool matched = false;
  for (;;) {
    auto has = st->Step();
    if (!has) {
      return Fail(Wrapf(has.error(), "iterate machines: {}"));
    }
    if (!*has) {
      break;
    }
    auto row = scanMachineRow(*st);
    if (!row) {
      // One broken row must not hide every other profile; the row stays
      // readable (and reports its error) through GetMachine.
      base::Logf("shopconfig: skipping machine in list: {}", row.error().message());
      continue;
    }
    row->cfg.IsDefault = row->cfg.ID == *ptr;
    matched = matched || row->cfg.IsDefault;
    list.push_back(std::move(row->cfg));
  }
  vexoapi::MachineListResponse resp;
  resp.DefaultMachineID = *ptr;
  // The pointer may name a machine that is gone or was skipped above. Then the flag goes to
  // kDefaultMachineID if it is listed, otherwise to the first entry: with pointer x and machines a
  // and b, a is flagged. An empty list keeps the stored pointer in the answer.
  if (!matched && !list.empty()) {
    auto it = std::find_if(list.begin(), list.end(), [](const MachineConfig& m) { return m.ID == kDefaultMachineID; });
    MachineConfig& pick = it != list.end() ? *it : list.front();
    pick.IsDefault = true;
    // Changes the answer's pointer along with the flag so the two agree. This must come before the
    // list is moved, since pick refers into it.
    resp.DefaultMachineID = pick.ID;
  }
  resp.Machines = std::move(list);
  return resp;
}

Result<MachineConfig> Store::GetMachine(std::string_view idArg) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    // Read in the same operation as the row. The id is compared with the stored pointer as it is,
    // without the substitute choice that the list makes.
    auto ptr = queryDefaultMachineIDTx(db);
    if (!ptr) {
      return Fail(ptr.error());
    }
    auto row = loadMachineRow(db, *id);
    if (!row) {
      return Fail(Wrapf(row.error(), "get machine {}: {}", Quote(*id)));
    }
    if (!*row) {
      return Fail(MachineNotFound(*id));
    }
    (*row)->cfg.IsDefault = *id == *ptr;
    return std::move((*row)->cfg);
  });
}

Result<MachineConfig> Store::DefaultMachine() {
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    // Every preferences answer names the default machine: kept until the
    // database changes.
    auto kept = defaultMachine_.GetOrMake(db, [&] { return defaultMachineTx(db); });
    if (!kept) {
      return Fail(kept.error());
    }
    return **kept;
  });
}

Result<MachineConfig> Store::defaultMachineTx(Database& db) {
  auto ptr = queryDefaultMachineIDTx(db);
  if (!ptr) {
    return Fail(ptr.error());
  }
  auto row = loadMachineRow(db, *ptr);
  // Falls back only if the read worked and found no row; a read failure is reported and not hidden
  // behind another machine. The id comparison avoids looking up the same row twice.
  if (row && !*row && *ptr != kDefaultMachineID) {
    row = loadMachineRow(db, std::string(kDefaultMachineID));
  }
  if (!row) {
    return Fail(Wrapf(row.error(), "load default machine {}: {}", Quote(*ptr)));
  }
  if (!*row) {
    return Fail(NoSuchMachine(fmt::format("Default machine {} not found", Quote(*ptr))));
  }
  (*row)->cfg.IsDefault = true;
  return std::move((*row)->cfg);
}

Result<MachineConfig> Store::CreateMachine(const vexoapi::MachineCreateRequest& req) {
  std::string name(base::TrimSpace(req.Name));
  if (name.empty()) {
    return Fail(InvalidMachine("Machine name must not be empty"));
  }
  // Done before the transaction starts, so that the reference check and the insert see the same
  // repaired settings.
  AdvancedMap adv = normalizeMachineAdvanced(req.Advanced);
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    // The checks, the new id, the sort order and the insert share one transaction. SQLite
    // serialises writers, so a name found free here cannot be taken by another connection before
    // the commit succeeds.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin create machine tx: {}"));
    }
    if (auto s = checkDuplicateMachineNameTx(db, name, ""); !s) {
      return Fail(s.error());
    }
    if (auto s = validatePostProcessorRefTx(*this, db, adv); !s) {
      return Fail(s.error());
    }
    auto id = NewMachineID(db);
    if (!id) {
      return Fail(id.error());
    }
    auto pos = NextSortOrder(db);
    if (!pos) {
      return Fail(pos.error());
    }
    MachineConfig cfg;
    cfg.ID = *id;
    cfg.Name = name;
    cfg.Description = req.Description;
    cfg.Advanced = adv;
    // Must match the owner passed to insertMachineTx below, and must be set before the
    // verification fields are worked out.
    cfg.UserID = "local";
    applyMachineVerificationMetadata(cfg, false);
    if (auto s = insertMachineTx(db, cfg, false, "local", *pos, machineTimestampNow(), false); !s) {
      return Fail(Wrapf(s.error(), "insert machine {}: {}", Quote(cfg.ID)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit create machine {}: {}", Quote(cfg.ID)));
    }
    return cfg;
  });
}

// Applies a partial update: a blank name, an empty description or absent settings leave the stored
// value alone. It follows that a description cannot be emptied through this call.
Result<MachineConfig> Store::UpdateMachine(std::string_view idArg, const vexoapi::MachineUpdateRequest& req) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin update machine tx: {}"));
    }
    auto row = loadMachineRow(db, *id);
    if (!row) {
      return Fail(Wrapf(row.error(), "load machine {} for update: {}", Quote(*id)));
    }
    if (!*row) {
      return Fail(MachineNotFound(*id));
    }
    if ((*row)->builtIn) {
      return Fail(sentinelMessageError(
          ErrBuiltInMachineProfile,
          "Built-in system profiles cannot be modified. Duplicate this machine to customize it."));
    }
    MachineConfig cfg = std::move((*row)->cfg);
    std::string name(base::TrimSpace(req.Name));
    if (!name.empty()) {
      if (auto s = checkDuplicateMachineNameTx(db, name, *id); !s) {
        return Fail(s.error());
      }
      cfg.Name = name;
    }
    if (!req.Description.empty()) {
      cfg.Description = req.Description;
    }
    // The new settings replace the old map as a whole. Nothing is merged, so a key missing from
    // the request is lost.
    if (req.Advanced) {
      AdvancedMap adv = normalizeMachineAdvanced(req.Advanced);
      if (auto s = validatePostProcessorRefTx(*this, db, adv); !s) {
        return Fail(s.error());
      }
      cfg.Advanced = std::move(adv);
    }
    applyMachineVerificationMetadata(cfg, false);
    auto adv = EncodeAdvanced(cloneAdvancedMap(cfg.Advanced));
    if (!adv) {
      return Fail(Wrapf(adv.error(), "marshal updated machine advanced_json: {}"));
    }
    if (auto s = ExecSQL(db,
                         "UPDATE machines SET name = ?, description = ?, advanced_json = ?, verification_status = ?, "
                         "verification_badge_label = ?, verification_program_summary = ?, updated_at = ? WHERE id = ?",
                         cfg.Name, cfg.Description, *adv, cfg.VerificationStatus, cfg.VerificationBadgeLabel,
                         cfg.VerificationProgramSummary, machineTimestampNow(), *id);
        !s) {
      return Fail(Wrapf(s.error(), "update machine {}: {}", Quote(*id)));
    }
    auto ptr = queryDefaultMachineIDTx(db);
    if (!ptr) {
      return Fail(ptr.error());
    }
    std::string pointer = *ptr;
    // IsDefault has three states. True points the default here. False matters just when this
    // machine is the current default, and resets the pointer to kDefaultMachineID. Absent leaves
    // it alone. If this machine is kDefaultMachineID itself, false changes nothing and it is still
    // returned as the default.
    if (req.IsDefault && *req.IsDefault) {
      if (auto s = SetDefaultPointer(db, *id); !s) {
        return Fail(Wrapf(s.error(), "set default machine {}: {}", Quote(*id)));
      }
      pointer = *id;
    } else if (req.IsDefault && pointer == *id) {
      if (auto s = SetDefaultPointer(db, std::string(kDefaultMachineID)); !s) {
        return Fail(Wrapf(s.error(), "reset default machine pointer: {}"));
      }
      pointer = std::string(kDefaultMachineID);
    }
    cfg.IsDefault = pointer == *id;
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit update machine {}: {}", Quote(*id)));
    }
    return cfg;
  });
}

// Built-in profiles are accepted as a source, since a copy is how a user gets an editable version
// of one. The copy belongs to "local" and gets a new id and the last place in the order.
Result<MachineConfig> Store::DuplicateMachine(std::string_view idArg, std::string_view newName) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin duplicate machine tx: {}"));
    }
    auto row = loadMachineRow(db, *id);
    if (!row) {
      return Fail(Wrapf(row.error(), "load machine {} for duplication: {}", Quote(*id)));
    }
    if (!*row) {
      return Fail(MachineNotFound(*id));
    }
    // Refers into row, which has to stay alive and unmoved until the copy is built.
    const MachineConfig& src = (*row)->cfg;
    std::string name(base::TrimSpace(newName));
    // A name given by the caller is used as it is or refused; no suffix is added to make it free.
    if (!name.empty()) {
      if (auto s = checkDuplicateMachineNameTx(db, name, ""); !s) {
        return Fail(s.error());
      }
    } else {
      // Only a name held by another profile moves on to the next candidate;
      // a database failure is reported, and after "(Copy 99)" we give up
      // rather than create a second profile of the same name.
      for (int n = 1; n <= 99 && name.empty(); ++n) {
        // For "Laser" the candidates are "Laser (Copy)", then "Laser (Copy 2)", "Laser (Copy 3)"
        // and so on. The loop ends as soon as name is filled.
        std::string candidate = n == 1 ? src.Name + " (Copy)" : fmt::format("{} (Copy {})", src.Name, n);
        auto s = checkDuplicateMachineNameTx(db, candidate, "");
        if (s) {
          name = candidate;
        } else if (!base::Is(s.error(), ErrValidation)) {
          return Fail(s.error());
        }
      }
      if (name.empty()) {
        return Fail(InvalidMachine(fmt::format("No free copy name left for {}", Quote(src.Name))));
      }
    }
    auto newID = NewMachineID(db);
    if (!newID) {
      return Fail(newID.error());
    }
    auto pos = NextSortOrder(db);
    if (!pos) {
      return Fail(pos.error());
    }
    MachineConfig cfg;
    cfg.ID = *newID;
    cfg.Name = name;
    cfg.Description = src.Description;
    cfg.Advanced = cloneAdvancedMap(src.Advanced);
    cfg.UserID = "local";
    // With builtIn false, the copy of a verified profile starts as beta.
    applyMachineVerificationMetadata(cfg, false);
    if (auto s = insertMachineTx(db, cfg, false, "local", *pos, machineTimestampNow(), false); !s) {
      return Fail(Wrapf(s.error(), "insert duplicated machine {}: {}", Quote(cfg.ID)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit duplicate machine {}: {}", Quote(cfg.ID)));
    }
    return cfg;
  });
}

Status Store::DeleteMachine(std::string_view idArg) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  // The bool is a placeholder, since the operation has no value to return; the result is turned
  // back into a plain Status at the end.
  auto r = machineOp<bool>([&](Database& db) -> Result<bool> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin delete machine tx: {}"));
    }
    // Reads two columns and not the whole row, so a profile whose advanced_json cannot be decoded
    // can still be deleted.
    auto st = Prep(db, "SELECT is_builtin, user_id FROM machines WHERE id = ?", *id);
    auto has = st ? st->Step() : Result<bool>(Fail(st.error()));
    if (!has) {
      return Fail(Wrapf(has.error(), "load machine {} for delete: {}", Quote(*id)));
    }
    if (!*has) {
      return Fail(MachineNotFound(*id));
    }
    const bool builtIn = st->Int64(0) != 0;
    // A row without an owner is protected like a built-in one, although scanMachineRow presents it
    // as owned by "local".
    const bool ownerless = base::TrimmedCopy(st->Text(1)).empty();
    // Ends the read before the same row is deleted. Both columns must have been copied out by now.
    st->Reset();
    if (builtIn || ownerless) {
      return Fail(sentinelMessageError(ErrBuiltInMachineProfile, "Cannot delete built-in system machine profiles"));
    }
    if (auto s = ExecSQL(db, "DELETE FROM machines WHERE id = ?", *id); !s) {
      return Fail(Wrapf(s.error(), "delete machine {}: {}", Quote(*id)));
    }
    auto ptr = queryDefaultMachineIDTx(db);
    if (!ptr) {
      return Fail(ptr.error());
    }
    // Moves the pointer in the same transaction, so the deletion is not committed with the default
    // still naming the deleted machine.
    if (*ptr == *id) {
      if (auto s = SetDefaultPointer(db, std::string(kDefaultMachineID)); !s) {
        return Fail(Wrapf(s.error(), "reset default machine after delete: {}"));
      }
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(c.error());
    }
    return true;
  });
  if (!r) {
    return Fail(r.error());
  }
  return {};
}

Status Store::SetDefaultMachine(std::string_view idArg) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  auto r = machineOp<bool>([&](Database& db) -> Result<bool> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin set default machine tx: {}"));
    }
    // SetDefaultPointer stores any id, so existence is checked here first. Built-in machines are
    // allowed as the default.
    auto exists = QueryBool(db, "SELECT EXISTS(SELECT 1 FROM machines WHERE id = ?)", *id);
    if (!exists) {
      return Fail(Wrapf(exists.error(), "check machine {} exists: {}", Quote(*id)));
    }
    if (!*exists) {
      return Fail(MachineNotFound(*id));
    }
    if (auto s = SetDefaultPointer(db, *id); !s) {
      return Fail(Wrapf(s.error(), "update default machine {}: {}", Quote(*id)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(c.error());
    }
    return true;
  });
  if (!r) {
    return Fail(r.error());
  }
  return {};
}

Result<MachineConfig> Store::SetMachineUnits(std::string_view idArg, std::string_view units) {
  auto id = TrimmedID(idArg);
  if (!id) {
    return Fail(id.error());
  }
  std::string token(base::TrimSpace(units));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 can be where char is signed.
  std::transform(token.begin(), token.end(), token.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string stored;
  // Reduces the accepted spellings to two stored ones: " Inches " becomes "in" and "G21" becomes
  // "mm". Anything else, including blank text, is refused before the database is opened.
  if (token == "in" || token == "inch" || token == "inches" || token == "imperial" || token == "g20") {
    stored = "in";
  } else if (token == "mm" || token == "metric" || token == "g21") {
    stored = "mm";
  } else {
    return Fail(InvalidMachine(fmt::format("Invalid units {}: expected 'mm' or 'in'", Quote(units))));
  }
  return machineOp<MachineConfig>([&](Database& db) -> Result<MachineConfig> {
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin set machine units tx: {}"));
    }
    auto row = loadMachineRow(db, *id);
    if (!row) {
      return Fail(Wrapf(row.error(), "load machine {} for units update: {}", Quote(*id)));
    }
    if (!*row) {
      return Fail(MachineNotFound(*id));
    }
    // Moves out cfg alone, so builtIn in the row stays readable below. Built-in profiles are not
    // refused here as they are in UpdateMachine: their units may be changed.
    MachineConfig cfg = std::move((*row)->cfg);
    AdvancedMap adv = cfg.Advanced ? *cfg.Advanced : AdvancedMap{};
    adv["units"] = stored;
    // An existing "unit" key is updated too so that the spellings do not contradict each other,
    // but it is not added where it was absent.
    if (adv.contains("unit")) {
      adv["unit"] = stored;
    }
    cfg.Advanced = adv;
    applyMachineVerificationMetadata(cfg, (*row)->builtIn);
    auto text = EncodeAdvanced(adv);
    if (!text) {
      return Fail(Wrapf(text.error(), "marshal machine units advanced_json: {}"));
    }
    // Writes the settings and the timestamp only. The verification fields worked out above serve
    // the returned value.
    if (auto s = ExecSQL(db, "UPDATE machines SET advanced_json = ?, updated_at = ? WHERE id = ?", *text,
                         machineTimestampNow(), *id);
        !s) {
      return Fail(Wrapf(s.error(), "update machine {} units: {}", Quote(*id)));
    }
    auto ptr = queryDefaultMachineIDTx(db);
    if (!ptr) {
      return Fail(ptr.error());
    }
    cfg.IsDefault = *ptr == *id;
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit set machine {} units: {}", Quote(*id)));
    }
    return cfg;
  });
}

}  // namespace spindrake::shopconfig
