#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine_standin/grpc_gate.h"
#include "engine_standin/grpc_services.h"
#include "engine_standin/standin.h"
#include "google/rpc/status.pb.h"
#include "spindrake/v1/common.pb.h"
#include "spindrake/v1/engine.grpc.pb.h"
#include "spindrake/v1/session.grpc.pb.h"

namespace spindrake::standin {
namespace {

namespace pb = spindrake::v1;
constexpr const char* kGrpcToken = "grpc-standin-token";

// The stand-in's gRPC side, spoken with plain generated stubs.
class GRPCStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kGrpcToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(engine_->port()), grpc::InsecureChannelCredentials());
    session_ = pb::SessionService::NewStub(channel_);
    info_ = pb::EngineService::NewStub(channel_);
  }

  // A ClientContext serves a single call, so each call gets a new one. Its 5 s deadline runs from
  // here, so it should be made right at the call. An empty token sends no authorization metadata.
  std::unique_ptr<grpc::ClientContext> Ctx(const std::string& token = kGrpcToken) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (!token.empty()) {
      c->AddMetadata("authorization", "Bearer " + token);
    }
    return c;
  }

  grpc::Status Detail(const std::string& id, pb::GetSessionDetailResponse* out, const std::string& token = kGrpcToken) {
    pb::GetSessionDetailRequest req;
    req.set_session_id(id);
    return session_->GetSessionDetail(Ctx(token).get(), req, out);
  }

  // Error details travel as a serialized google.rpc.Status holding a list of packed messages. This
  // returns the first that unpacks as EngineErrorDetail and passes over other types. A status
  // without details parses as an empty message and gives nullopt, as does one that cannot be
  // parsed.
  static std::optional<pb::EngineErrorDetail> DetailOf(const grpc::Status& st) {
    google::rpc::Status packed;
    if (!packed.ParseFromString(st.error_details())) {
      return std::nullopt;
    }
    for (const auto& any : packed.details()) {
      pb::EngineErrorDetail d;
      if (any.UnpackTo(&d)) {
        return d;
      }
    }
    return std::nullopt;
  }

  // Posts to the control path over HTTP. To reach a gRPC method, the "path" in the body is its
  // full name, such as /spindrake.v1.SessionService/GetSessionDetail.
  httplib::Result Control(const std::string& path, const base::Json& body) {
    httplib::Client cli("127.0.0.1", engine_->port());
    return cli.Post(path.c_str(), {{"Authorization", std::string("Bearer ") + kGrpcToken}}, body.dump(),
                    "application/json");
  }

  // Declared first and so destroyed last: stubs and channel are gone before the engine stops.
  std::unique_ptr<EngineStandin> engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::SessionService::Stub> session_;
  std::unique_ptr<pb::EngineService::Stub> info_;
};

TEST_F(GRPCStandinTest, SessionsAndTheirNotCachedAnswer) {
  pb::GetSessionDetailResponse detail;
  ASSERT_TRUE(Detail("fx-rect-tube", &detail).ok());
  auto j = base::ParseJSON(detail.detail_json());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["process_id"], "fx-rect-tube");
  EXPECT_FALSE((*j)["solids"][0].contains("cut_preview"));  // include_preview unset
  EXPECT_EQ(Detail("fx-rect-tube", &detail, "wrong").error_code(), grpc::StatusCode::UNAUTHENTICATED);

  pb::GetSessionSnapshotRequest sreq;
  sreq.set_session_id("fx-rect-tube");
  pb::GetSessionSnapshotResponse snap;
  ASSERT_TRUE(session_->GetSessionSnapshot(Ctx().get(), sreq, &snap).ok());
  EXPECT_EQ(base::ParseJSON(snap.snapshot_json())->at("session_id"), "fx-rect-tube");

  pb::EvictSessionRequest ereq;
  ereq.set_session_id("fx-rect-tube");
  pb::EvictSessionResponse evicted;
  ASSERT_TRUE(session_->EvictSession(Ctx().get(), ereq, &evicted).ok());
  EXPECT_TRUE(evicted.evicted());

  grpc::Status gone = Detail("fx-rect-tube", &detail);
  // The gRPC counterpart of HTTP 410. The code alone is too broad, since a blocked collision uses
  // it too, so the detail's own code has to name the cause.
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto d = DetailOf(gone);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code(), pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED);
  EXPECT_EQ(d->session_id(), "fx-rect-tube");
  // The HTTP side sees the same eviction.
  httplib::Client cli("127.0.0.1", engine_->port());
  EXPECT_EQ(cli.Get("/v1/process/fx-rect-tube", {{"Authorization", std::string("Bearer ") + kGrpcToken}})->status, 410);

  pb::HydrateSessionRequest hreq;
  // The snapshot was fetched before the eviction; it alone brings the session back under its old
  // id.
  hreq.set_snapshot_json(snap.snapshot_json());
  pb::HydrateSessionResponse hydrated;
  ASSERT_TRUE(session_->HydrateSession(Ctx().get(), hreq, &hydrated).ok());
  EXPECT_EQ(hydrated.session_id(), "fx-rect-tube");
  EXPECT_TRUE(Detail("fx-rect-tube", &detail).ok());
  EXPECT_EQ(engine_->controls().CallCount(kGRPCMethod, "/spindrake.v1.SessionService/HydrateSession"), 1);

  grpc::Status unknown = Detail("nope", &detail);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(DetailOf(unknown));
  EXPECT_EQ(DetailOf(unknown)->code(), pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND);
}

TEST_F(GRPCStandinTest, FaultsFromTheControlPath) {
  // Code 9 is FAILED_PRECONDITION. The engine_detail object is the JSON form of EngineErrorDetail,
  // with camel-case field names; its two partId entries become the two collisions counted below.
  ASSERT_EQ(Control("/__standin/fail", {{"method", "POST"},
                                        {"path", "/spindrake.v1.SessionService/GetSessionDetail"},
                                        {"grpc_code", 9},
                                        {"grpc_message", "blocked"},
                                        {"engine_detail",
                                         {{"code", "ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED"},
                                          {"keepOutCollisions", {{{"partId", "roller-1"}}, {{"partId", "roller-2"}}}}}}})
                ->status,
            200);
  pb::GetSessionDetailResponse detail;
  grpc::Status st = Detail("fx-rect-tube", &detail);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "blocked");
  auto d = DetailOf(st);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->keep_out_collisions_size(), 2);
  EXPECT_TRUE(Detail("fx-rect-tube", &detail).ok());  // only the next call

  // A grpc_reply makes the call succeed with the given fields only: engine is "other", and
  // info_json, which is not named, stays empty. The next call gets the real reply.
  ASSERT_EQ(Control("/__standin/fail", {{"path", "/spindrake.v1.EngineService/GetEngineInfo"},
                                        {"grpc_reply", {{"engine", "other"}, {"version", "9"}}}})
                ->status,
            200);
  pb::GetEngineInfoResponse info;
  ASSERT_TRUE(info_->GetEngineInfo(Ctx().get(), pb::GetEngineInfoRequest(), &info).ok());
  EXPECT_EQ(info.engine(), "other");
  EXPECT_TRUE(info.info_json().empty());
  ASSERT_TRUE(info_->GetEngineInfo(Ctx().get(), pb::GetEngineInfoRequest(), &info).ok());
  EXPECT_EQ(info.engine(), kStandinEngineName);
  EXPECT_EQ(base::ParseJSON(info.info_json())->at("commit"), kStandinCommit);

  ASSERT_EQ(Control("/__standin/delay", {{"path", "/spindrake.v1.EngineService/GetEngineInfo"}, {"delay_ms", 300}})
                ->status,
            200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(info_->GetEngineInfo(Ctx().get(), pb::GetEngineInfoRequest(), &info).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // The record holds the protobuf request as JSON, hence "sessionId" for session_id. Read in
  // process, the authorization value is complete, whereas the HTTP read-back masks it.
  auto rec = engine_->controls().LastRequest(kGRPCMethod, "/spindrake.v1.SessionService/GetSessionDetail");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::ParseJSON(rec->body)->at("sessionId"), "fx-rect-tube");
  EXPECT_EQ(rec->Header("authorization"), std::string("Bearer ") + kGrpcToken);
}

TEST_F(GRPCStandinTest, BothProtocolsAtOnceOnOnePort) {
  // Worker threads only count failures, and the main thread judges the total after joining them.
  // Four threads of each kind make 20 calls apiece, so 80 HTTP and 80 gRPC calls compete for the
  // port.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      httplib::Client cli("127.0.0.1", engine_->port());
      for (int n = 0; n < 20; ++n) {
        auto r = cli.Get("/health");
        if (!r || r->status != 200) {
          ++failures;
        }
      }
    });
    // These threads share one stub, which gRPC allows; the context and the reply belong to each
    // call.
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        pb::GetSessionDetailResponse detail;
        if (!Detail("fx-flat-part", &detail).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace spindrake::standin
