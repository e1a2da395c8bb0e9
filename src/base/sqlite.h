#pragma once
// A thin RAII layer over the SQLite C interface: one connection, prepared
// statements with bound parameters, and a transaction guard. Locking of the
// connection between threads is the owner's job (each store keeps a mutex).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace spindrake::base::sqlite {

// Payload of every error that SQLite itself reported.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
};

// A lock conflict: result code SQLITE_BUSY (or SQLITE_LOCKED), or an error
// whose text says so, in any letter case.
bool IsBusy(const Error& err);

// ":memory:", "file::memory:..." or any name holding "mode=memory", compared
// without regard to case after trimming.
bool IsMemoryDBPath(std::string_view path);

enum class TxMode { kDeferred, kImmediate };

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status BindText(int index, std::string_view value);
  Status BindInt64(int index, int64_t value);
  Status BindNull(int index);
  Status BindDouble(int index, double value);

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status st;
    ((st = st ? BindOne(++index, args) : st), ...);
    return st;
  }

  // true while a result row is available; false once the statement is done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Exec();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();
  Status ClearBindings();

  int ColumnCount() const;
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  // Text(column) into `out`, reusing its storage.
  void TextInto(int column, std::string& out) const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status BindOne(int index, std::string_view v) { return BindText(index, v); }
  Status BindOne(int index, const std::string& v) { return BindText(index, v); }
  Status BindOne(int index, const char* v) { return BindText(index, v); }
  Status BindOne(int index, int64_t v) { return BindInt64(index, v); }
  Status BindOne(int index, int v) { return BindInt64(index, v); }
  Status BindOne(int index, bool v) { return BindInt64(index, v ? 1 : 0); }
  Status BindOne(int index, double v) { return BindDouble(index, v); }
  Status Check(int rc) const;

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (creating when missing) a database. Names beginning with "file:" are
  // read as URIs; any other name, "?" included, is a plain file name, except
  // that every name IsMemoryDBPath accepts opens an in-memory database.
  static Result<Database> Open(const std::string& name);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  // Finalises nothing on the caller's behalf: statements must be gone first.
  Status Close();

  void SetBusyTimeout(int milliseconds);
  // Runs one or more statements without parameters.
  Status Exec(std::string_view sql);
  Result<Statement> Prepare(std::string_view sql);
  int64_t Changes() const;
  // What has been written to the database so far, by this connection and by
  // others: two equal stamps mean nothing was written between them.
  struct WriteStamp {
    int64_t ownChanges = 0;
    int64_t dataVersion = 0;
    bool operator==(const WriteStamp&) const = default;
  };
  Result<WriteStamp> CurrentWriteStamp();
  sqlite3* raw() const { return db_; }
  // Calls `fn` with the text of each statement as it starts (tests count
  // queries with it); an empty function stops tracing.
  void SetTrace(std::function<void(std::string_view sql)> fn);

  // While a scope is alive, statements of this connection stop with the
  // context's error once it ends.
  class CtxScope {
   public:
    CtxScope(Database& db, const Ctx& ctx);
    CtxScope(const CtxScope&) = delete;
    CtxScope& operator=(const CtxScope&) = delete;
    ~CtxScope();

   private:
    Database& db_;
    const Ctx* previous_;
  };

  // The last error of this connection as an Error value.
  Error LastError(int rc) const;
  // The context's error when it has ended, else none.
  std::optional<Error> CtxErr() const;

 private:
  friend class Statement;
  friend class Transaction;
  explicit Database(sqlite3* db);
  static int ProgressHandler(void* self);
  static int TraceHandler(unsigned type, void* self, void* stmt, void* sql);
  void Register();

  sqlite3* db_ = nullptr;
  const Ctx* ctx_ = nullptr;
  std::function<void(std::string_view)> trace_;
  // CurrentWriteStamp's query, prepared once: some callers ask per request.
  sqlite3_stmt* dataVersion_ = nullptr;
};

// Begins on construction through Begin; rolls back when destroyed without a
// successful Commit. The rollback runs even when the context has ended.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db, TxMode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status Commit();
  Status Rollback();
  Database& db() { return *db_; }

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
  bool active_ = true;
};

// A value made from a database, good for as long as nothing is written to it.
template <class T>
struct KeptUntilWrite {
  Database::WriteStamp stamp;
  std::shared_ptr<const T> value;
  // The value when the database is still as it was (stamp `now`), else null.
  std::shared_ptr<const T> at(const Database::WriteStamp& now) const {
    return value && stamp == now ? value : nullptr;
  }
  // The kept value while `db` is as it was, else the one `make` (giving a
  // Result<T>) reads now, kept while it stays so.
  template <class F>
  Result<std::shared_ptr<const T>> GetOrMake(Database& db, F&& make) {
    auto now = db.CurrentWriteStamp();
    if (auto kept = now ? at(*now) : nullptr) {
      return kept;
    }
    *this = {};
    auto made = make();
    if (!made) {
      return std::unexpected(made.error());
    }
    auto shared = std::make_shared<const T>(std::move(*made));
    if (now) {
      *this = {*now, shared};
    }
    return shared;
  }
};

}  // namespace spindrake::base::sqlite
