/*
 * Gives store tests an on-disk database whose files can also be checked from outside the store.
 * SetUp prepares an empty directory, Open() creates or reopens the store in it, and Raw() reads
 * the same file over a separate connection.
 */
#pragma once
// A temporary directory per test, with the local zone pinned to UTC+3 so
// that local-date rules give known answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/sqlite.h"
#include "sessionmeta/store.h"

namespace spindrake::sessionmeta::testing {

namespace fs = std::filesystem;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts offsets west of Greenwich, so "UTC-3" means three hours ahead of UTC.
    setenv("TZ", "UTC-3", 1);
    tzset();
    dir_ = fs::temp_directory_path() /
           ("sessionmeta_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The store must be closed before its files are deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "meta" / "session_metadata.db").string(); }

  // The reference is valid only until the next Open() or reset of `store_`, as both destroy the
  // store it points to.
  Store& Open() {
    auto s = NewStore(DBPath());
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    return *store_;
  }

  // A second, raw connection to the same file for inspection.
  base::sqlite::Database Raw() {
    auto db = base::sqlite::Database::Open(DBPath());
    EXPECT_TRUE(db) << db.error().message();
    db->SetBusyTimeout(5000);
    return std::move(*db);
  }

  static std::string QueryText(base::sqlite::Database& db, const std::string& sql, const std::string& arg = "") {
    auto st = db.Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!arg.empty()) {
      EXPECT_TRUE(st->BindText(1, arg));
    }
    auto row = st->Step();
    EXPECT_TRUE(row) << row.error().message();
    if (!row || !*row) {
      return "<none>";
    }
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  Ctx ctx_;
};

}  // namespace spindrake::sessionmeta::testing
