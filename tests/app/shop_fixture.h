#pragma once

// The application services over a real shop configuration database in a temporary folder,
// with the reports it makes, for the shop-configuration service tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/services.h"
#include "base/sqlite.h"
#include "shopconfig/store.h"

namespace spindrake::app::testing {

// What the services report, as (tag, text) pairs.
class ReportLog {
 public:
  ErrorFunc Sink() {
    return [this](std::string_view tag, const base::Error& err) {
      std::lock_guard lock(mu_);
      got_.emplace_back(std::string(tag), err.message());
    };
  }
  std::vector<std::string> Tags() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [t, _] : got_) {
      out.push_back(t);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class ShopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("shop_services_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = shopconfig::NewStore(DBPath(), (dir_ / "legacy").string());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::shared_ptr<shopconfig::Store>(std::move(*store));
    services_ = Services::NewServices({.client = Client(), .shopConfig = store_, .onError = reports_.Sink()});
  }
  void TearDown() override {
    services_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The shared engine client the services are built with (none by default).
  virtual std::shared_ptr<vexoapi::VexoClient> Client() { return nullptr; }

  std::string DBPath() const { return (dir_ / "shop_config.db").string(); }

  // Changes the database behind the store's back, for states its own
  // operations refuse to make (no machine at all, a blank name).
  void RawSQL(const std::string& sql) {
    auto db = base::sqlite::Database::Open(DBPath());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db->SetBusyTimeout(5000);
    auto st = db->Exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  std::filesystem::path dir_;
  ReportLog reports_;
  std::shared_ptr<shopconfig::Store> store_;
  std::shared_ptr<Services> services_;
};

}  // namespace spindrake::app::testing
