/*
 * Opens the shop configuration database and controls access to its single connection. NewStore
 * resolves the path, splits off the connection parameters, prepares the connection and the
 * migration ledger, and then initialises the areas in a fixed order. The resulting Store keeps the
 * connection under dbMu_ and the import errors under a separate lock, mu_, so an error can be
 * recorded while the connection is in use. RunMigrationOnce needs both the ledger table and an
 * open connection, so it works only between that setup and Close.
 */
#include "shopconfig/store.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "platform/dirs.h"

namespace spindrake::shopconfig {

namespace fs = std::filesystem;
using base::Fail;
using base::Quote;
using base::Wrapf;
using base::sqlite::Database;
using base::sqlite::Transaction;
using base::sqlite::TxMode;

namespace {


// The first non-blank choice wins: argument, environment variable, then the default location. A
// variable holding only spaces counts as unset.
std::string ResolvePath(std::string_view arg) {
  std::string path(base::TrimSpace(arg));
  if (path.empty()) {
    if (const char* env = std::getenv("VEXO_SHOP_CONFIG_DB")) {
      path = std::string(base::TrimSpace(env));
    }
  }
  if (path.empty()) {
    fs::path dir;
    auto cfg = platform::UserConfigDir();
    if (cfg && !base::TrimSpace(*cfg).empty()) {
      dir = *cfg;
    } else {
      // The error_code overload does not throw for a missing temp directory; it yields an empty
      // path, and the result is then relative to the working directory.
      std::error_code ec;
      dir = fs::temp_directory_path(ec);
    }
    path = (dir / "vexo-macos" / "shop_config.db").string();
  }
  return path;
}

// The file a path names: a "file:" URI loses its scheme, any name its query.
fs::path FileOf(std::string_view path) {
  std::string_view p = path;
  // The scheme is matched in any case, so "FILE:/data/shop.db?mode=rwc" gives "/data/shop.db".
  if (base::ToLowerASCII(p.substr(0, 5)) == "file:") {
    p.remove_prefix(5);
  }
  if (auto q = p.find('?'); q != std::string_view::npos) {
    p = p.substr(0, q);
  }
  return fs::path(std::string(p));
}

// The connection parameters that SQLite itself does not read.
struct ConnParams {
  std::string openName;
  TxMode txMode = TxMode::kDeferred;
  int busyTimeoutMs = 0;
};

// Splits off the settings applied by the caller. "shop.db?_txlock=immediate&_busy_timeout=5000"
// gives the open name "shop.db", immediate transactions and 5000 ms. When a key is repeated, the
// last usable value wins.
ConnParams ParseConnString(const std::string& conn) {
  ConnParams out;
  size_t q = conn.find('?');
  bool uri = base::ToLowerASCII(std::string_view(conn).substr(0, 5)) == "file:";
  // A plain file name ends at the query; a URI or memory name keeps it for
  // SQLite, which ignores parameters it does not know.
  out.openName = uri || isMemoryDBPath(conn) || q == std::string::npos ? conn : conn.substr(0, q);
  if (q == std::string::npos) {
    return out;
  }
  std::string_view rest = std::string_view(conn).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view key = kv.substr(0, eq);
    std::string value = base::ToLowerASCII(kv.substr(eq + 1));
    if (key == "_txlock") {
      // Only "deferred" selects a deferred transaction; every other value, even an empty one,
      // means immediate.
      out.txMode = value == "deferred" ? TxMode::kDeferred : TxMode::kImmediate;
    } else if (key == "_busy_timeout") {
      int ms = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a number: "5000" is taken, while "5s" stops at the "s" and leaves
      // the timeout unchanged.
      if (ec == std::errc() && ptr == value.data() + value.size()) {
        out.busyTimeoutMs = ms;
      }
    }
  }
  return out;
}

Result<std::string> ReadJournalMode(Database& db) {
  auto q = db.Prepare("PRAGMA journal_mode;");
  if (!q) {
    return Fail(q.error());
  }
  auto row = q->Step();
  if (!row) {
    return Fail(row.error());
  }
  return *row ? q->Text(0) : std::string();
}

}  // namespace

BusyClock BusyClock::Real() {
  return BusyClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Matches on the message text, so a wrapped error still counts as long as its text includes the
// original. SQLite's "database table is locked" does not match.
bool isSQLiteBusyErr(const Error& err) {
  std::string text = base::ToLowerASCII(err.message());
  return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos;
}

// The operation runs at least once and may run again after a failure, so it must be repeatable.
// Success or an error other than busy ends the loop at once.
Status retryOnBusy(std::chrono::milliseconds timeout, const std::function<Status()>& operation,
                   const BusyClock& clock) {
  const auto deadline = clock.now() + timeout;
  std::chrono::milliseconds delay{2};
  for (;;) {
    Status st = operation();
    if (st || !isSQLiteBusyErr(st.error())) {
      return st;
    }
    // The deadline is checked only after a failed attempt, so the last sleep may pass it and one
    // more attempt still follows.
    if (clock.now() > deadline) {
      return st;
    }
    clock.sleep(delay);
    // The delay doubles while it is below 50 ms, so 32 becomes 64 and then stays there.
    if (delay < std::chrono::milliseconds(50)) {
      delay *= 2;
    }
  }
}

Status execImmediateDDL(Database& db, std::string_view ddl) {
  auto tx = Transaction::Begin(db, TxMode::kImmediate);
  if (!tx) {
    return Fail(tx.error());
  }
  // A failing statement returns before Commit, so the DDL text is never committed in part.
  if (auto st = db.Exec(ddl); !st) {
    return st;
  }
  return tx->Commit();
}

bool isMemoryDBPath(std::string_view path) { return base::sqlite::IsMemoryDBPath(path); }

std::string withSQLiteParams(std::string_view path) {
  std::string out(path);
  auto add = [&](std::string_view key, std::string_view value) {
    // Looks for the key anywhere in the text, so a caller's own setting is kept:
    // "shop.db?_txlock=deferred" only gains "&_busy_timeout=5000".
    if (out.find(std::string(key) + "=") != std::string::npos) {
      return;
    }
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += key;
    out += '=';
    out += value;
  };
  add("_txlock", "immediate");
  add("_busy_timeout", "5000");
  return out;
}

Result<std::unique_ptr<Store>> NewStore(std::string_view pathArg, std::string_view legacyDirArg) {
  const std::string path = ResolvePath(pathArg);
  const bool memory = isMemoryDBPath(path);
  const fs::path file = FileOf(path);
  // SQLite creates a missing database file but not its folder, so the folder has to exist before
  // the open.
  if (!memory) {
    fs::path dir = file.parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return Fail(base::Errorf("create shop config directory {}: {}", Quote(dir.string()), ec.message()));
      }
    }
  }
  std::string legacyDir(base::TrimSpace(legacyDirArg));
  if (legacyDir.empty() && !memory) {
    legacyDir = file.parent_path().string();
  }

  const ConnParams params = ParseConnString(withSQLiteParams(path));
  auto opened = Database::Open(params.openName);
  if (!opened) {
    return Fail(Wrapf(opened.error(), "open sqlite shop config db {}: {}", Quote(path)));
  }
  Database db = std::move(*opened);
  db.SetBusyTimeout(params.busyTimeoutMs);
  if (auto st = db.Exec("SELECT 1;"); !st) {
    return Fail(Wrapf(st.error(), "ping sqlite shop config db {}: {}", Quote(path)));
  }
  if (auto st = db.Exec("PRAGMA busy_timeout = 5000;"); !st) {
    return Fail(Wrapf(st.error(), "set sqlite busy_timeout: {}"));
  }
  // SQLite's foreign key setting belongs to the connection, not the file, so it must be made on
  // each open.
  if (auto st = db.Exec("PRAGMA foreign_keys = ON;"); !st) {
    return Fail(Wrapf(st.error(), "enable sqlite foreign_keys: {}"));
  }
  if (!memory) {
    // WAL mode persists in the file, so reading the mode first spares a database already in WAL
    // the change and its locking. A failed read falls through to the change. Memory databases are
    // left out because they cannot use WAL.
    auto st = retryOnBusy(kBusyRetry, [&]() -> Status {
      auto mode = ReadJournalMode(db);
      if (mode && base::ToLowerASCII(base::TrimSpace(*mode)) == "wal") {
        return {};
      }
      return db.Exec("PRAGMA journal_mode = WAL;");
    });
    if (!st) {
      return Fail(Wrapf(st.error(), "enable sqlite WAL mode: {}"));
    }
  }
  // The ledger must exist before any area is initialised, since RunMigrationOnce queries it first.
  if (auto st = retryOnBusy(kBusyRetry, [&] {
        return execImmediateDDL(db,
                                "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                "key TEXT PRIMARY KEY, applied_at TEXT NOT NULL);");
      });
      !st) {
    return Fail(Wrapf(st.error(), "create schema_migrations table: {}"));
  }

  std::unique_ptr<Store> store(new Store());
  // The connection and the fields below must be set before the init calls: withDB refuses to run
  // while db_ is empty, and RunMigrationOnce reads txMode_. If an init call fails, destroying the
  // store closes the connection.
  store->db_.emplace(std::move(db));
  store->txMode_ = params.txMode;
  store->dbPath_ = path;
  store->legacyDesktopDir_ = legacyDir;
  store->memory_ = memory;
  if (!memory) {
    store->customPostsDir_ = (file.parent_path() / "post_processors").string();
  }
  // The areas (bender dies, preferences, post-processors, machines, cut
  // presets) create their tables and run their migrations here, in order.
  if (auto st = store->initBenderDies(); !st) {
    return Fail(st.error());
  }
  if (auto st = store->initUserPreferences(); !st) {
    return Fail(st.error());
  }
  if (auto st = store->initPostProcessors(); !st) {
    return Fail(st.error());
  }
  if (auto st = store->initMachines(); !st) {
    return Fail(st.error());
  }
  if (auto st = store->initCutPresets(); !st) {
    return Fail(st.error());
  }
  return store;
}

Store::~Store() { (void)Close(); }

// May be called repeatedly: once db_ is empty it reports success. The connection is dropped even
// when closing it fails, and that failure is returned once.
Status Store::Close() {
  std::lock_guard lock(dbMu_);
  if (!db_) {
    return {};
  }
  Status st = db_->Close();
  db_.reset();
  return st;
}

// A single error is returned unchanged, with its own text and class. Several are joined, so "a"
// and "b" become two lines.
std::optional<Error> Store::LastImportError() const {
  std::lock_guard lock(mu_);
  if (importErrors_.empty()) {
    return std::nullopt;
  }
  if (importErrors_.size() == 1) {
    return importErrors_.front();
  }
  std::string text;
  for (const auto& e : importErrors_) {
    if (!text.empty()) {
      text += '\n';
    }
    text += e.message();
  }
  // The first error stays reachable by class; ImportErrors() has them all.
  return Error::WithCause(std::move(text), importErrors_.front());
}

std::vector<Error> Store::ImportErrors() const {
  std::lock_guard lock(mu_);
  return importErrors_;
}

void Store::recordImportError(const Error& err) {
  if (err.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  importErrors_.push_back(err);
}

// The body runs with dbMu_ held, and that mutex is not recursive, so it must work through the
// transaction it is given and not call Store methods that use withDB. recordImportError takes only
// mu_ and can be called. A null body just records the key.
Status Store::RunMigrationOnce(std::string_view keyArg,
                               const std::function<Status(base::sqlite::Transaction&)>& body) {
  std::string key(base::TrimSpace(keyArg));
  return withDB([&](Database& db) -> Status {
    if (key.empty()) {
      return Fail("migration key must not be empty");
    }
    // In immediate mode the write lock is taken before the ledger is read, so two processes cannot
    // both find the key missing and run the body.
    auto tx = Transaction::Begin(db, txMode_);
    if (!tx) {
      return Fail(Wrapf(tx.error(), "begin immediate migration {}: {}", Quote(key)));
    }
    auto check = db.Prepare("SELECT 1 FROM schema_migrations WHERE key = ?");
    Result<bool> row = check ? (check->BindAll(key) ? check->Step() : Result<bool>(Fail(Error("bind"))))
                             : Result<bool>(Fail(check.error()));
    if (!row) {
      return Fail(Wrapf(row.error(), "check migration {}: {}", Quote(key)));
    }
    if (*row) {
      // A statement left on a row stays active and would hold its read open past the commit.
      check->Reset();
      if (auto c = tx->Commit(); !c) {
        return Fail(Wrapf(c.error(), "commit already-applied migration {}: {}", Quote(key)));
      }
      return {};
    }
    check->Reset();
    if (body) {
      if (auto st = body(*tx); !st) {
        // The body's error goes back unwrapped, and the key has not been inserted yet, so a later
        // call tries again.
        return st;
      }
    }
    auto rec = db.Prepare("INSERT OR IGNORE INTO schema_migrations (key, applied_at) VALUES (?, ?)");
    Status st = rec ? rec->BindAll(key, base::FormatRFC3339Nano(std::chrono::system_clock::now()))
                    : Status(Fail(rec.error()));
    // A failed prepare also ends up in st, so this test keeps rec from being used when it holds no
    // statement.
    if (st) {
      st = rec->Exec();
    }
    if (!st) {
      return Fail(Wrapf(st.error(), "record migration {}: {}", Quote(key)));
    }
    if (auto c = tx->Commit(); !c) {
      return Fail(Wrapf(c.error(), "commit migration {}: {}", Quote(key)));
    }
    return {};
  });
}

}  // namespace spindrake::shopconfig
