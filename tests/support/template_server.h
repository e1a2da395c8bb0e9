/*
 * Gives each test a Server of its own, built with a null engine client and an empty examples
 * folder name. SetUp makes the folder and then the Server; TearDown closes the Server before it
 * deletes the folder.
 */
#pragma once

// A Server with no engine and its own temporary data folders, for tests that
// render templates and view models.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/server.h"

namespace spindrake::testsupport {

class TemplateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("template_server_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name has no random part, only process id and test name, so a folder left by an earlier
    // run could be met again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = server::Server::NewServer(nullptr, "", false,
                                       server::ServerOptions{.shopRateDataDir = (dir_ / "rates").string(),
                                                             .metaDataDir = (dir_ / "meta.db").string()});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, and then server_ is still
    // null.
    if (server_) {
      (void)server_->Close();
    }
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace spindrake::testsupport
