/*
 * Stores tube bender dies in a SQLite table and picks the one that best fits a given tube.
 * Initialization creates the table and then, as a migration, fills it from a legacy JSON file or,
 * when that yields no entries, from the built-in list. Creation, import and update share one set
 * of field checks: buildBenderDie sets defaults and passes the numbers through applyUpdate, which
 * UpdateBenderDie runs over a stored die. Optional values travel as NULL in the table and as empty
 * optionals in memory. Matching works on the listed dies in memory, so list order settles ties.
 */
#include "shopconfig/bender_dies.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/text_space.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Fail;
using base::Json;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;
using vexoapi::BenderDie;
using vexoapi::BenderDieUpsertRequest;

namespace {

constexpr std::string_view kMigrationKey = "import_bender_dies_v1";
constexpr std::string_view kLegacyFile = "bender_dies.json";

// The nullable columns at the end hold the optional settings, where NULL means not given.
// insertBenderDieTx names every column, so the defaults here do not come into play for its rows;
// buildBenderDie sets the same values (4.0 and 101.6, for example) in code.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS bender_dies ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "profile_type TEXT NOT NULL, "
    "tube_size_mm REAL NOT NULL, "
    "nominal_clr_mm REAL NOT NULL, "
    "achieved_clr_mm REAL NOT NULL, "
    "elongation_factor REAL NOT NULL DEFAULT 1.0, "
    "springback_const_deg REAL NOT NULL DEFAULT 0.0, "
    "springback_deg_per_90 REAL NOT NULL DEFAULT 4.0, "
    "min_clamp_grip_mm REAL NOT NULL DEFAULT 101.6, "
    "is_built_in INTEGER NOT NULL DEFAULT 0, "
    "mandrel_type TEXT, "
    "mandrel_nose_projection_mm REAL, "
    "wiper_die_required INTEGER, "
    "wiper_rake_angle_deg REAL, "
    "pda_boost_mode TEXT, "
    "sort_order INTEGER NOT NULL DEFAULT 0);";

// The 16 columns read back (all but sort_order), in table order.
constexpr std::string_view kColumns =
    "id, name, profile_type, tube_size_mm, nominal_clr_mm, achieved_clr_mm, elongation_factor, "
    "springback_const_deg, springback_deg_per_90, min_clamp_grip_mm, is_built_in, mandrel_type, "
    "mandrel_nose_projection_mm, wiper_die_required, wiper_rake_angle_deg, pda_boost_mode";

// "<class text>: <detail>", testable by class.
base::Error ClassError(const base::ErrorClass& cls, std::string_view detail) {
  return base::Error(cls, fmt::format("{}: {}", cls.text, detail));
}

// A failure of the validation class, so callers can tell bad input from a database error.
base::Error Invalid(std::string_view detail) { return ClassError(ErrValidation, detail); }

// Filled by position in the table below, so the order of the fields matters. Lengths are in
// millimetres whatever unit the name shows: 1.5 inches is 1.5 * 25.4 = 38.1.
struct BuiltInDie {
  const char* id;
  const char* name;
  const char* profile;
  double tube, nominal, achieved, elongation, springConst, springPer90, grip;
};

// The inch sign is a plain double quote; the cross is U+00D7.
constexpr BuiltInDie kBuiltInDies[] = {
    {"die_builtin_round_1_5_4_5", "1.5\" OD \u00d7 4.5\" CLR (JD2 / RogueFab)", "round", 38.1, 114.3, 114.3, 1.0,
     1.0, 3.0, 101.6},
    {"die_builtin_round_1_75_5_5", "1.75\" OD \u00d7 5.5\" CLR (JD2 / RogueFab)", "round", 44.45, 139.7, 139.7, 1.0,
     1.0, 3.0, 114.3},
    {"die_builtin_round_2_0_6_5", "2.0\" OD \u00d7 6.5\" CLR (JD2 / Baileigh)", "round", 50.8, 165.1, 165.1, 1.0, 1.0,
     3.0, 127.0},
    {"die_builtin_rect_1_5_5_5", "1.5\" Sq HSS \u00d7 5.5\" CLR", "rectangular", 38.1, 139.7, 139.7, 1.0, 1.5, 2.5,
     114.3},
    {"die_builtin_rect_2_0_7_0", "2.0\" Sq HSS \u00d7 7.0\" CLR", "rectangular", 50.8, 177.8, 177.8, 1.0, 1.5, 2.5,
     127.0},
    {"die_builtin_round_42_4_127", "42.4mm OD \u00d7 127mm CLR (Metric Pipe)", "round", 42.4, 127.0, 127.0, 1.0, 1.0,
     3.0, 110.0},
};

// Changes only A to Z, independent of the locale, so the bytes of a UTF-8 character pass through
// untouched.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool Finite(double v) { return std::isfinite(v); }

// The checks of the fields that creation and update share, in their order.
base::Status CheckName(const std::string& name) {
  if (name.empty()) {
    return Fail(Invalid("Bender die name must not be empty."));
  }
  return {};
}

base::Status CheckProfile(const std::string& profile) {
  if (profile != "round" && profile != "rectangular") {
    return Fail(Invalid(fmt::format("Invalid profile_type '{}'. Expected 'round' or 'rectangular'.", profile)));
  }
  return {};
}

base::Status CheckPositive(double v, std::string_view key) {
  // The finite test is needed because NaN <= 0 is false and NaN would otherwise pass.
  if (!Finite(v) || v <= 0) {
    return Fail(Invalid(fmt::format("{} must be greater than 0.", key)));
  }
  return {};
}

base::Status CheckElongation(double v) {
  // Both bounds are excluded: 0.5 and 1.5 themselves are refused.
  if (!Finite(v) || v <= 0.5 || v >= 1.5) {
    return Fail(Invalid("elongation_factor must be between 0.5 and 1.5."));
  }
  return {};
}

base::Status CheckRange(double v, double max, std::string_view key) {
  // Unlike the elongation check, both ends are allowed, so 0 and `max` pass.
  if (!Finite(v) || v < 0 || v > max) {
    return Fail(Invalid(fmt::format("{} must be between 0 and {}.", key, max)));
  }
  return {};
}

base::Status CheckDieNonNegative(double v, std::string_view key) {
  if (!Finite(v) || v < 0) {
    return Fail(Invalid(fmt::format("{} must be >= 0.", key)));
  }
  return {};
}

// Blank text becomes an absent value, which is stored as NULL and not as an empty string.
std::optional<std::string> TrimmedOrAbsent(const std::string& s) {
  std::string t(base::TrimSpace(s));
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

// Index is the 1-based position of the placeholder in the statement, while the column reads in
// scanBenderDie count from 0.
base::Status BindOptText(Statement& st, int index, const std::optional<std::string>& v) {
  return v ? st.BindText(index, *v) : st.BindNull(index);
}

base::Status BindOptDouble(Statement& st, int index, const std::optional<double>& v) {
  return v ? st.BindDouble(index, *v) : st.BindNull(index);
}

base::Status BindOptBool(Statement& st, int index, const std::optional<bool>& v) {
  return v ? st.BindInt64(index, *v ? 1 : 0) : st.BindNull(index);
}

// One INSERT of a die with a given sort_order; `orIgnore` for the import and
// the seeding, which keep rows already there. Reports whether a row was added.
base::Result<bool> insertBenderDieTx(Database& db, const BenderDie& d, int64_t sortOrder, bool orIgnore) {
  std::string sql = fmt::format(
      "{} INTO bender_dies (id, name, profile_type, tube_size_mm, nominal_clr_mm, achieved_clr_mm, "
      "elongation_factor, springback_const_deg, springback_deg_per_90, min_clamp_grip_mm, is_built_in, "
      "mandrel_type, mandrel_nose_projection_mm, wiper_die_required, wiper_rake_angle_deg, pda_boost_mode, "
      "sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      orIgnore ? "INSERT OR IGNORE" : "INSERT");
  auto st = db.Prepare(sql);
  if (!st) {
    return Fail(st.error());
  }
  // BindAll covers placeholders 1 to 11, the optional values take 12 to 16 and the sort order 17.
  // A new column shifts these numbers, so the SQL text and the indexes have to change together.
  base::Status b = st->BindAll(d.ID, d.Name, d.ProfileType, d.TubeSizeMm, d.NominalCLRMm, d.AchievedCLRMm,
                               d.ElongationFactor, d.SpringbackConstDeg, d.SpringbackDegPer90, d.MinClampGripMm,
                               d.IsBuiltIn);
  // Each step runs only if the one before succeeded, so `b` keeps the first error and a partly
  // bound statement is never executed.
  b = b ? BindOptText(*st, 12, d.MandrelType) : b;
  b = b ? BindOptDouble(*st, 13, d.MandrelNoseProjectionMm) : b;
  b = b ? BindOptBool(*st, 14, d.WiperDieRequired) : b;
  b = b ? BindOptDouble(*st, 15, d.WiperRakeAngleDeg) : b;
  b = b ? BindOptText(*st, 16, d.PDABoostMode) : b;
  b = b ? st->BindInt64(17, sortOrder) : b;
  b = b ? st->Exec() : b;
  if (!b) {
    return Fail(b.error());
  }
  // An ignored insert succeeds but changes no row, and this is how the import notices a duplicate
  // ID.
  return db.Changes() > 0;
}

// Reads by position, so it depends on the order of kColumns: index 10 is is_built_in and 11 to 15
// are the nullable columns. Those are tested for NULL first, so that a missing value stays apart
// from 0, false or empty text.
BenderDie scanBenderDie(const Statement& st) {
  BenderDie d;
  d.ID = st.Text(0);
  d.Name = st.Text(1);
  d.ProfileType = st.Text(2);
  d.TubeSizeMm = st.Double(3);
  d.NominalCLRMm = st.Double(4);
  d.AchievedCLRMm = st.Double(5);
  d.ElongationFactor = st.Double(6);
  d.SpringbackConstDeg = st.Double(7);
  d.SpringbackDegPer90 = st.Double(8);
  d.MinClampGripMm = st.Double(9);
  d.IsBuiltIn = st.Int64(10) != 0;
  if (!st.IsNull(11)) {
    d.MandrelType = st.Text(11);
  }
  if (!st.IsNull(12)) {
    d.MandrelNoseProjectionMm = st.Double(12);
  }
  if (!st.IsNull(13)) {
    d.WiperDieRequired = st.Int64(13) != 0;
  }
  if (!st.IsNull(14)) {
    d.WiperRakeAngleDeg = st.Double(14);
  }
  if (!st.IsNull(15)) {
    d.PDABoostMode = st.Text(15);
  }
  return d;
}

// Reads one die by id inside the caller's connection; none when missing.
base::Result<std::optional<BenderDie>> loadDie(Database& db, const std::string& id) {
  auto st = db.Prepare(fmt::format("SELECT {} FROM bender_dies WHERE id = ?", kColumns));
  if (!st) {
    return Fail(st.error());
  }
  if (auto b = st->BindAll(id); !b) {
    return Fail(b.error());
  }
  auto row = st->Step();
  if (!row) {
    return Fail(row.error());
  }
  if (!*row) {
    return std::optional<BenderDie>();
  }
  return std::optional<BenderDie>(scanBenderDie(*st));
}

// Applies the given fields over a stored die with the creation checks.
base::Status applyUpdate(BenderDie& d, const BenderDieUpsertRequest& f) {
  if (f.Name) {
    std::string name(base::TrimSpace(*f.Name));
    if (auto st = CheckName(name); !st) {
      return st;
    }
    d.Name = name;
  }
  if (f.ProfileType) {
    // Normalized before the check, so "HSS" or " square " is accepted and stored as "rectangular".
    std::string profile = normalizeDieProfileType(*f.ProfileType);
    if (auto st = CheckProfile(profile); !st) {
      return st;
    }
    d.ProfileType = profile;
  }
  // Ties a field of the request to its place in the die and its check. Both are references into
  // the arguments, so the table must not outlive this call.
  struct Num {
    const std::optional<double>& given;
    double& target;
    std::function<base::Status(double)> check;
  };
  // Array order is also the order of reporting: with a bad tube size and a bad springback, the
  // caller hears of the tube size.
  const Num nums[] = {
      {f.TubeSizeMm, d.TubeSizeMm, [](double v) { return CheckPositive(v, "tube_size_mm"); }},
      {f.NominalCLRMm, d.NominalCLRMm, [](double v) { return CheckPositive(v, "nominal_clr_mm"); }},
      {f.AchievedCLRMm, d.AchievedCLRMm, [](double v) { return CheckPositive(v, "achieved_clr_mm"); }},
      {f.ElongationFactor, d.ElongationFactor, CheckElongation},
      {f.SpringbackConstDeg, d.SpringbackConstDeg, [](double v) { return CheckRange(v, 30, "springback_const_deg"); }},
      {f.SpringbackDegPer90, d.SpringbackDegPer90,
       [](double v) { return CheckRange(v, 45, "springback_deg_per_90"); }},
      {f.MinClampGripMm, d.MinClampGripMm, [](double v) { return CheckDieNonNegative(v, "min_clamp_grip_mm"); }},
  };
  for (const Num& n : nums) {
    if (n.given) {
      if (auto st = n.check(*n.given); !st) {
        return st;
      }
      n.target = *n.given;
    }
  }
  // Blank text clears the stored value, whereas leaving the field out keeps it. The PDA boost mode
  // below works the same way.
  if (f.MandrelType) {
    d.MandrelType = TrimmedOrAbsent(*f.MandrelType);
  }
  if (f.MandrelNoseProjectionMm) {
    if (auto st = CheckDieNonNegative(*f.MandrelNoseProjectionMm, "mandrel_nose_projection_mm"); !st) {
      return st;
    }
    d.MandrelNoseProjectionMm = f.MandrelNoseProjectionMm;
  }
  if (f.WiperDieRequired) {
    d.WiperDieRequired = f.WiperDieRequired;
  }
  if (f.WiperRakeAngleDeg) {
    if (auto st = CheckRange(*f.WiperRakeAngleDeg, 30, "wiper_rake_angle_deg"); !st) {
      return st;
    }
    d.WiperRakeAngleDeg = f.WiperRakeAngleDeg;
  }
  if (f.PDABoostMode) {
    d.PDABoostMode = TrimmedOrAbsent(*f.PDABoostMode);
  }
  return {};
}

// A legacy die as the earlier application wrote it: the upsert fields plus
// its id and built-in flag.
struct LegacyDie {
  std::string id;
  bool isBuiltIn = false;
  BenderDieUpsertRequest fields;
};

// Keys of the legacy file are matched without regard to letter case.
Json LowerKeys(const Json& obj) {
  Json out = Json::object();
  for (const auto& [k, v] : obj.items()) {
    // Two keys that differ only in case fall together here, and the one visited later wins.
    out[LowerASCII(k)] = v;
  }
  return out;
}

// Decodes the whole file or fails: one entry of the wrong JSON type rejects the list, while bad
// values such as a negative size are left for the import to judge entry by entry. A null document
// is an empty list.
base::Result<std::vector<LegacyDie>> decodeLegacyDies(std::string_view text) {
  auto doc = vexoapi::codec::ParseDocument(text, false);
  if (!doc) {
    return Fail(doc.error());
  }
  std::vector<LegacyDie> dies;
  if (doc->is_null()) {
    return dies;
  }
  if (!doc->is_array()) {
    return Fail(base::Errorf("cannot unmarshal {} into a list of bender dies", base::GoTypeName(*doc)));
  }
  for (const Json& e : *doc) {
    LegacyDie die;
    // A null entry becomes a die without an ID, which the import later skips and reports. Keeping
    // it in the list preserves the positions of the entries after it.
    if (e.is_null()) {
      dies.push_back(std::move(die));
      continue;
    }
    if (!e.is_object()) {
      return Fail(base::Errorf("cannot unmarshal {} into a bender die", base::GoTypeName(e)));
    }
    Json obj = LowerKeys(e);
    if (auto st = vexoapi::DecodeValue(obj, die.fields); !st) {
      return Fail(st.error());
    }
    // A null ID counts as missing, but a value of another type is an error. The built-in flag
    // follows the same rule.
    if (auto it = obj.find("id"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Fail(base::Errorf("cannot unmarshal {} into field BenderDie.id of type string", base::GoTypeName(*it)));
      }
      die.id = it->get<std::string>();
    }
    if (auto it = obj.find("is_built_in"); it != obj.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return Fail(base::Errorf("cannot unmarshal {} into field BenderDie.is_built_in of type bool",
                                 base::GoTypeName(*it)));
      }
      die.isBuiltIn = it->get<bool>();
    }
    dies.push_back(std::move(die));
  }
  return dies;
}

}  // namespace

// Maps the accepted aliases to the stored spelling. Any other text comes back trimmed and in lower
// case, so CheckProfile can refuse it and quote it in the message.
std::string normalizeDieProfileType(std::string_view profile) {
  std::string p = LowerASCII(base::TrimSpace(profile));
  if (p == "hss" || p == "rect" || p == "square") {
    return "rectangular";
  }
  return p;
}

// Knows more names than the die version above, because stock profiles come in other spellings:
// "pipe" and "tube" are round, plain "hss" is rectangular. A profile outside both lists, such as
// "i_beam", gives no value, and BestMatchingDie then finds no die.
std::optional<std::string> normalizeStockProfileForDieMatch(std::string_view profile) {
  std::string p = LowerASCII(base::TrimSpace(profile));
  for (std::string_view r : {"round", "pipe", "tube", "hsso", "hss-o", "hss_round", "profile_hss_round"}) {
    if (p == r) {
      return "round";
    }
  }
  for (std::string_view r : {"rectangular", "rect", "square", "hss", "hss_rect", "profile_hss_rect"}) {
    if (p == r) {
      return "rectangular";
    }
  }
  return std::nullopt;
}

// Validates in a fixed order: name, profile, tube size, nominal CLR, then the rest. It leaves the
// ID for the caller to set; the built-in flag is set there too.
base::Result<BenderDie> buildBenderDie(const BenderDieUpsertRequest& f) {
  BenderDie d;
  d.Name = base::TrimmedCopy(f.Name.value_or(""));
  if (auto st = CheckName(d.Name); !st) {
    return Fail(st.error());
  }
  d.ProfileType = f.ProfileType ? normalizeDieProfileType(*f.ProfileType) : "round";
  if (auto st = CheckProfile(d.ProfileType); !st) {
    return Fail(st.error());
  }
  // Required fields need their own test, since applyUpdate passes over absent ones and the 0 set
  // below would remain.
  if (!f.TubeSizeMm) {
    return Fail(Invalid("tube_size_mm must be greater than 0."));
  }
  if (!f.NominalCLRMm) {
    // Checked in order: a bad tube size is reported before a missing CLR.
    if (auto st = CheckPositive(*f.TubeSizeMm, "tube_size_mm"); !st) {
      return Fail(st.error());
    }
    return Fail(Invalid("nominal_clr_mm must be greater than 0."));
  }
  // Defaults first, then every field goes through the update checks in order.
  d.TubeSizeMm = 0;
  d.NominalCLRMm = 0;
  d.AchievedCLRMm = 0;
  d.ElongationFactor = 1;
  d.SpringbackConstDeg = 0;
  d.SpringbackDegPer90 = 4;
  d.MinClampGripMm = 101.6;
  BenderDieUpsertRequest rest = f;
  // Name and profile are already checked and stored, so they are taken out of the copy to keep
  // them from being processed twice.
  rest.Name.reset();
  rest.ProfileType.reset();
  // Without a measured value the achieved CLR equals the nominal one: a nominal 114.3 gives an
  // achieved 114.3. A bad nominal value is still reported under its own name, as it is checked
  // first.
  if (!rest.AchievedCLRMm) {
    rest.AchievedCLRMm = f.NominalCLRMm;
  }
  if (auto st = applyUpdate(d, rest); !st) {
    return Fail(st.error());
  }
  return d;
}

base::Result<std::string> generateDieID() {
  auto hex = base::RandomHex(5);
  if (!hex) {
    return Fail(Wrapf(hex.error(), "generate bender die ID: {}"));
  }
  return "die_" + *hex;
}

// The table has to exist before the import writes to it. Creating it is harmless when repeated
// because of IF NOT EXISTS.
Status Store::initBenderDies() {
  auto st = withDB([&](Database& db) -> Status {
    return retryOnBusy(kBusyRetry, [&] { return execImmediateDDL(db, kCreateTable); }, clock_);
  });
  if (!st) {
    return Fail(Wrapf(st.error(), "create bender_dies table: {}"));
  }
  return RunMigrationOnce(kMigrationKey, [&](Transaction& tx) { return importBenderDiesTx(tx); });
}

// Problems with the legacy file or a single entry are recorded and the work goes on; only a
// database error is returned as a failure. A missing, unreadable or empty file leads to the
// built-in dies.
Status Store::importBenderDiesTx(Transaction& tx) {
  Database& db = tx.db();
  std::vector<LegacyDie> legacy;
  if (!legacyDesktopDir_.empty()) {
    const fs::path file = fs::path(legacyDesktopDir_) / kLegacyFile;
    std::error_code ec;
    fs::file_status status = fs::status(file, ec);
    // A missing file can also set `ec`, so the file type is tested as well. Not having a legacy
    // file is normal and goes unreported.
    if (ec && status.type() != fs::file_type::not_found) {
      recordImportError(base::Errorf("stat legacy bender_dies.json {}: {}", Quote(file.string()), ec.message()));
    } else if (status.type() != fs::file_type::not_found) {
      auto text = base::ReadFile(file);
      if (!text) {
        recordImportError(Wrapf(text.error(), "read legacy bender_dies.json {}: {}", Quote(file.string())));
      } else if (auto dies = decodeLegacyDies(*text); !dies) {
        recordImportError(Wrapf(dies.error(), "decode legacy bender_dies.json {}: {}", Quote(file.string())));
      } else {
        legacy = std::move(*dies);
      }
    }
  }

  if (!legacy.empty()) {
    // A die that fails the creation checks is skipped and reported; the rest
    // keep their ids, flags and places in the file.
    for (size_t i = 0; i < legacy.size(); ++i) {
      const LegacyDie& l = legacy[i];
      std::string id(base::TrimSpace(l.id));
      // Reports the entry by its zero-based position in the file, which helps where the ID is
      // blank or repeated.
      auto skip = [&](const base::Error& why) {
        recordImportError(Wrapf(why, "skip legacy bender die {} (entry {}): {}", Quote(id), i));
      };
      if (id.empty()) {
        skip(Invalid("bender die ID must not be empty"));
        continue;
      }
      auto die = buildBenderDie(l.fields);
      if (!die) {
        skip(die.error());
        continue;
      }
      die->ID = id;
      die->IsBuiltIn = l.isBuiltIn;
      // The position in the file becomes the sort order. Skipped entries leave gaps: if entry 1 of
      // three is refused, the others keep 0 and 2.
      auto added = insertBenderDieTx(db, *die, static_cast<int64_t>(i), true);
      if (!added) {
        return Fail(Wrapf(added.error(), "import legacy bender die {}: {}", Quote(id)));
      }
      // The row already in the table stays, so of two entries with one ID the first is kept.
      if (!*added) {
        skip(Invalid("an earlier die has the same ID"));
      }
    }
    // Once the file has yielded entries the built-in dies are not added, even if some entries were
    // skipped.
    return {};
  }

  // The list position gives the sort order, so rearranging the table changes the order in which
  // newly seeded dies are listed.
  for (size_t i = 0; i < std::size(kBuiltInDies); ++i) {
    const BuiltInDie& b = kBuiltInDies[i];
    BenderDie d;
    d.ID = b.id;
    d.Name = b.name;
    d.ProfileType = b.profile;
    d.TubeSizeMm = b.tube;
    d.NominalCLRMm = b.nominal;
    d.AchievedCLRMm = b.achieved;
    d.ElongationFactor = b.elongation;
    d.SpringbackConstDeg = b.springConst;
    d.SpringbackDegPer90 = b.springPer90;
    d.MinClampGripMm = b.grip;
    d.IsBuiltIn = true;
    if (auto added = insertBenderDieTx(db, d, static_cast<int64_t>(i), true); !added) {
      return Fail(Wrapf(added.error(), "seed built-in bender die {}: {}", Quote(d.ID)));
    }
  }
  return {};
}

Result<std::vector<BenderDie>> Store::ListBenderDies() {
  return withDB([&](Database& db) -> Result<std::vector<BenderDie>> {
    // Rows with equal sort_order come out by rowid, which keeps the order stable. BestMatchingDie
    // relies on it when two dies fit equally well.
    auto st = db.Prepare(fmt::format("SELECT {} FROM bender_dies ORDER BY sort_order ASC, rowid ASC", kColumns));
    if (!st) {
      return Fail(Wrapf(st.error(), "list bender dies: {}"));
    }
    std::vector<BenderDie> dies;
    for (;;) {
      auto row = st->Step();
      if (!row) {
        return Fail(Wrapf(row.error(), "iterate bender dies: {}"));
      }
      if (!*row) {
        break;
      }
      dies.push_back(scanBenderDie(*st));
    }
    return dies;
  });
}

Result<BenderDie> Store::GetBenderDie(std::string_view idArg) {
  std::string id(base::TrimSpace(idArg));
  return withDB([&](Database& db) -> Result<BenderDie> {
    // A blank ID gets the same error class as an unknown one, so callers need to handle just one
    // case. Update and delete do likewise.
    if (id.empty()) {
      return Fail(ClassError(ErrNotFound, "bender die ID must not be empty"));
    }
    auto die = loadDie(db, id);
    if (!die) {
      return Fail(Wrapf(die.error(), "get bender die {}: {}", Quote(id)));
    }
    if (!*die) {
      return Fail(ClassError(ErrNotFound, fmt::format("bender die {} not found", Quote(id))));
    }
    return **die;
  });
}

Result<BenderDie> Store::CreateBenderDie(const BenderDieUpsertRequest& fields) {
  return withDB([&](Database& db) -> Result<BenderDie> {
    // Fields are checked and the ID is drawn before the transaction begins, so bad input never
    // opens one.
    auto die = buildBenderDie(fields);
    if (!die) {
      return Fail(die.error());
    }
    auto id = generateDieID();
    if (!id) {
      return Fail(id.error());
    }
    die->ID = *id;
    die->IsBuiltIn = false;
    // Reading the next sort order and inserting with it belong in one transaction, so that both
    // act on the same state of the table.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin create bender die tx: {}"));
    }
    int64_t sortOrder = 0;
    {
      // MAX over an empty table is NULL, which COALESCE turns into -1, so the first die gets 0.
      // With a highest value of 5 the next is 6. The enclosing block ends the query's lifetime
      // before the insert and the commit.
      auto q = db.Prepare("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM bender_dies");
      // A failed Prepare is carried over as the row's error, so one test below covers both steps.
      auto row = q ? q->Step() : base::Result<bool>(Fail(q.error()));
      if (!row || !*row) {
        base::Error err = row ? base::Error("no row") : row.error();
        return Fail(Wrapf(err, "compute next bender die sort_order: {}"));
      }
      sortOrder = q->Int64(0);
    }
    // A plain INSERT here, unlike the import: a clash of IDs has to surface as an error and not
    // pass as a die that was never stored.
    if (auto added = insertBenderDieTx(db, *die, sortOrder, false); !added) {
      return Fail(Wrapf(added.error(), "insert bender die {}: {}", Quote(die->ID)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit create bender die {}: {}", Quote(die->ID)));
    }
    return *die;
  });
}

Result<BenderDie> Store::UpdateBenderDie(std::string_view idArg, const BenderDieUpsertRequest& fields) {
  std::string id(base::TrimSpace(idArg));
  return withDB([&](Database& db) -> Result<BenderDie> {
    if (id.empty()) {
      return Fail(ClassError(ErrNotFound, "bender die ID must not be empty"));
    }
    // Load, merge and write share one transaction, because the statement below rewrites all
    // editable columns, including those the request left out.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin update bender die tx: {}"));
    }
    auto loaded = loadDie(db, id);
    if (!loaded) {
      return Fail(Wrapf(loaded.error(), "load bender die {} for update: {}", Quote(id)));
    }
    if (!*loaded) {
      return Fail(ClassError(ErrNotFound, fmt::format("Bender die '{}' not found", id)));
    }
    // The changes go to a copy, so a failed check returns before anything is written.
    BenderDie d = **loaded;
    if (auto st = applyUpdate(d, fields); !st) {
      return Fail(st.error());
    }
    // The sort order and the built-in flag are left out on purpose of the column list, so an
    // edited die keeps its place and its origin.
    auto st = db.Prepare(
        "UPDATE bender_dies SET name = ?, profile_type = ?, tube_size_mm = ?, nominal_clr_mm = ?, "
        "achieved_clr_mm = ?, elongation_factor = ?, springback_const_deg = ?, springback_deg_per_90 = ?, "
        "min_clamp_grip_mm = ?, mandrel_type = ?, mandrel_nose_projection_mm = ?, wiper_die_required = ?, "
        "wiper_rake_angle_deg = ?, pda_boost_mode = ? WHERE id = ?");
    // Nine required values take placeholders 1 to 9, the optional ones 10 to 14, and the ID of the
    // WHERE clause comes last as 15.
    base::Status b = st ? st->BindAll(d.Name, d.ProfileType, d.TubeSizeMm, d.NominalCLRMm, d.AchievedCLRMm,
                                      d.ElongationFactor, d.SpringbackConstDeg, d.SpringbackDegPer90,
                                      d.MinClampGripMm)
                        : base::Status(Fail(st.error()));
    b = b ? BindOptText(*st, 10, d.MandrelType) : b;
    b = b ? BindOptDouble(*st, 11, d.MandrelNoseProjectionMm) : b;
    b = b ? BindOptBool(*st, 12, d.WiperDieRequired) : b;
    b = b ? BindOptDouble(*st, 13, d.WiperRakeAngleDeg) : b;
    b = b ? BindOptText(*st, 14, d.PDABoostMode) : b;
    b = b ? st->BindText(15, id) : b;
    b = b ? st->Exec() : b;
    if (!b) {
      return Fail(Wrapf(b.error(), "update bender die {}: {}", Quote(id)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit update bender die {}: {}", Quote(id)));
    }
    return d;
  });
}

Status Store::DeleteBenderDie(std::string_view idArg) {
  std::string id(base::TrimSpace(idArg));
  return withDB([&](Database& db) -> Status {
    if (id.empty()) {
      return Fail(ClassError(ErrNotFound, "bender die ID must not be empty"));
    }
    auto st = db.Prepare("DELETE FROM bender_dies WHERE id = ?");
    base::Status b = st ? st->BindAll(id) : base::Status(Fail(st.error()));
    b = b ? st->Exec() : b;
    if (!b) {
      return Fail(Wrapf(b.error(), "delete bender die {}: {}", Quote(id)));
    }
    // Deleting an unknown ID is no error to SQLite, so the count of changed rows is what reveals
    // it.
    if (db.Changes() == 0) {
      return Fail(ClassError(ErrNotFound, fmt::format("Bender die '{}' not found", id)));
    }
    return {};
  });
}

// Filters by profile, tube size and, if one is wanted, CLR, then ranks by CLR distance and next by
// size distance. For round stock of 50 mm and a wanted CLR of 170, the built-in 50.8 / 165.1 die
// fits: it is 0.8 mm off in size and 4.9 mm off in CLR. No match is an empty result, not an error.
Result<std::optional<BenderDie>> Store::BestMatchingDie(std::string_view stockProfile,
                                                        const std::vector<double>& tubeSizesMm,
                                                        std::optional<double> desiredCLRMm) {
  auto profile = normalizeStockProfileForDieMatch(stockProfile);
  if (!profile) {
    return std::optional<BenderDie>();
  }
  // Several sizes may describe the same tube, and a die is judged by the nearest. Unusable numbers
  // are dropped, and with none left there is nothing to match.
  std::vector<double> sizes;
  for (double s : tubeSizesMm) {
    if (Finite(s) && s > 0) {
      sizes.push_back(s);
    }
  }
  if (sizes.empty()) {
    return std::optional<BenderDie>();
  }
  // Zero means no wish for a CLR. It turns off the filter below, and with it the division by
  // `clr`.
  const double clr = desiredCLRMm && Finite(*desiredCLRMm) && *desiredCLRMm > 0 ? *desiredCLRMm : 0;
  auto dies = ListBenderDies();
  if (!dies) {
    return Fail(dies.error());
  }
  // CLR distances closer than this count as equal, so rounding noise does not outrank a better
  // size. On a full tie the die listed first stays, since the size test is strict.
  constexpr double kEps = 0.000001;
  std::optional<BenderDie> best;
  double bestCLR = std::numeric_limits<double>::infinity();
  double bestSize = std::numeric_limits<double>::infinity();
  for (const BenderDie& d : *dies) {
    if (normalizeDieProfileType(d.ProfileType) != *profile) {
      continue;
    }
    double sizeDist = std::numeric_limits<double>::infinity();
    for (double s : sizes) {
      sizeDist = std::min(sizeDist, std::abs(d.TubeSizeMm - s));
    }
    // For a 50 mm tube a 50.8 mm die is 0.8 off and stays, while a 44.45 mm die is 5.55 off and
    // drops out.
    if (sizeDist > 2.5) {
      continue;
    }
    double clrDist = 0;
    if (clr > 0) {
      clrDist = std::abs(d.NominalCLRMm - clr);
      // The limit is relative to the wanted CLR: for 150, a die of 165.1 is off by 15.1 / 150,
      // about 10 percent, and stays, while 127 is off by 23 / 150, about 15.3 percent, and is
      // dropped.
      if (clrDist / clr > 0.15) {
        continue;
      }
    }
    // The first candidate always replaces the infinite start.
    bool better = !best || clrDist < bestCLR - kEps || (std::abs(clrDist - bestCLR) <= kEps && sizeDist < bestSize);
    // Both distances have to be stored along with the die, as the next candidate is compared with
    // the pair.
    if (better) {
      best = d;
      bestCLR = clrDist;
      bestSize = sizeDist;
    }
  }
  return best;
}

}  // namespace spindrake::shopconfig
