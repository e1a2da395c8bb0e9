#include <gtest/gtest.h>

#include "base/json.h"
#include "engine_standin/standin.h"
#include "spindrake/v1/telemetry.pb.h"
#include "vexoapi/client.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::vexoapi {
namespace {

using base::Json;
using standin::EngineStandin;
namespace pb = spindrake::v1;

constexpr const char* kPreferencesToken = "prefs-engine-token";

class EngineCallsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use engine_ without
  // checking it.
  void SetUp() override {
    auto e = EngineStandin::Start({.token = kPreferencesToken, .load_fixture_sessions = false});
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
    client_ = VexoClient::New(engine_->BaseURL(), kPreferencesToken);
  }

  // The optional is empty when the route hasn't been called, which is why several tests assert on
  // it before reading headers or body.
  std::optional<standin::RecordedRequest> Last(const std::string& method, const std::string& path) const {
    return engine_->controls().LastRequest(method, path);
  }

  // A client whose engine address refuses connections.
  VexoClient Unreachable() {
    // Starting a real engine and then stopping it gives a well-formed address where nothing
    // listens any more, without having to guess a free port. The address is read while the engine
    // is still running.
    auto dead = EngineStandin::Start({.token = kPreferencesToken, .load_fixture_sessions = false});
    EXPECT_TRUE(dead.has_value());
    std::string url = (*dead)->BaseURL();
    (*dead)->Stop();
    return VexoClient::New(url, kPreferencesToken);
  }

  // The next call of the route is answered with this status and body.
  void FailNext(const std::string& method, const std::string& path, int status, std::string body) {
    standin::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = std::move(body);
    engine_->controls().AddFault(std::move(f));
  }

  // Declared before client_, so it is destroyed after it: members go in reverse order.
  std::unique_ptr<EngineStandin> engine_;
  VexoClient client_;
};

TEST_F(EngineCallsTest, PreferenceOperationsOverHTTP) {
  auto got = client_.GetUserPreferences(base::Ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ActiveMachineID, "mach_simcnc_default");
  EXPECT_EQ(got->ActiveMachineUnits, "mm");
  EXPECT_EQ(got->FactoryDefaults.Amperage, 45);
  ASSERT_TRUE(got->FactoryDefaults.Pack.has_value());
  EXPECT_EQ(got->FactoryDefaults.Pack->PartSpacing, 3);
  ASSERT_TRUE(got->FactoryDefaults.Features.has_value());
  EXPECT_EQ(got->FactoryDefaults.Features->LeadInByType.at("hole").at("strategy"), "arc");
  // A setting the user hasn't chosen stays empty even though the factory defaults are filled in,
  // so callers can tell "not set" from a value that equals the default.
  EXPECT_FALSE(got->Preferences.Material.has_value());
  auto get_req = Last("GET", "/v1/preferences");
  ASSERT_TRUE(get_req);
  EXPECT_EQ(get_req->Header("Authorization"), std::string("Bearer ") + kPreferencesToken);

  Json patch = {{"material", "Aluminum"}, {"amperage", 65}, {"pack", {{"auto_tab_seams", true}}}};
  auto put = client_.UpdateUserPreferences(base::Ctx(), patch);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Preferences.Material, "Aluminum");
  EXPECT_EQ(put->Preferences.Amperage, 65);
  EXPECT_EQ(put->Preferences.Pack->AutoTabSeams, true);
  auto put_req = Last("PUT", "/v1/preferences");
  ASSERT_TRUE(put_req);
  EXPECT_EQ(put_req->Header("Content-Type"), "application/json");
  // The keys come out sorted, not in the order of the patch above, which starts with material. The
  // exact text comparison relies on that.
  EXPECT_EQ(put_req->body, R"({"amperage":65,"material":"Aluminum","pack":{"auto_tab_seams":true}})");

  // A null patch is sent as an empty object. Written as it stands it would be "null", and the
  // engine takes only objects, as the refused array in the next test shows.
  ASSERT_TRUE(client_.UpdateUserPreferences(base::Ctx(), Json()));
  EXPECT_EQ(Last("PUT", "/v1/preferences")->body, "{}");

  auto reset = client_.ResetUserPreferences(base::Ctx());
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->ActiveMachineName, "SimCNC Rotary Plasma");
  auto del_req = Last("DELETE", "/v1/preferences");
  ASSERT_TRUE(del_req);
  EXPECT_TRUE(del_req->body.empty());
}

TEST_F(EngineCallsTest, PreferenceFailures) {
  // A refused patch is the engine's error record.
  auto refused = client_.UpdateUserPreferences(base::Ctx(), Json::array({1}));
  ASSERT_FALSE(refused);
  // Looks for the engine's error record inside the general error and gives a pointer, so it is
  // checked for null before its fields are read.
  const APIError* api = base::As<APIError>(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 400);
  EXPECT_EQ(api->Message, "preferences patch must be a JSON object");

  FailNext("GET", "/v1/preferences", 503, R"({"error":"warming up","code":"ENGINE_BUSY"})");
  auto busy = client_.GetUserPreferences(base::Ctx());
  ASSERT_FALSE(busy);
  ASSERT_NE(base::As<APIError>(busy.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(busy.error())->StatusCode, 503);
  // For an engine answer the message is the body's "error" text alone, with no prefix naming the
  // operation.
  EXPECT_EQ(busy.error().message(), "warming up");

  // The status says success, but amperage is text where a number is expected, so the failure comes
  // from decoding. Just the prefix is compared, as the rest is the decoder's own wording.
  FailNext("DELETE", "/v1/preferences", 200, R"({"preferences":{"amperage":"high"}})");
  auto undecodable = client_.ResetUserPreferences(base::Ctx());
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("failed to decode user preferences response: "))
      << undecodable.error().message();

  // JSON has no form for NaN, so the patch must fail while it is being written out and not reach
  // the engine altered.
  auto nan_patch = client_.UpdateUserPreferences(base::Ctx(), Json{{"amperage", std::nan("")}});
  ASSERT_FALSE(nan_patch);
  EXPECT_TRUE(nan_patch.error().message().starts_with("failed to marshal user preferences patch: "))
      << nan_patch.error().message();

  VexoClient dead = Unreachable();
  struct Case {
    const char* prefix;
    base::Result<PreferencesResponse> got;
  };
  // The three calls run while this table is being built; the loop then looks at the stored
  // results.
  const Case cases[] = {
      {"failed to get user preferences: ", dead.GetUserPreferences(base::Ctx())},
      {"failed to update user preferences: ", dead.UpdateUserPreferences(base::Ctx(), Json::object())},
      {"failed to reset user preferences: ", dead.ResetUserPreferences(base::Ctx())},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.prefix;
    EXPECT_TRUE(c.got.error().message().starts_with(c.prefix)) << c.got.error().message();
    // No engine listening: the answer names the stopped engine.
    const APIError* api = base::As<APIError>(c.got.error());
    // The operation's prefix is added around the error without hiding the record inside it, so
    // callers can still find the 503.
    ASSERT_NE(api, nullptr) << c.prefix;
    EXPECT_EQ(api->StatusCode, 503);
    EXPECT_EQ(api->Message, kEngineStoppedMessage);
  }
}

// The two items differ in net area: the first leaves it unset, the second sets it to zero. The
// exchange test below relies on that difference, and on the first item's width being unset.
pb::StockMetricsBatchRequest TwoItems() {
  pb::StockMetricsBatchRequest req;
  auto* a = req.add_items();
  a->set_profile("round");
  a->set_outer_diameter_mm(60);
  a->set_length_mm(1000);
  auto* b = req.add_items();
  b->set_profile("rect");
  b->set_net_area_mm2(0);
  return req;
}

TEST_F(EngineCallsTest, ProtoJSONExchange) {
  const std::string url = client_.BaseURL + "/v1/geometry/stock-metrics";
  pb::StockMetricsBatchRequest req = TwoItems();
  // One reply object serves all the calls of this test, so that its two items from the first
  // success can show whether a later failure touched it.
  pb::StockMetricsBatchResponse reply;
  // The canned reply carries keys the schema does not know.
  auto ok = client_.doProtoJSON(base::Ctx(), "POST", url, &req, &reply, {200});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(reply.items_size(), 2);
  EXPECT_EQ(reply.items(0).cross_section_area_mm2(), 150.5);

  auto sent = Last("POST", "/v1/geometry/stock-metrics");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Header("Content-Type"), "application/json");
  EXPECT_EQ(sent->Header("Authorization"), std::string("Bearer ") + kPreferencesToken);
  Json body = Json::parse(sent->body);
  // Field names are written as in the schema, such as width_mm, not in the lowerCamelCase that
  // protobuf's JSON mapping uses by default.
  EXPECT_EQ(body["items"][0]["profile"], "round");
  EXPECT_EQ(body["items"][0]["width_mm"], 0);  // fields without presence are written
  // This field tracks presence, so unset means no key, while the explicit zero on the second item
  // is written.
  EXPECT_FALSE(body["items"][0].contains("net_area_mm2"));
  EXPECT_EQ(body["items"][1]["net_area_mm2"], 0);

  // An error answer leaves the reply as it was.
  FailNext("POST", "/v1/geometry/stock-metrics", 422,
           R"({"error":"profile is required","validation_errors":["items[1].profile"]})");
  auto refused = client_.doProtoJSON(base::Ctx(), "POST", url, &req, &reply, {200});
  ASSERT_FALSE(refused);
  const APIError* api = base::As<APIError>(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 422);
  EXPECT_EQ(api->Message, "profile is required");
  EXPECT_EQ(reply.items_size(), 2);

  // So does a success answer that does not decode.
  FailNext("POST", "/v1/geometry/stock-metrics", 200, R"({"items":"none"})");
  // The status is accepted, but "items" holds a string where the schema has a list. The two items
  // still counted below are those of the first call.
  auto garbled = client_.doProtoJSON(base::Ctx(), "POST", url, &req, &reply, {200});
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("failed to decode protojson response: "))
      << garbled.error().message();
  EXPECT_EQ(reply.items_size(), 2);

  // Without messages: no body, no content type, the reply is not read.
  FailNext("POST", "/v1/geometry/stock-metrics", 204, "");
  ASSERT_TRUE(client_.doProtoJSON(base::Ctx(), "POST", url, nullptr, nullptr, {200, 204}));
  sent = Last("POST", "/v1/geometry/stock-metrics");
  EXPECT_TRUE(sent->body.empty());
  EXPECT_TRUE(sent->Header("Content-Type").empty());

  // Only the listed statuses count as success.
  auto unlisted = client_.doProtoJSON(base::Ctx(), "POST", url, &req, &reply, {201});
  ASSERT_FALSE(unlisted);
  ASSERT_NE(base::As<APIError>(unlisted.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(unlisted.error())->StatusCode, 200);
}

TEST_F(EngineCallsTest, ProtoJSONBuildAndTransportFailures) {
  pb::StockMetricsBatchRequest req = TwoItems();
  pb::StockMetricsBatchResponse reply;
  struct Case {
    std::string method;
    std::string url;
    std::string prefix;
  };
  // The first address has no scheme or host, and the second method contains a space, which HTTP
  // doesn't allow in a method name. Both fail before a request exists.
  const Case cases[] = {
      {"POST", "not a url", "failed to build request: "},
      {"BAD METHOD", client_.BaseURL + "/v1/geometry/stock-metrics", "failed to build request: "},
  };
  for (const Case& c : cases) {
    auto s = client_.doProtoJSON(base::Ctx(), c.method, c.url, &req, &reply, {200});
    ASSERT_FALSE(s) << c.method << " " << c.url;
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
  }
  VexoClient dead = Unreachable();
  auto s = dead.doProtoJSON(base::Ctx(), "POST", dead.BaseURL + "/v1/geometry/stock-metrics", &req, &reply, {200});
  ASSERT_FALSE(s);
  ASSERT_NE(base::As<APIError>(s.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(s.error())->StatusCode, 503);
  // Unlike the preference calls, this one adds no prefix of its own, so callers see the
  // transport's wording, though the 503 record is there all the same.
  EXPECT_TRUE(s.error().message().starts_with("Post ")) << s.error().message();  // the transport's own text
  EXPECT_EQ(reply.items_size(), 0);
}

}  // namespace
}  // namespace spindrake::vexoapi
