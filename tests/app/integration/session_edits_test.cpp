// The session edits as application operations, against the in-process
// stand-in engine and without any HTTP server: each edit cancels the
// session's pending program (unless it leaves programs alone), stores the
// engine's fresh snapshot and drops the detail kept of the session; a
// refused edit answers the engine's error and stores nothing.

#include "app/session_edits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/engine_clients.h"
#include "app/services.h"
#include "app/session_facts.h"
#include "app/session_workflows.h"
#include "app/shop_suite_services.h"
#include "base/text_space.h"
#include "engine_standin/standin.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/detail_cache.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"
#include "vexoapi/records_tube_scale.h"
#include "../shop_fixture.h"

namespace spindrake::app {
namespace {

using base::Json;

constexpr const char* kEditsToken = "session-edits-token";

// One edit: the session it changes, whether it leaves a pending program
// alone, and the call (empty: it succeeded; else the error's text).
struct EditCase {
  const char* name;
  const char* session;
  bool leavesProgram;
  // The call hides the edits' different result types behind one string, which lets the tests treat
  // every row alike. It uses the same session as the field above; the tests prepare and inspect
  // that one.
  std::function<std::string(SessionEdits&, const Caller&)> run;
  // The settings' answer carries the session's solids, read afresh after
  // the kept detail was dropped.
  std::size_t detailsKeptAfter = 0;
  // Rows mapped onto solids may have changed the pack before a later step
  // failed: the snapshot is stored whatever the outcome.
  bool savesOnFailure = false;
};

// Holds every session the table below uses. KeepDetail empties the cache by these ids, so a row
// with a new session needs its id here too, or an older detail would spoil the counts.
const char* const kSessions[] = {"fx-round-tube", "fx-rect-tube", "fx-bent-tube", "fx-flat-part"};

template <class R>
std::string outcome(const R& r) {
  // Works for results that convert to bool and carry an error; success becomes the empty string
  // the tests compare with.
  return r ? std::string() : r.error().message();
}

// The rows run in this order against one engine within a test, so edits of the same session build
// on each other: the scale row, for example, meets a tube whose pack and settings were already
// changed. The values after a row's call set detailsKeptAfter and savesOnFailure.
const EditCase kEdits[] = {
    {"pack update", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) {
       vexoapi::PackUpdateRequest u;
       u.PartSpacing = 6.0;
       return outcome(e.UpdatePack(c, "fx-round-tube", 0, u));
     }},
    {"pack select", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) { return outcome(e.SelectMatchingPack(c, "fx-round-tube", "solid-1", 0)); }},
    {"pack clear", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) { return outcome(e.ClearPack(c, "fx-round-tube", 0)); }},
    {"pack remnant", "fx-flat-part", false,
     [](SessionEdits& e, const Caller& c) {
       vexoapi::PackUpdateRequest u;
       u.SheetWidth = 1200.0;
       return outcome(e.UpdatePackRemnant(c, "fx-flat-part", u));
     }},
    {"settings", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) {
       // This row ends with 1 because the answer needs the solids. The old detail is dropped, a
       // new one is fetched and kept, and the cache holds one entry again.
       return outcome(e.UpdateSettings(c, "fx-round-tube", vexoapi::SettingsMap{{"kerf_width", Json(1.5)}}));
     },
     1},
    {"machine", "fx-round-tube", true,
     [](SessionEdits& e, const Caller& c) { return outcome(e.SetSessionMachine(c, "fx-round-tube", "")); }},
    {"feature", "fx-rect-tube", false,
     [](SessionEdits& e, const Caller& c) {
       return outcome(e.UpdateFeature(c, "fx-rect-tube", "f-hole-1", {{"enabled", Json(false)}}));
     }},
    {"feature batch", "fx-rect-tube", false,
     [](SessionEdits& e, const Caller& c) {
       return outcome(e.BatchUpdateFeatures(
           c, "fx-rect-tube", {{"feature_ids", Json::array({"f-hole-1"})}, {"corner_loop", Json(true)}}));
     }},
    {"bend", "fx-bent-tube", true,
     [](SessionEdits& e, const Caller& c) {
       return outcome(e.UpdateBend(c, "fx-bent-tube", 0, {{"slot_count", Json(3)}}));
     }},
    {"bend mode", "fx-bent-tube", true,
     [](SessionEdits& e, const Caller& c) {
       vexoapi::BendModeUpdateRequest m;
       m.SolidID = "solid-1";
       m.BendMode = "mandrel_bender";
       return outcome(e.UpdateBendMode(c, "fx-bent-tube", m));
     }},
    {"profile", "fx-bent-tube", false,
     [](SessionEdits& e, const Caller& c) {
       return outcome(e.UpdateProfile(c, "fx-bent-tube", "solid-1", "Rectangular"));
     }},
    {"scale", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) {
       // This reply has ok() and Err instead of the usual result form, so outcome cannot be used.
       auto reply = e.ScalePart(c, "fx-round-tube", "solid-1", false, 1.5);
       return reply.ok() ? std::string() : reply.Err->message();
     }},
    {"tube wrap", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) {
       vexoapi::NullableMap<Json> wrap =
           std::map<std::string, Json>{{"solid_id", "solid-1"}, {"mode", "wrap"}, {"scale_mode", "stretch_to_circumference"}};
       return outcome(e.WrapToTube(c, "fx-round-tube", wrap));
     }},
    {"overlay cleared", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) { return outcome(e.ClearTubeOverlay(c, "fx-round-tube", "")); }},
    {"BOM apply", "fx-round-tube", false,
     [](SessionEdits& e, const Caller& c) {
       // One row maps two pieces onto solid-1. The row's closing values, 0 and true, say that no
       // detail is kept after success and that the snapshot is stored even after a failure.
       BOMCSVApplyRow row;
       row.Action = "map";
       row.SolidID = "solid-1";
       row.Quantity = 2;
       return outcome(e.ApplyBOMCSV(c, "fx-round-tube", {row}, true));
     },
     0, true},
};

class SessionEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel test programs apart. The directory is cleared first,
    // since a process id can come round again after a run that was cut short.
    dir_ = std::filesystem::temp_directory_path() /
           ("session_edits_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto e = standin::EngineStandin::Start({.token = kEditsToken});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New(engine_->BaseURL(), kEditsToken));
    // The shop store is made once and held by the fixture, so it survives when Open replaces the
    // services.
    auto store = shopconfig::NewStore((dir_ / "shop.db").string(), (dir_ / "legacy").string());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    shop_ = std::shared_ptr<shopconfig::Store>(std::move(*store));
    Open(client_);
  }
  // Takes things down in the reverse order of their building: edits_ was given the workflows and
  // the services, the services use the shop store and the client, and the client speaks to the
  // engine. The directory goes last, when its databases are no longer in use.
  void TearDown() override {
    edits_.reset();
    sessions_.reset();
    if (services_) {
      (void)services_->Close();
    }
    services_.reset();
    shop_.reset();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds the services and what stands on them for the given client, which may be null. A second
  // call first discards the earlier set, users before what they use, and closes the services
  // before the same database file is opened again.
  void Open(std::shared_ptr<vexoapi::VexoClient> client) {
    edits_.reset();
    sessions_.reset();
    if (services_) {
      (void)services_->Close();
    }
    services_ = Services::NewServices({.client = std::move(client),
                                       .metaDataDir = (dir_ / "session_metadata.db").string(),
                                       .shopConfig = shop_,
                                       .onError = reports_.Sink()});
    // Both the workflows and the edits must work on this one services object, so that a run begun
    // through sessions_ is the run an edit cancels.
    sessions_ = std::make_unique<SessionWorkflows>(services_);
    edits_ = std::make_unique<SessionEdits>(
        SessionEdits::Deps{.engine = services_->stores.engine(), .services = *services_, .sessions = *sessions_});
  }

  // The snapshot the session's row holds; empty when it holds none.
  std::string Stored(const std::string& id) {
    // Reads the local store and not the engine, so it neither uses up a waiting fault nor depends
    // on a client.
    auto meta = services_->stores.MetaStoreForTest();
    EXPECT_TRUE(meta.has_value());
    if (!meta) {
      return {};
    }
    auto snap = (*meta)->GetSessionSnapshot(base::Ctx::Background(), id);
    return snap ? snap->SnapshotJSON : std::string();
  }

  std::string EngineSnapshot(const std::string& id) {
    // Asks the engine directly, past the services, which gives an independent value to hold
    // against the stored row. The surrounding white space is trimmed before the comparison.
    auto snap = client_->GetSessionSnapshot(base::Ctx::Background(), id);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return base::TrimmedCopy(snap.value_or(""));
  }

  // A program run pending for the session; its context ends when the run
  // is cancelled.
  base::Ctx PendingProgram(const std::string& id) {
    auto [ctx, cancel] = sessions_->facts().BeginGeneration(base::Ctx::Background(), id);
    // The cancel function is put aside and not called by the tests. A run ends through an edit or
    // through CancelPendingProgram, so an ended context shows what the edit did.
    cancels_.push_back(std::move(cancel));
    return ctx;
  }

  // Asks the engine for the session's detail, so that the client keeps it
  // (and nothing else).
  void KeepDetail(const std::string& id) {
    // Details left by earlier rows are forgotten first. After the request the cache then holds
    // exactly one entry, and its size alone tells whether an edit dropped it.
    for (const char* s : kSessions) {
      client_->detailCache->Forget(s);
    }
    auto detail = client_->GetProcessDetail(base::Ctx::Background(), id);
    ASSERT_TRUE(detail.has_value()) << detail.error().message();
    ASSERT_EQ(client_->detailCache->size(), 1u);
  }

  std::filesystem::path dir_;
  testing::ReportLog reports_;
  std::unique_ptr<standin::EngineStandin> engine_;
  std::shared_ptr<vexoapi::VexoClient> client_;
  std::shared_ptr<shopconfig::Store> shop_;
  std::shared_ptr<Services> services_;
  std::unique_ptr<SessionWorkflows> sessions_;
  std::unique_ptr<SessionEdits> edits_;
  std::vector<base::CancelFunc> cancels_;
};

TEST_F(SessionEditsTest, EachEditCancelsTheRunStoresTheSnapshotAndDropsTheKeptDetail) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    // The detail and the pending run have to exist before the edit; without them there would be
    // nothing to drop or to cancel.
    KeepDetail(c.session);
    base::Ctx run = PendingProgram(c.session);
    // The caller's identity reaches the engine.
    const Caller caller{base::Ctx(), {"user-token", "guest-7", "127.0.0.1"}};
    ASSERT_EQ(c.run(*edits_, caller), "");
    // The context has an error once it is cancelled. A pack update must give one, while the
    // machine row, with leavesProgram set, must not.
    EXPECT_EQ(run.Err().has_value(), !c.leavesProgram) << "the pending program";
    // The engine is asked after the edit, so an old snapshot in the store would differ from its
    // answer.
    EXPECT_EQ(Stored(c.session), EngineSnapshot(c.session)) << "the stored snapshot";
    EXPECT_EQ(client_->detailCache->size(), c.detailsKeptAfter) << "the kept detail";
    // Ends the runs that an edit left alone, so that the next row starts with no pending program.
    sessions_->CancelPendingProgram(c.session);
  }
  // Only the settings row writes to this path, so its last request is that edit's, and the guest
  // id in it came from the caller above.
  auto sent = engine_->controls().LastRequest("PUT", "/v1/process/fx-round-tube/settings");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Header("X-Guest-Session-ID"), "guest-7");
}

TEST_F(SessionEditsTest, AnEditTheEngineRefusesAnswersItsErrorAndStoresNothing) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    KeepDetail(c.session);
    base::Ctx run = PendingProgram(c.session);
    // Taken before the edit, because a refused edit must leave the row as it was, even when that
    // is no snapshot at all.
    const std::string before = Stored(c.session);
    // The edit's own engine call is the next one made.
    standin::Fault fault;
    // The fault names no method or path and so meets whichever request comes next. It is added
    // after KeepDetail, which speaks to the engine itself and would otherwise take it.
    fault.status = 500;
    fault.body = R"({"error":"engine refused the edit"})";
    engine_->controls().AddFault(fault);
    const std::string err = c.run(*edits_, Caller{base::Ctx()});
    EXPECT_NE(err.find("engine refused the edit"), std::string::npos) << err;
    // The user was changing what the run was made for all the same.
    EXPECT_EQ(run.Err().has_value(), !c.leavesProgram) << "the pending program";
    // The BOM row is compared with the engine's present state instead of the earlier row. Reading
    // that state works because the fault was spent on the edit.
    EXPECT_EQ(Stored(c.session), c.savesOnFailure ? EngineSnapshot(c.session) : before) << "the stored snapshot";
    // The engine changed nothing the client was told of, so the detail kept before the edit must
    // still be there, for the settings row too.
    EXPECT_EQ(client_->detailCache->size(), 1u) << "the kept detail still holds";
    sessions_->CancelPendingProgram(c.session);
  }
}

TEST_F(SessionEditsTest, WithoutAnEngineClientEveryEditFailsAndStillCancelsTheRun) {
  // The services are rebuilt without a client, so no detail can be kept and the cache checks of
  // the other tests have no place here.
  Open(nullptr);
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    base::Ctx run = PendingProgram(c.session);
    EXPECT_EQ(c.run(*edits_, Caller{base::Ctx()}), "vexoapi client is not configured");
    // Cancelling does not wait for the engine: the run ends although the edit could not even be
    // sent.
    EXPECT_EQ(run.Err().has_value(), !c.leavesProgram);
    // Without a client there is no snapshot to fetch, so the BOM row, which otherwise stores after
    // a failure, leaves nothing either.
    EXPECT_EQ(Stored(c.session), "");
    sessions_->CancelPendingProgram(c.session);
  }
}

}  // namespace
}  // namespace spindrake::app
