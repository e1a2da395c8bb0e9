// The supervised stand-in executable over gRPC, from a model file to the
// program of a session with one feature switched off.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "vexoapi/client.h"
#include "vexoapi/engine_guards.h"
#include "vexoapi/engine_supervisor.h"
#include "vexoapi/grpc_backend.h"
#include "vexoapi/machine_snapshot.h"
#include "vexoapi/records_feature_update.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_session.h"

namespace spindrake::vexoapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Walks one session through the engine in the order a user would: create, wait, read the detail,
// edit a feature, pick a machine, generate. Each step needs the IDs returned by an earlier one, so
// the ASSERTs stop the test at the first failure.
TEST(GRPCGCodeEndToEnd, DisabledFeatureIsLeftOutOfTheProgram) {
  // The breaker is reached through a free function and outlives this test, so it is reset here and
  // again at the end to keep state from passing between tests.
  engineBreaker().reset();
  // The process ID in the name keeps test processes running side by side out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("spindrake-e2e-gcode-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path model = dir / "rect_tube_bracket.step";
  // Only the opening and closing markers of a STEP file, with no geometry between them, so the
  // solids and features read below cannot come from its contents.
  ASSERT_TRUE(base::WriteFileAtomic(model, "ISO-10303-21;\nEND-ISO-10303-21;\n").has_value());

  EngineOptions o;
  o.Bin = SPINDRAKE_STANDIN_BIN;
  o.TargetOS = "linux";
  o.StartupTimeout = 10s;
  o.AuthToken = "e2e-gcode-token-0123456789";
  o.AllowEphemeralPort = true;
  o.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  auto h = EnsureEngine(base::Ctx::Background(), o);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  // The first dereference unwraps the result, the second the handle it holds; the reference is
  // good only while `h` lives.
  EngineHandle& engine = **h;
  ASSERT_NE(engine.GRPCBackend, nullptr);

  VexoClient client = VexoClient::New(engine.APIURL, engine.AuthToken);
  // The client gets a plain pointer; the backend stays owned by the engine handle.
  client.AttachGRPC(engine.GRPCBackend.get());

  ProcessCreateRequest create;
  create.FilePath = model.string();
  create.Async = true;
  auto created = client.CreateProcessWithRequest(base::Ctx(), create);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // An async create returns before the work is finished, so the wait gets its own 20 s limit.
  auto [wait_ctx, cancel] = base::Ctx::WithTimeout(base::Ctx::Background(), 20s);
  auto done = client.WaitProcess(wait_ctx, created->ProcessID);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->Status, "completed");

  auto detail = client.GetProcessDetail(base::Ctx(), created->ProcessID);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  ASSERT_TRUE(detail->Solids && !detail->Solids->empty());
  const SolidDetail& solid = (*detail->Solids)[0];
  // Indexes 1 and 2 are read next, hence at least three features.
  ASSERT_TRUE(solid.Features && solid.Features->size() >= 3);
  const std::string off = (*solid.Features)[1].ID;
  const std::string kept = (*solid.Features)[2].ID;

  auto edited = client.UpdateFeature(base::Ctx(), created->ProcessID, off, {{"enabled", false}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_EQ(edited->Feature.ID, off);
  EXPECT_FALSE(edited->Feature.Enabled);

  auto machine = DefaultBuiltInMachineConfig("");
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  auto set = client.SetSessionMachine(base::Ctx::Background(), created->ProcessID, machine->ID, &*machine);
  ASSERT_TRUE(set.has_value()) << set.error().message();

  GenerateGCodeOptions opts;
  opts.SolidID = solid.ID;
  opts.CustomPostID = "shop-post-7";
  auto gen = client.GenerateGCodeWithOptions(base::Ctx::Background(), created->ProcessID, opts);
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  EXPECT_EQ(gen->ProcessID, created->ProcessID);
  ASSERT_TRUE(gen->Files && !gen->Files->empty());

  auto record = client.GetGCodeRecord(base::Ctx(), gen->GCodeID);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  auto raw = client.GetGCodeRaw(base::Ctx(), gen->GCodeID);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(*raw, record->GCode);
  // Without its source the shop's post is not the engine's to run: the
  // program comes from the machine's own post.
  for (const std::string& program : {record->GCode, (*gen->Files)[0].GCode}) {
    // The space after the ID ends the match, so that looking for an ID such as f1 would not hit
    // f10.
    EXPECT_EQ(program.find("(FEATURE " + off + " "), std::string::npos) << program;
    EXPECT_NE(program.find("(FEATURE " + kept + " "), std::string::npos) << program;
    EXPECT_TRUE(program.starts_with("%\n(CSLab simCNC)\n")) << program;
  }

  EXPECT_TRUE(engine.Close().has_value());
  std::error_code ec;
  // With an error code passed in, a failed cleanup neither throws nor fails the test.
  fs::remove_all(dir, ec);
  engineBreaker().reset();
}

}  // namespace
}  // namespace spindrake::vexoapi
