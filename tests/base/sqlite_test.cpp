/*
 * Exercises a C++ wrapper over SQLite: statements with bound values, error reporting,
 * transactions, lock waiting, interruption by a context, and names of in-memory databases. Most
 * tests open a database file in a folder of their own. Work goes from Database to a prepared
 * Statement or Exec, with Transaction and CtxScope as scoped guards on the connection. Two
 * connections to the same file are used where locking is the subject.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace spindrake::base::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, so parallel runs do not
    // share a database file.
    dir_ = fs::temp_directory_path() / ("sqlite_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call opens the same file, so two calls in one test give two separate connections to one
  // database.
  Database OpenFile() {
    auto db = Database::Open((dir_ / "t.db").string());
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, BindsValuesAsParametersAndReadsRows) {
  Database db = OpenFile();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, v TEXT)"));
  auto ins = db.Prepare("INSERT INTO t (k, n, v) VALUES (?, ?, ?)");
  ASSERT_TRUE(ins);
  // A value that would end the statement if it were pasted into the SQL.
  const std::string tricky = "x'); DROP TABLE t; --";
  // The explicit length of 3 carries the zero byte along; a plain C string would end after "v".
  ASSERT_TRUE(ins->BindAll(tricky, int64_t{42}, std::string_view("v\0w", 3)));
  ASSERT_TRUE(ins->Exec());
  EXPECT_EQ(db.Changes(), 1);

  auto sel = db.Prepare("SELECT k, n, v, NULL FROM t WHERE k = ?");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->BindAll(tricky));
  auto row = sel->Step();
  // Step gives an error, true for a row, or false at the end, so both layers are checked before
  // the columns are read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->Text(0), tricky);
  EXPECT_EQ(sel->Int64(1), 42);
  EXPECT_EQ(sel->Text(2), std::string("v\0w", 3));
  EXPECT_TRUE(sel->IsNull(3));
  // NULL reads as empty text, so only IsNull tells it from a stored empty string.
  EXPECT_EQ(sel->Text(3), "");
  auto end = sel->Step();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SqliteTest, ErrorsCarryTheSqliteMessage) {
  Database db = OpenFile();
  auto bad = db.Prepare("SELEC nothing");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
  // The error also carries a typed SqliteError, so callers need not rely on the text alone.
  ASSERT_NE(bad.error().As<SqliteError>(), nullptr);
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('a')"));
  auto dup = db.Exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = OpenFile();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k TEXT)"));
  {
    // No Commit follows, so leaving the block destroys the guard and rolls the insert back.
    auto tx = Transaction::Begin(db, TxMode::kDeferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('lost')"));
  }
  {
    auto tx = Transaction::Begin(db, TxMode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES ('kept')"));
    ASSERT_TRUE(tx->Commit());
  }
  // Joining the values into one row shows both outcomes at once: a surviving first insert would
  // make the text differ from "kept".
  auto sel = db.Prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Text(0), "kept");
}

// A deferred read-then-write transaction cannot wait for a writer of another
// connection: its lock upgrade fails at once. An immediate one waits.
TEST_F(SqliteTest, ImmediateTransactionWaitsForOtherWriterWhereDeferredFails) {
  Database a = OpenFile();
  Database b = OpenFile();
  // In WAL mode a reader can go on while another connection writes. The deferred transaction
  // therefore gets through its SELECT and meets the lock only at the INSERT. The mode is stored in
  // the file, so it holds for the other connection too.
  ASSERT_TRUE(a.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (k TEXT)"));
  a.SetBusyTimeout(5000);
  b.SetBusyTimeout(5000);

  for (TxMode mode : {TxMode::kDeferred, TxMode::kImmediate}) {
    SCOPED_TRACE(mode == TxMode::kDeferred ? "deferred" : "immediate");
    auto holder = Transaction::Begin(b, TxMode::kImmediate);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(b.Exec("INSERT INTO t VALUES ('b')"));

    // The handler tells when the second connection starts to wait, and
    // then retries every few milliseconds as the time-out would.
    std::promise<void> waiting;
    struct Busy {
      std::promise<void>* waiting;
      bool told = false;
    } busy{&waiting};
    // SQLite keeps one busy handler per connection, so this replaces the time-out set on that
    // connection above.
    sqlite3_busy_handler(
        a.raw(),
        [](void* p, int tries) -> int {
          auto* b = static_cast<Busy*>(p);
          // The handler is called again for each retry, and setting a promise twice throws.
          if (!b->told) {
            b->told = true;
            b->waiting->set_value();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // Returning 0 gives up, which bounds the wait to roughly five seconds of sleeping.
          return tries < 1000 ? 1 : 0;
        },
        &busy);
    // A separate thread is needed because the lock is released only further down in this one.
    // Meanwhile that thread uses one connection and this thread the other.
    auto result = std::async(std::launch::async, [&]() -> Status {
      auto tx = Transaction::Begin(a, mode);
      if (!tx) {
        return Fail(tx.error());
      }
      auto read = a.Prepare("SELECT count(*) FROM t");
      if (!read) {
        return Fail(read.error());
      }
      if (auto r = read->Step(); !r) {
        return Fail(r.error());
      }
      // Reset ends the SELECT, but the open transaction keeps its read snapshot. In deferred mode
      // the INSERT then has to upgrade from it.
      read->Reset();
      if (auto st = a.Exec("INSERT INTO t VALUES ('a')"); !st) {
        return st;
      }
      return tx->Commit();
    });
    if (mode == TxMode::kDeferred) {
      // It fails while the other still holds its lock, without waiting.
      ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    } else {
      // The holder commits only after the handler has reported a wait, which proves that the
      // immediate transaction really met the lock.
      ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    ASSERT_TRUE(holder->Commit());
    Status st = result.get();
    EXPECT_EQ(busy.told, mode == TxMode::kImmediate);
    if (mode == TxMode::kDeferred) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsBusy(st.error())) << st.error().message();
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
  }
}

TEST_F(SqliteTest, EndedContextStopsARunningStatementAndRollbackStillRuns) {
  Database db = OpenFile();
  ASSERT_TRUE(db.Exec("CREATE TABLE t (k INTEGER)"));
  // The context ends after 200 ms. The recursive query below never ends by itself, as it counts
  // upwards and no row satisfies x < 0.
  auto [ctx, cancel] = Ctx::WithTimeout(Ctx::Background(), std::chrono::milliseconds(200));
  Database::CtxScope scope(db, ctx);
  auto tx = Transaction::Begin(db, TxMode::kImmediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1)"));
  // Runs for far longer than the time-out unless interrupted.
  auto st = db.Exec(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().message();
  // Rollback has to work although the connection's context has ended; otherwise the transaction
  // would stay open.
  EXPECT_TRUE(tx->Rollback());
  cancel();
  // The connection is given a context that has not ended, so the following SELECT can run. Its
  // count of 0 confirms that the insert was undone.
  Ctx background;
  Database::CtxScope clear(db, background);
  auto sel = db.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Int64(0), 0);
}

TEST(SqliteNames, MemoryPathsAndBusyErrors) {
  struct Case {
    const char* path;
    bool memory;
  };
  // Case and surrounding spaces are ignored. The word "memory" in a file name is not enough:
  // "memory.db" is an ordinary file.
  for (const Case& c : std::initializer_list<Case>{
           {":memory:", true},
           {"  :MEMORY: ", true},
           {"file::memory:?cache=shared", true},
           {"FILE::Memory:", true},
           {"file:x.db?Mode=Memory", true},
           {"/tmp/x.db", false},
           {"memory.db", false},
       }) {
    EXPECT_EQ(IsMemoryDBPath(c.path), c.memory) << c.path;
  }
  // These errors hold only text, so IsBusy has to recognise the wording as well, also behind a
  // wrapping prefix.
  EXPECT_TRUE(IsBusy(Error("database is locked")));
  EXPECT_TRUE(IsBusy(Error("wrapped: SQLITE_BUSY")));
  EXPECT_FALSE(IsBusy(Error("no such table: x")));
}

TEST_F(SqliteTest, MemoryNamesInAnyCaseNeverBecomeFiles) {
  fs::path cwd = fs::current_path();
  // A relative name mistaken for a file would be created in the working directory. Moving into the
  // empty test folder makes such a file visible, and the old directory is restored before TearDown
  // deletes this one.
  fs::current_path(dir_);
  for (const char* name : {":memory:", " :MEMORY: ", "FILE::Memory:?cache=private", "File:shop?MODE=MEMORY",
                           "shop.db?mode=memory&_txlock=immediate"}) {
    SCOPED_TRACE(name);
    auto db = Database::Open(name);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (k)"));
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_)) << fs::directory_iterator(dir_)->path();
}

TEST(SqliteNames, MemoryDatabaseOpensAndPlainNamesKeepQuestionMarks) {
  auto mem = Database::Open("file::memory:");
  ASSERT_TRUE(mem);
  ASSERT_TRUE(mem->Exec("CREATE TABLE t (k)"));
  fs::path dir = fs::temp_directory_path() / ("sqlite_names_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // In a plain path the question mark belongs to the file name. Cutting it off as the start of
  // options would create "odd" instead.
  fs::path odd = dir / "odd?name.db";
  {
    // The inner block closes the database before its folder is checked and removed.
    auto db = Database::Open(odd.string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (k)"));
  }
  EXPECT_TRUE(fs::exists(odd));
  fs::remove_all(dir);
}


TEST_F(SqliteTest, RealValuesRoundTripExactly) {
  Database db = OpenFile();
  ASSERT_TRUE(db.Exec("CREATE TABLE r (v REAL)"));
  auto ins = db.Prepare("INSERT INTO r (v) VALUES (?)");
  ASSERT_TRUE(ins);
  // The sum is 0.30000000000000004. Passing it through text of 15 digits would give 0.3, and the
  // exact comparison below would fail.
  const double value = 0.1 + 0.2;  // needs all 17 digits
  ASSERT_TRUE(ins->BindAll(value));
  ASSERT_TRUE(ins->Exec());
  auto sel = db.Prepare("SELECT v FROM r");
  ASSERT_TRUE(sel);
  auto row = sel->Step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->Double(0), value);
}
}  // namespace
}  // namespace spindrake::base::sqlite
