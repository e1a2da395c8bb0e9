#pragma once

// A stand-in engine started in-process with a client pointed at it, for the
// operation tests of the engine client.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_standin/standin.h"
#include "test_hydrator.h"
#include "vexoapi/client.h"

namespace spindrake::vexoapi::testing {

class StandinTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "ops-test-token";

  void SetUp() override {
    auto e = standin::EngineStandin::Start({.token = kToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = VexoClient::New(engine_->BaseURL(), kToken);
    hydrator_ = std::make_unique<TestHydrator>(&client_);
    client_.Hydrator = hydrator_->Func();
  }

  // The last request of a route, by its escaped path.
  standin::RecordedRequest Last(const std::string& method, const std::string& path) const {
    auto r = engine_->controls().LastRequest(method, path);
    EXPECT_TRUE(r.has_value()) << method << " " << path << " was not called";
    return r.value_or(standin::RecordedRequest{});
  }

  int Calls(const std::string& method, const std::string& path) const {
    return engine_->controls().CallCount(method, path);
  }

  // The next call of the route answers `status` and `body`.
  void AnswerNext(const std::string& method, const std::string& path, int status, std::string body) {
    standin::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = std::move(body);
    engine_->controls().AddFault(std::move(f));
  }

  std::unique_ptr<standin::EngineStandin> engine_;
  VexoClient client_;
  std::unique_ptr<TestHydrator> hydrator_;
};

// The APIError in an error's chain; fails the test when there is none.
inline const APIError& APIErrorOf(const base::Error& err) {
  static const APIError kNone;
  const APIError* e = base::As<APIError>(err);
  EXPECT_NE(e, nullptr) << "no APIError in: " << err.message();
  return e != nullptr ? *e : kNone;
}

}  // namespace spindrake::vexoapi::testing
