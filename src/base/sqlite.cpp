/*
 * Wraps one SQLite connection, its prepared statements and a transaction guard, turning result
 * codes into Error values. A Database makes Statements that keep a pointer back to it for errors
 * and the current context, so it must outlive them and stay at the same address while they are
 * used. CtxScope sets that context, which is checked before SQL runs and, through the progress
 * handler, while it runs. Transaction sends its BEGIN, COMMIT and ROLLBACK through Database::Exec.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace spindrake::base::sqlite {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// The context is checked every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;

}  // namespace

bool IsBusy(const Error& err) {
  if (const auto* e = err.As<SqliteError>()) {
    if (e->code == SQLITE_BUSY || e->code == SQLITE_LOCKED) {
      return true;
    }
  }
  // Reached also by errors without a SqliteError payload, where only the text can tell.
  std::string text = Lower(err.message());
  return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos;
}

bool IsMemoryDBPath(std::string_view path) {
  std::string p = Lower(TrimASCII(path));
  return p == ":memory:" || p.starts_with("file::memory:") || p.find("mode=memory") != std::string::npos;
}

// ---- Database ----

Database::Database(sqlite3* db) : db_(db) {
  // From here on calls return extended codes, whose low byte is the primary one:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. That is why codes are masked
  // before they are compared.
  sqlite3_extended_result_codes(db_, 1);
}

Database::Database(Database&& other) noexcept
    : db_(other.db_), ctx_(other.ctx_), trace_(std::move(other.trace_)), dataVersion_(other.dataVersion_) {
  // Cleared so that the handle and the kept statement have one owner; the source's Close then does
  // nothing.
  other.db_ = nullptr;
  other.ctx_ = nullptr;
  other.dataVersion_ = nullptr;
  Register();
}

// The handlers point at this object, so they follow it when it moves.
void Database::Register() {
  if (db_ == nullptr) {
    return;
  }
  sqlite3_progress_handler(db_, kProgressSteps, &Database::ProgressHandler, this);
  if (trace_) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Database::TraceHandler, this);
  } else {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
}

void Database::SetTrace(std::function<void(std::string_view sql)> fn) {
  trace_ = std::move(fn);
  Register();
}

int Database::TraceHandler(unsigned type, void* self, void* stmt, void* sql) {
  (void)stmt;
  const auto* db = static_cast<const Database*>(self);
  if (type == SQLITE_TRACE_STMT && db->trace_) {
    const char* text = static_cast<const char*>(sql);
    // Lines starting "--" are trigger comments, not statements.
    if (text != nullptr && !std::string_view(text).starts_with("--")) {
      db->trace_(text);
    }
  }
  return 0;
}

Database& Database::operator=(Database&& other) noexcept {
  // Moving onto itself must be skipped, because Close would shut the very connection to be kept.
  if (this != &other) {
    (void)Close();
    db_ = other.db_;
    ctx_ = other.ctx_;
    trace_ = std::move(other.trace_);
    dataVersion_ = other.dataVersion_;
    other.db_ = nullptr;
    other.ctx_ = nullptr;
    other.dataVersion_ = nullptr;
    Register();
  }
  return *this;
}

Database::~Database() { (void)Close(); }

Result<Database> Database::Open(const std::string& name) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string openName = name;
  if (IsMemoryDBPath(name)) {
    // SQLite knows only the lower-case spellings; a memory name in any case
    // must never become a file.
    openName = Lower(TrimASCII(name));
    // "mode=memory" counts only inside a URI, so "x?mode=memory" becomes "file:x?mode=memory"; as
    // a plain name it would create a file.
    if (openName != ":memory:" && !openName.starts_with("file:")) {
      openName = "file:" + openName;
    }
  }
  if (Lower(std::string_view(openName).substr(0, 5)) == "file:") {
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(openName.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after reading it. It is null when SQLite could not allocate one.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int ext = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    return Fail(Error::FromValue(SqliteError{rc & 0xff, ext}, msg));
  }
  Database db(raw);
  db.Register();
  // Returning moves db into the Result, and the move constructor registers the handlers again for
  // the new address.
  return db;
}

Status Database::Close() {
  if (db_ == nullptr) {
    return {};
  }
  // Left open, this statement would make sqlite3_close refuse with SQLITE_BUSY. Finalizing null
  // does nothing.
  sqlite3_finalize(dataVersion_);
  dataVersion_ = nullptr;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Taken while db_ is still set, since the message is read from the handle.
    Error err = LastError(rc);
    // Statements still open: let SQLite finish the close when they go.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(err);
  }
  db_ = nullptr;
  return {};
}

// A non-zero result makes SQLite stop the running statement with SQLITE_INTERRUPT, which LastError
// turns into the context's error.
int Database::ProgressHandler(void* self) {
  const auto* db = static_cast<const Database*>(self);
  return db->ctx_ != nullptr && db->ctx_->Done() ? 1 : 0;
}

std::optional<Error> Database::CtxErr() const {
  if (ctx_ == nullptr) {
    return std::nullopt;
  }
  return ctx_->Err();
}

// Expects the extended code. An interrupt is reported as the context's own error if that has
// ended, so callers see the cancellation and not SQLite's general text.
Error Database::LastError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto e = CtxErr()) {
      return *e;
    }
  }
  std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error::FromValue(SqliteError{rc & 0xff, rc}, msg);
}

void Database::SetBusyTimeout(int milliseconds) {
  if (db_ != nullptr) {
    sqlite3_busy_timeout(db_, milliseconds);
  }
}

Status Database::Exec(std::string_view sql) {
  if (db_ == nullptr) {
    return Fail("sqlite: database is closed");
  }
  if (auto e = CtxErr()) {
    return Fail(*e);
  }
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  // Stops at the first statement that fails; outside a transaction, the ones before it stay in
  // effect.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(LastError(sqlite3_extended_errcode(db_)));
  }
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return Fail("sqlite: database is closed");
  }
  if (auto e = CtxErr()) {
    return Fail(*e);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so `sql` needs no terminator. With no tail pointer, only the first
  // statement in the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return Fail(LastError(sqlite3_extended_errcode(db_)));
  }
  return Statement(this, stmt);
}

int64_t Database::Changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

// Combines two counters, as neither sees both sides: data_version moves when another connection
// commits, while total_changes64 counts rows changed by this one. An UPDATE of three rows here
// raises ownChanges by 3 and leaves dataVersion alone.
Result<Database::WriteStamp> Database::CurrentWriteStamp() {
  if (db_ == nullptr) {
    return Fail("sqlite: database is closed");
  }
  if (dataVersion_ == nullptr) {
    int rc = sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &dataVersion_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(dataVersion_);
      dataVersion_ = nullptr;
      return Fail(LastError(rc));
    }
  }
  const int rc = sqlite3_step(dataVersion_);
  const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : 0;
  // Reset before the result is judged, because a statement left on its row would keep a read
  // transaction open.
  sqlite3_reset(dataVersion_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return Fail(LastError(rc));
  }
  return WriteStamp{.ownChanges = sqlite3_total_changes64(db_), .dataVersion = version};
}

// Keeps the address of `ctx`, which must outlive the scope. Scopes may nest if they end in reverse
// order, as each restores the context it found.
Database::CtxScope::CtxScope(Database& db, const Ctx& ctx) : db_(db), previous_(db.ctx_) { db_.ctx_ = &ctx; }

Database::CtxScope::~CtxScope() { db_.ctx_ = previous_; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::Check(int rc) const {
  if (rc == SQLITE_OK) {
    return {};
  }
  return Fail(db_->LastError(rc));
}

Status Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive this call.
  return Check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::BindInt64(int index, int64_t value) { return Check(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

Status Statement::BindDouble(int index, double value) { return Check(sqlite3_bind_double(stmt_, index, value)); }

Result<bool> Statement::Step() {
  // Checked at each step, because a short statement can finish before the progress handler is
  // first called.
  if (auto e = db_->CtxErr()) {
    return Fail(*e);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // The error is taken before the reset, which leaves the statement ready to run again with its
  // bindings.
  Error err = db_->LastError(rc);
  sqlite3_reset(stmt_);
  return Fail(err);
}

Status Statement::Exec() {
  for (;;) {
    auto more = Step();
    if (!more) {
      return Fail(more.error());
    }
    if (!*more) {
      return {};
    }
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

Status Statement::ClearBindings() { return Check(sqlite3_clear_bindings(stmt_)); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// Ask this before reading the column in another type: after a conversion SQLite no longer defines
// the reported type.
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Text(int column) const {
  std::string out;
  TextInto(column, out);
  return out;
}

// NULL gives an empty string, so only IsNull tells the two apart. The text is fetched before its
// byte count, since fetching may convert the value and change its length; using the count keeps
// embedded zero bytes.
void Statement::TextInto(int column, std::string& out) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) {
    out.clear();
    return;
  }
  out.assign(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db, TxMode mode) {
  // BEGIN IMMEDIATE takes the write lock now, so a conflict shows here; plain BEGIN takes no lock
  // until the first statement that needs one.
  auto st = db.Exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) {
    return Fail(st.error());
  }
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_), active_(other.active_) {
  // Only the new object may roll back now.
  other.active_ = false;
}

Transaction::~Transaction() { (void)Rollback(); }

Status Transaction::Commit() {
  if (!active_) {
    return Fail("sqlite: transaction already finished");
  }
  auto st = db_->Exec("COMMIT");
  // After a failed COMMIT, such as a busy database, the guard stays active: the caller can try
  // again, or the destructor rolls back.
  if (st) {
    active_ = false;
  }
  return st;
}

Status Transaction::Rollback() {
  if (!active_ || !db_->is_open()) {
    active_ = false;
    return {};
  }
  active_ = false;
  // A cancelled caller must still leave the connection clean.
  const Ctx* saved = db_->ctx_;
  db_->ctx_ = nullptr;
  Status st;
  // Some errors make SQLite roll back by itself. Autocommit is then on again, and a ROLLBACK would
  // fail with no transaction open.
  if (sqlite3_get_autocommit(db_->db_) == 0) {
    st = db_->Exec("ROLLBACK");
  }
  db_->ctx_ = saved;
  return st;
}

}  // namespace spindrake::base::sqlite
