/*
 * Checks the protobuf schema linked into the test binary, its JSON form, its wire bytes and the
 * method path a stub sends. The schema tests look up descriptors in the generated pool and compare
 * totals with fixed numbers. The JSON tests fill messages, write them with MarshalProtoJSON,
 * mostly through ToJSON, and look at keys and values, while reading is tested with
 * UnmarshalProtoJSON on literal texts. The wire tests compare raw bytes, because presence shows
 * there as bytes written or left out. The stub test needs no server: an interceptor notes the path
 * when the call is created.
 */
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "spindrake/v1/common.pb.h"
#include "spindrake/v1/feature.pb.h"
#include "spindrake/v1/gcode.pb.h"
#include "spindrake/v1/machine.pb.h"
#include "spindrake/v1/pack.pb.h"
#include "spindrake/v1/post_processor.pb.h"
#include "spindrake/v1/preferences.pb.h"
#include "spindrake/v1/session.grpc.pb.h"
#include "spindrake/v1/smart_cam.pb.h"
#include "spindrake/v1/telemetry.pb.h"
#include "vexoapi/protojson.h"

namespace spindrake::vexoapi {
namespace {

namespace pb = ::spindrake::v1;
using nlohmann::json;

// A failed marshal is recorded as a test failure, and the fallback "{}" then gives the parser a
// valid object, so the calling test goes on instead of stopping on a parse exception.
json ToJSON(const google::protobuf::Message& m) {
  auto s = MarshalProtoJSON(&m);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return json::parse(s.value_or("{}"));
}

// Base names only; both schema tests add the directory and the .proto ending. A schema file
// missing from this list is neither counted nor scanned, and adding one usually changes the
// expected totals below.
const char* const kSchemaFiles[] = {
    "common", "machine", "bender_die", "post_processor", "preferences", "telemetry", "engine",
    "feature", "gcode", "pack", "smart_cam", "session", "parametric",
};

// The totals are sums over the listed files, so adding or removing a service, a call or an
// optional field means changing the matching number here.
TEST(Protocol, SchemaHasItsFilesServicesAndCalls) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int services = 0;
  int calls = 0;
  int optional_fields = 0;
  for (const char* name : kSchemaFiles) {
    std::string path = std::string("spindrake/v1/") + name + ".proto";
    const auto* file = pool->FindFileByName(path);
    // This has to be an ASSERT, since the pointer is dereferenced on the next line.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), "spindrake.v1");
    services += file->service_count();
    for (int i = 0; i < file->service_count(); ++i) {
      calls += file->service(i)->method_count();
    }
    // Walks top-level messages only; optional fields inside nested messages do not enter the
    // total.
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* m = file->message_type(i);
      for (int f = 0; f < m->field_count(); ++f) {
        optional_fields += m->field(f)->has_optional_keyword() ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(services, 8);
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(optional_fields, 204);
}

// Every message declared in the schema sources must be findable by full name,
// which fails when the linker drops a file's registration.
TEST(Protocol, EveryDeclaredMessageIsRegistered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The pattern is anchored to the start of the line, so a declaration with leading spaces, such
  // as a nested message, is neither looked up nor counted. Group 1 is the bare message name.
  std::regex decl(R"(^message\s+(\w+))");
  int found = 0;
  for (const char* name : kSchemaFiles) {
    // Reads the schema sources at run time, so SPINDRAKE_PROTO_DIR must name a directory that
    // exists where the test runs.
    std::ifstream in(std::filesystem::path(SPINDRAKE_PROTO_DIR) / "spindrake/v1" / (std::string(name) + ".proto"));
    ASSERT_TRUE(in) << name;
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, decl)) {
        EXPECT_NE(pool->FindMessageTypeByName("spindrake.v1." + m[1].str()), nullptr) << m[1];
        found++;
      }
    }
  }
  // Without this total the loop would also pass if the pattern matched nothing at all.
  EXPECT_EQ(found, 108);
  EXPECT_NE(pool->FindMessageTypeByName("spindrake.v1.EngineErrorDetail"), nullptr);
  // These two come from other packages, which the scan above does not reach, so they are looked up
  // by name.
  EXPECT_NE(pool->FindMessageTypeByName("grpc.health.v1.HealthCheckRequest"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("google.rpc.Status"), nullptr);
}

TEST(ProtoJSON, MachineSnapshotPresenceAndNames) {
  pb::MachineConfigSnapshot unset;
  unset.set_id("m1");
  json a = ToJSON(unset);
  // The field user_id tracks presence and was not set, so its key is left out rather than written
  // as an empty text.
  EXPECT_FALSE(a.contains("userId"));
  EXPECT_EQ(a["isDefault"], false);  // fields without presence are always written
  EXPECT_EQ(a["name"], "");
  EXPECT_FALSE(a.contains("advanced"));  // message fields only when set
  EXPECT_FALSE(a.contains("verification_status"));

  pb::MachineConfigSnapshot empty_user = unset;
  // Setting an empty text still marks the field as present, which is what makes the key appear in
  // the second object.
  empty_user.set_user_id("");
  empty_user.set_verification_status("verified");
  (*empty_user.mutable_advanced()->mutable_fields())["torch"].set_string_value("x");
  json b = ToJSON(empty_user);
  ASSERT_TRUE(b.contains("userId"));
  EXPECT_EQ(b["userId"], "");
  EXPECT_EQ(b["verification_status"], "verified");
  // The map of dynamic values comes out as a plain object, without a "fields" level around it.
  EXPECT_EQ(b["advanced"], json({{"torch", "x"}}));
  auto text = MarshalProtoJSON(&empty_user).value();
  // Looks at the raw text, because parsing it in ToJSON would hide any whitespace.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);  // no indentation or padding

  // Both spellings of the flag must be read, and unknown keys must be skipped whether they hold an
  // object or an array.
  for (const char* body : {R"({"id":"m2","is_default":true,"brandNew":{"x":1}})",
                           R"({"id":"m2","isDefault":true,"unknown_key":[1,2]})"}) {
    pb::MachineConfigSnapshot read;
    ASSERT_TRUE(UnmarshalProtoJSON(body, &read).has_value()) << body;
    EXPECT_EQ(read.id(), "m2");
    EXPECT_TRUE(read.is_default()) << body;
  }
}

TEST(ProtoJSON, TriStateWrappersAndSnakeCasePreferences) {
  // A field of this wrapper type can be absent, present without a value, or present with one. The
  // last two must stay apart in JSON, so an unset value gives {} and a set 0 gives {"value":0}.
  pb::NullableDouble clear;
  clear.clear_value();
  EXPECT_EQ(MarshalProtoJSON(&clear).value(), "{}");
  pb::NullableDouble set;
  set.set_value(0);
  EXPECT_EQ(MarshalProtoJSON(&set).value(), R"({"value":0})");

  pb::UserPreferencesConfig prefs;
  prefs.set_amperage(0);
  prefs.set_consumable_type("fine");
  json p = ToJSON(prefs);
  EXPECT_EQ(p["amperage"], 0);
  EXPECT_EQ(p["consumable_type"], "fine");
  // Only keys that were written are checked, so a field left out for lack of presence is not
  // covered by this loop.
  for (const auto& [k, v] : p.items()) {
    EXPECT_EQ(k.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << "camelCase key " << k;
  }
}

TEST(ProtoJSON, DeclaredJSONNamesBind) {
  struct Case {
    const google::protobuf::Message* msg;
    const char* key;
  };
  pb::BenderDieConfig die;
  die.set_profile_type("round");
  pb::GenerateGCodeRequest gen;
  gen.set_omit_first_90_degree_cut(true);
  gen.mutable_bender_die()->set_profile_type("round");
  // This message, policy and telemetry get no values, so their expected keys must be written even
  // at the defaults.
  pb::StockMetricsRequestItem stock;
  pb::SmartCamFeatureOverrideRequest ov;
  ov.set_solid_id("S1");
  ov.set_feature_id("f1");
  ov.set_revert_to_raw_cad(true);
  pb::SmartCamPolicyConfig policy;
  pb::SmartCamTelemetry telemetry;
  pb::PatchSmartCamSettingsRequest patch;
  patch.set_enable_smart_ihs_skip(true);

  // Find a message with a leg_a_mm field by descriptor so the test does not
  // depend on which feature message carries it.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* feature_file = pool->FindFileByName("spindrake/v1/feature.proto");
  ASSERT_NE(feature_file, nullptr);
  std::string leg_json;
  // Stops at the first message that has the field. If none has it, leg_json stays empty and the
  // comparison below fails.
  for (int i = 0; i < feature_file->message_type_count() && leg_json.empty(); ++i) {
    if (const auto* f = feature_file->message_type(i)->FindFieldByName("leg_a_mm")) {
      leg_json = f->json_name();
    }
  }
  EXPECT_EQ(leg_json, "legAMm");

  // The expected keys are not all what the usual camel-case rule would give: solid_id would become
  // solidId, yet solidID is required, and profile_type keeps its underscore.
  const Case cases[] = {
      {&die, "profile_type"},      {&gen, "omitFirst90DegreeCut"}, {&gen, "benderDie"},
      {&stock, "outer_diameter_mm"}, {&ov, "solidID"},            {&ov, "featureID"},
      {&ov, "revertToRawCAD"},     {&policy, "enableSmartIHSSkip"}, {&telemetry, "skippedIHSCount"},
      {&patch, "enableSmartIHSSkip"},
  };
  for (const auto& c : cases) {
    json j = ToJSON(*c.msg);
    EXPECT_TRUE(j.contains(c.key)) << c.msg->GetTypeName() << " lacks " << c.key << ": " << j.dump();
  }
}

TEST(ProtoJSON, ReadingUsesDeclaredOrFieldNamesOnly) {
  pb::ValidatePostProcessorResponse r;
  // The camel-case key is not a declared name of preview_rotary, so it is skipped as unknown and
  // the read still succeeds.
  ASSERT_TRUE(UnmarshalProtoJSON(R"({"preview_flat":"G0","previewRotary":"ignored"})", &r).has_value());
  EXPECT_EQ(r.preview_flat(), "G0");
  EXPECT_EQ(r.preview_rotary(), "");
  pb::ValidatePostProcessorResponse r2;
  ASSERT_TRUE(UnmarshalProtoJSON(R"({"previewFlat":"G1"})", &r2).has_value());
  EXPECT_EQ(r2.preview_flat(), "");

  pb::ExtractRemnantFromPhotoRequest photo;
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end. The bytes 00 ff 10 split into the 6-bit groups 0, 15, 60 and 16, which base64 writes as
  // AP8Q.
  photo.set_grayscale_pixels(std::string("\x00\xff\x10", 3));
  photo.set_px_per_mm(2);
  json j = ToJSON(photo);
  EXPECT_EQ(j["grayscalePixels"], "AP8Q");
  EXPECT_EQ(j["pxPerMm"], 2);
  pb::ExtractRemnantFromPhotoRequest back;
  ASSERT_TRUE(UnmarshalProtoJSON(j.dump(), &back).has_value());
  EXPECT_EQ(back.grayscale_pixels(), photo.grayscale_pixels());

  // A null message pointer must come back as an error value with a fixed text, on writing and on
  // reading.
  EXPECT_EQ(MarshalProtoJSON(nullptr).error().message(), "cannot marshal nil protobuf message");
  EXPECT_EQ(UnmarshalProtoJSON("{}", nullptr).error().message(), "cannot unmarshal into nil protobuf message");
  pb::MachineConfigSnapshot m;
  EXPECT_FALSE(UnmarshalProtoJSON("{not json", &m).has_value());
}

TEST(ProtoWire, PresenceOnTheWire) {
  pb::GetPackRequest unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  pb::GetPackRequest zero;
  zero.set_stick_index(0);
  // The tag byte 0x10 is field 2 with wire type 0, (2 << 3) | 0, followed by the value 0. The
  // explicit length keeps the zero byte in the expected string.
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x10\x00", 2));

  pb::UpdatePackRequest patch;
  patch.mutable_sheet_boundary_patch();  // present but empty: clear the outline
  // The tag byte 0x22 is field 4 with wire type 2, (4 << 3) | 2, followed by length 0.
  EXPECT_EQ(patch.SerializeAsString(), std::string("\x22\x00", 2));

  pb::GenerateGCodeRequest gen;
  // A text field without presence and an emptied collection leave no bytes, so a receiver cannot
  // tell them from fields that were not touched.
  gen.set_extra_options_json("");
  gen.mutable_bender_dies()->Clear();
  EXPECT_EQ(gen.SerializeAsString(), "");

  // An error code a newer engine sends keeps its number.
  pb::EngineErrorDetail detail;
  // Field 1 as a varint with 0x63, which is 99. Parsing must keep that number although the enum
  // declares no such value.
  ASSERT_TRUE(detail.ParseFromString(std::string("\x08\x63", 2)));
  EXPECT_EQ(static_cast<int>(detail.code()), 99);
  EXPECT_FALSE(pb::EngineErrorCode_IsValid(detail.code()));
}

// Records the method path of every call made through a channel.
class MethodRecorder : public grpc::experimental::Interceptor {
 public:
  // Recording is done in the constructor, because gRPC creates an interceptor for each call; one
  // call therefore adds one entry, even if it fails later.
  MethodRecorder(grpc::experimental::ClientRpcInfo* info, std::vector<std::string>* out) {
    out->push_back(info->method());
  }
  // Proceed hands the batch on; without it the call would hang.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class MethodRecorderFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit MethodRecorderFactory(std::vector<std::string>* out) : out_(out) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor.
    return new MethodRecorder(info, out_);
  }

 private:
  // Not owned. The vector must outlive the channel; in the test below it is declared first and so
  // destroyed last.
  std::vector<std::string>* out_;
};

TEST(ProtoStub, SendsFullMethodPath) {
  std::vector<std::string> methods;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<MethodRecorderFactory>(&methods));
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      "127.0.0.1:1", grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(factories));
  auto stub = pb::SessionService::NewStub(channel);
  grpc::ClientContext ctx;
  // The call is expected to fail, and the deadline limits how long the test waits for that.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  pb::CreateSessionRequest req;
  pb::CreateSessionResponse resp;
  grpc::Status st = stub->CreateSession(&ctx, req, &resp);
  EXPECT_FALSE(st.ok());
  // Guards the index below and shows that a single call is recorded once.
  ASSERT_EQ(methods.size(), 1u);
  EXPECT_EQ(methods[0], "/spindrake.v1.SessionService/CreateSession");
}

}  // namespace
}  // namespace spindrake::vexoapi
