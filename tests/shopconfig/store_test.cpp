/*
 * Exercises the shop config store below its data: choosing and opening the database, running a
 * migration once, closing, and collecting import errors. The fixture tests work on a real store,
 * in a file or in memory. The plain tests call the helpers directly, and those for the busy retry
 * use a fake clock, so five seconds of waiting take no real time. Migration results are read back
 * through a separate connection, which sees committed data only.
 */
#include "shopconfig/store.h"

#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;

// Hands out a folder path that does not exist yet. Opening a store on a file below it has to
// create the missing folders itself, which the "nested" path relies on.
class ShopStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shopconfig_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> Open(const std::string& path, const std::string& legacy = "") {
    auto s = NewStore(path, legacy);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The file is a parameter because tests here pick their own paths. It has to name a real file,
  // since a second connection can't look into a private memory database.
  static std::string Query(const std::string& dbFile, const std::string& sql) {
    auto db = base::sqlite::Database::Open(dbFile);
    EXPECT_TRUE(db);
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }

  fs::path dir_;
};

// The body is offered four times, twice in each of two opens, and must run once. One offer has
// blanks around the key, so trimming has to happen before the lookup as well as before storing.
TEST_F(ShopStoreTest, FileDatabaseOpenedTwiceRunsEachMigrationOnce) {
  const std::string path = (dir_ / "nested" / "shop_config.db").string();
  int runs = 0;
  auto body = [&](base::sqlite::Transaction& tx) -> Status {
    ++runs;
    // The table creation can be repeated but the insert can't: a second run would leave two rows
    // in demo.
    return tx.db().Exec("CREATE TABLE IF NOT EXISTS demo (k TEXT); INSERT INTO demo VALUES ('row');");
  };
  for (int open = 0; open < 2; ++open) {
    auto store = Open(path);
    ASSERT_TRUE(store);
    // Without a legacy folder given, the folder of the database serves as one.
    EXPECT_EQ(store->legacyDesktopDir(), (dir_ / "nested").string());
    EXPECT_EQ(store->customPostsDir(), (dir_ / "nested" / "post_processors").string());
    Status st = store->RunMigrationOnce("  import_demo_v1 ", body);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(store->RunMigrationOnce("import_demo_v1", body));
    ASSERT_TRUE(store->Close());
  }
  EXPECT_EQ(runs, 1);
  const std::string db = path;
  // WAL mode is recorded in the database file itself, so a new connection reports what the store
  // has set.
  EXPECT_EQ(Query(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query(db, "SELECT count(*) FROM demo"), "1");
  // The pattern would also catch a key stored with its blanks. Count and key together show one row
  // under the trimmed name.
  EXPECT_EQ(Query(db, "SELECT count(*) || key FROM schema_migrations WHERE key LIKE '%demo%'"), "1import_demo_v1");
  std::string applied = Query(db, "SELECT applied_at FROM schema_migrations WHERE key = 'import_demo_v1'");
  EXPECT_TRUE(applied.ends_with("Z")) << applied;
  EXPECT_EQ(applied.find("0Z"), std::string::npos) << applied;
}

// Memory databases are recognised in several spellings and regardless of case. They have no
// folder, so the folders derived from the path are empty.
TEST_F(ShopStoreTest, MemoryDatabasesTouchNoFiles) {
  for (const char* name : {":memory:", "File::Memory:?cache=private", "file:shop?mode=memory"}) {
    SCOPED_TRACE(name);
    auto store = Open(name);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->isMemory());
    EXPECT_EQ(store->legacyDesktopDir(), "");
    EXPECT_EQ(store->customPostsDir(), "");
    int runs = 0;
    ASSERT_TRUE(store->RunMigrationOnce("k", [&](base::sqlite::Transaction&) -> Status {
      ++runs;
      return {};
    }));
    // The key is already marked as done, so the missing body is not called.
    ASSERT_TRUE(store->RunMigrationOnce("k", nullptr));
    EXPECT_EQ(runs, 1);
  }
  // These are the names that would turn up in the working folder if the URI were opened as a plain
  // file path.
  EXPECT_FALSE(fs::exists("file:shop"));
  EXPECT_FALSE(fs::exists("shop"));
  // An explicit legacy folder is trimmed and holds even when the database itself has no folder.
  auto withLegacy = Open(":memory:", "  /legacy/dir ");
  ASSERT_TRUE(withLegacy);
  EXPECT_EQ(withLegacy->legacyDesktopDir(), "/legacy/dir");
}

// The body changes the schema before it fails, so the test covers the rollback and not just a
// missing marker. The error must come back unchanged in class and text, and the key must stay free
// for another attempt.
TEST_F(ShopStoreTest, FailedMigrationLeavesNoTraceAndRunsAgain) {
  const std::string path = (dir_ / "shop_config.db").string();
  auto store = Open(path);
  ASSERT_TRUE(store);
  Status st = store->RunMigrationOnce("seed_v1", [](base::sqlite::Transaction& tx) -> Status {
    if (auto e = tx.db().Exec("CREATE TABLE half (k TEXT)"); !e) {
      return e;
    }
    return base::Fail(Error(ErrValidation, "seed broken"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrValidation));
  EXPECT_EQ(st.error().message(), "seed broken");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM schema_migrations WHERE key = 'seed_v1'"), "0");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master WHERE name = 'half'"), "0");
  bool ran = false;
  ASSERT_TRUE(store->RunMigrationOnce("seed_v1", [&](base::sqlite::Transaction&) -> Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);

  // The key is checked before the body is needed, so passing no body does no harm here.
  auto blank = store->RunMigrationOnce("  ", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "migration key must not be empty");
}

TEST_F(ShopStoreTest, ClosedStoreAnswersAnError) {
  auto store = Open(":memory:");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(store->Close());
  auto st = store->RunMigrationOnce("k", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shopconfig store is not initialized");
}

TEST_F(ShopStoreTest, BlankPathUsesEnvironmentThenUserConfigDir) {
  setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  // Set variables from the calling shell would otherwise decide the first case. The environment
  // belongs to the whole process, which is why both variables are removed again at the end.
  unsetenv("VEXO_SHOP_CONFIG_DB");
  {
    auto store = Open("  ");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->dbPath(), (dir_ / "cfg" / "vexo-macos" / "shop_config.db").string());
  }
  EXPECT_TRUE(fs::exists(dir_ / "cfg" / "vexo-macos" / "shop_config.db"));
  // XDG_CONFIG_HOME is still set at this point, so the second case shows that the database
  // variable wins over it.
  setenv("VEXO_SHOP_CONFIG_DB", (dir_ / "env" / "shop.db").c_str(), 1);
  {
    auto store = Open("");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->dbPath(), (dir_ / "env" / "shop.db").string());
  }
  unsetenv("VEXO_SHOP_CONFIG_DB");
  unsetenv("XDG_CONFIG_HOME");
}

// A fake clock that only moves when the retry sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<int> sleeps;
  // Both callbacks hold a pointer to this object, so it must outlive the retry and stay where it
  // is.
  BusyClock Clock() {
    return BusyClock{[this] { return t; },
                     [this](std::chrono::milliseconds d) {
                       sleeps.push_back(static_cast<int>(d.count()));
                       t += d;
                     }};
  }
  int Total() const {
    int sum = 0;
    for (int s : sleeps) {
      sum += s;
    }
    return sum;
  }
};

// The wait starts at 2 ms, doubles, and stays at 64 ms once it gets there. Eight failures give 2,
// 4, 8, 16, 32, 64, 64, 64 and a ninth call that succeeds.
TEST(RetryOnBusy, DelaysDoubleToSixtyFourUntilTheDeadline) {
  struct Case {
    int busyFailures;
    std::vector<int> sleeps;
  };
  for (const Case& c : {Case{0, {}}, Case{5, {2, 4, 8, 16, 32}}, Case{6, {2, 4, 8, 16, 32, 64}},
                        Case{8, {2, 4, 8, 16, 32, 64, 64, 64}}}) {
    FakeClock clock;
    int calls = 0;
    Status st = retryOnBusy(
        kBusyRetry,
        [&]() -> Status {
          // The counter goes up before the comparison, so exactly the first busyFailures calls
          // fail.
          return ++calls <= c.busyFailures ? Status(base::Fail("database is locked (5) (SQLITE_BUSY)")) : Status();
        },
        clock.Clock());
    EXPECT_TRUE(st);
    EXPECT_EQ(calls, c.busyFailures + 1);
    EXPECT_EQ(clock.sleeps, c.sleeps);
  }
  FakeClock five;
  ASSERT_TRUE(retryOnBusy(kBusyRetry,
                          [n = 0]() mutable -> Status {
                            return ++n <= 5 ? Status(base::Fail("database is locked")) : Status();
                          },
                          five.Clock()));
  // 2 + 4 + 8 + 16 + 32 = 62 ms. The message has no SQLite code in it this time, so the wording
  // alone must be enough to count as busy.
  EXPECT_EQ(five.Total(), 62);
}

TEST(RetryOnBusy, GivesUpAfterTheTimeoutAndNeverRetriesOtherErrors) {
  FakeClock clock;
  int calls = 0;
  Status st = retryOnBusy(
      kBusyRetry, [&]() -> Status { return ++calls, base::Fail("SQLITE_BUSY: database is locked"); }, clock.Clock());
  ASSERT_FALSE(st);
  EXPECT_TRUE(isSQLiteBusyErr(st.error()));
  // The first five waits make 62 ms and later ones add 64 each. After 77 of those the total is
  // 4990, still within 5000, so one more brings it to 5054 and the retry ends with the busy error.
  EXPECT_GT(clock.Total(), 5000);
  EXPECT_LE(clock.Total(), 5000 + 64);

  FakeClock other;
  calls = 0;
  st = retryOnBusy(kBusyRetry, [&]() -> Status { return ++calls, base::Fail("no such table: x"); }, other.Clock());
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(other.sleeps.empty());
}

// Each parameter is added only when the path does not set it already, so a caller's own value
// stands. The joining sign is "?" for the first parameter and "&" after that.
TEST(StoreHelpers, ConnectionParametersAndNames) {
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c : {
           Case{"/a/shop.db", "/a/shop.db?_txlock=immediate&_busy_timeout=5000"},
           Case{"file:/a/shop.db?mode=rwc", "file:/a/shop.db?mode=rwc&_txlock=immediate&_busy_timeout=5000"},
           Case{"/a/shop.db?_txlock=deferred", "/a/shop.db?_txlock=deferred&_busy_timeout=5000"},
           Case{"x?_busy_timeout=10", "x?_busy_timeout=10&_txlock=immediate"},
       }) {
    EXPECT_EQ(withSQLiteParams(c.path), c.want) << c.path;
  }
  EXPECT_TRUE(isMemoryDBPath(" :Memory: "));
  EXPECT_TRUE(isMemoryDBPath("/tmp/x.db?MODE=MEMORY"));
  // The word memory in a file name is not enough; it takes the special name or the mode parameter.
  EXPECT_FALSE(isMemoryDBPath("/tmp/memory.db"));
  EXPECT_TRUE(isSQLiteBusyErr(Error("Database Is Locked")));
  // This is SQLite's text for SQLITE_LOCKED, a different condition from SQLITE_BUSY, and it must
  // not be retried.
  EXPECT_FALSE(isSQLiteBusyErr(Error("database table is locked")));
  EXPECT_FALSE(isSQLiteBusyErr(Error("disk I/O error")));
}

TEST(StoreHelpers, ErrorClassesAndSentinelMessages) {
  // The wrapped error comes after the other format arguments: {0} is the quoted id and {1} the
  // cause. With no other arguments the cause is {0}.
  Error wrapped = base::Wrapf(Error(ErrNotFound), "{1}: bender die {0} not found", base::Quote("d1"));
  EXPECT_EQ(wrapped.message(), "bender die not found: bender die \"d1\" not found");
  EXPECT_TRUE(base::Is(wrapped, ErrNotFound));
  Error msg = sentinelMessageError(ErrNotFound, "No matching cut preset found");
  EXPECT_EQ(msg.message(), "No matching cut preset found");
  EXPECT_TRUE(base::Is(msg, ErrNotFound));
  EXPECT_FALSE(base::Is(msg, ErrValidation));
  // The error shows its own text alone and lists no cause, yet still matches its class.
  EXPECT_TRUE(msg.Unwrap().empty());
}

// An empty error is ignored, so callers can pass on a result without checking it. Real ones are
// kept in order: LastImportError joins them line by line and still matches the classes inside,
// while ImportErrors returns them separately.
TEST_F(ShopStoreTest, ImportErrorsAreJoinedInOrder) {
  auto store = Open(":memory:");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->LastImportError());
  store->recordImportError(Error());
  EXPECT_FALSE(store->LastImportError());
  store->recordImportError(Error(ErrValidation, "first bad file"));
  ASSERT_TRUE(store->LastImportError());
  EXPECT_EQ(store->LastImportError()->message(), "first bad file");
  store->recordImportError(base::Wrapf(Error(ErrNotFound), "second: {}"));
  auto joined = store->LastImportError();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->message(), "first bad file\nsecond: bender die not found");
  EXPECT_TRUE(base::Is(*joined, ErrValidation));
  auto all = store->ImportErrors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(base::Is(all[1], ErrNotFound));
}

}  // namespace
}  // namespace spindrake::shopconfig
