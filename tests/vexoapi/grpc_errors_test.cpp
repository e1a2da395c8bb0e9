#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "google/rpc/status.pb.h"
#include "vexoapi/grpc_errors.h"

namespace spindrake::vexoapi {
namespace {

namespace pb = spindrake::v1;

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink writes through this, so the object must stay where it was built until its destructor
  // has put the old sink back.
  LogCapture() {
    prev_ = base::SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Restoring the previous sink lets captures be nested, as long as they end in reverse order.
  ~LogCapture() { base::SetLogSink(std::move(prev_)); }
  std::vector<std::string> lines;

 private:
  base::LogSink prev_;
};

// Builds a status as a gRPC client sees it: the details travel as the serialized bytes of a
// google.rpc.Status. Without details the bytes stay empty. The packed status gets no message of
// its own, so any text in the result comes from the outer message, a detail or the mapping itself.
GRPCStatusError Status(int code, std::string message, const std::vector<google::protobuf::Any>& details = {}) {
  GRPCStatusError st{code, std::move(message), {}};
  if (!details.empty()) {
    google::rpc::Status packed;
    packed.set_code(code);
    for (const auto& d : details) {
      *packed.add_details() = d;
    }
    st.details = packed.SerializeAsString();
  }
  return st;
}

google::protobuf::Any Packed(const pb::EngineErrorDetail& d) {
  google::protobuf::Any any;
  // PackFrom also writes the type URL, ending in the full message name, by which the mapping later
  // finds the detail.
  any.PackFrom(d);
  return any;
}

pb::EngineErrorDetail Detail(pb::EngineErrorCode code, std::string message) {
  pb::EngineErrorDetail d;
  d.set_code(code);
  d.set_message(std::move(message));
  return d;
}

// Returns a copy, since callers pass a temporary error and read the fields after it. When the
// error holds no APIError the test is marked failed and a default one is returned, so the checks
// that follow do not dereference null.
APIError MustAPI(const base::Error& err) {
  const APIError* api = base::As<APIError>(err);
  EXPECT_NE(api, nullptr) << err.message();
  return api ? *api : APIError{};
}

// Without a detail, the status code alone decides the HTTP status and the name, which fills both
// Code and ErrorType. Codes 6, 9 and 10 share 409 and FAILED_PRECONDITION, so only the default
// message tells them apart. Codes beyond 16 fall back to 500 and INTERNAL, with the number in the
// message: 42 gives "Code(42)".
TEST(GRPCErrorsTest, StatusTableWithoutDetail) {
  struct Row {
    int code;
    int http;
    const char* name;  // Code and ErrorType
    const char* message;  // when the status has none
  };
  const Row rows[] = {
      {1, 499, "JOB_CANCELLED", "Canceled"},        {2, 500, "INTERNAL", "Unknown"},
      {3, 400, "INVALID_ARGUMENT", "InvalidArgument"}, {4, 504, "DEADLINE_EXCEEDED", "DeadlineExceeded"},
      {5, 404, "NOT_FOUND", "NotFound"},            {6, 409, "FAILED_PRECONDITION", "AlreadyExists"},
      {7, 403, "PERMISSION_DENIED", "PermissionDenied"}, {8, 429, "RESOURCE_EXHAUSTED", "ResourceExhausted"},
      {9, 409, "FAILED_PRECONDITION", "FailedPrecondition"}, {10, 409, "FAILED_PRECONDITION", "Aborted"},
      {11, 400, "INVALID_ARGUMENT", "OutOfRange"},  {12, 501, "UNIMPLEMENTED", "Unimplemented"},
      {13, 500, "INTERNAL", "Internal"},            {14, 503, "UNAVAILABLE", "Unavailable"},
      {15, 500, "INTERNAL", "DataLoss"},            {16, 401, "UNAUTHENTICATED", "Unauthenticated"},
      {17, 500, "INTERNAL", "Code(17)"},            {42, 500, "INTERNAL", "Code(42)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // A message of blanks only counts as no message at all.
    for (const char* blank : {"", "  \t"}) {
      APIError e = MustAPI(mapGRPCError(ToError(Status(r.code, blank))));
      EXPECT_EQ(e.StatusCode, r.http);
      EXPECT_EQ(e.Code, r.name);
      EXPECT_EQ(e.ErrorType, r.name);
      EXPECT_EQ(e.Message, r.message);
      EXPECT_EQ(e.RetryAfter, 0);
      EXPECT_TRUE(e.RawBody.empty());
    }
    // A status message is kept as it is.
    EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(r.code, " engine said so ")))).Message, " engine said so ");
  }
  // The library's own words for a vanished engine are replaced; the
  // engine's own UNAVAILABLE and other codes with such words are not.
  for (const char* transport :
       {"failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Connection refused",
        "Socket closed", "Connection reset by peer"}) {
    SCOPED_TRACE(transport);
    EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(14, transport)))).Message, kEngineStoppedMessage);
    EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(13, transport)))).Message, transport);
  }
  EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(14, "warming up")))).Message, "warming up");
}

// Some names differ from their enum constant: CANCELLED becomes JOB_CANCELLED, and
// SESSION_NOT_CACHED gains the prefix ENGINE_. Clients see these strings, so a renamed constant
// must not change them.
TEST(GRPCErrorsTest, EngineCodeTable) {
  struct Row {
    pb::EngineErrorCode code;
    int http;
    const char* name;
  };
  const Row rows[] = {
      {pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED, 410, "ENGINE_SESSION_NOT_CACHED"},
      {pb::ENGINE_ERROR_CODE_RESOURCE_NOT_FOUND, 404, "RESOURCE_NOT_FOUND"},
      {pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED, 409, "KEEP_OUT_COLLISION_BLOCKED"},
      {pb::ENGINE_ERROR_CODE_THICKNESS_CONFIRMATION_REQUIRED, 409, "THICKNESS_CONFIRMATION_REQUIRED"},
      {pb::ENGINE_ERROR_CODE_INVALID_ARGUMENT, 400, "INVALID_ARGUMENT"},
      {pb::ENGINE_ERROR_CODE_FILE_NOT_FOUND, 404, "FILE_NOT_FOUND"},
      {pb::ENGINE_ERROR_CODE_INVALID_XML, 400, "INVALID_XML"},
      {pb::ENGINE_ERROR_CODE_CAM_VALIDATION_ERROR, 400, "CAM_VALIDATION_ERROR"},
      {pb::ENGINE_ERROR_CODE_VISION_EXTRACTION_FAILED, 422, "VISION_EXTRACTION_FAILED"},
      {pb::ENGINE_ERROR_CODE_PAYLOAD_TOO_LARGE, 413, "PAYLOAD_TOO_LARGE"},
      {pb::ENGINE_ERROR_CODE_UNAUTHORIZED, 401, "UNAUTHORIZED"},
      {pb::ENGINE_ERROR_CODE_CANCELLED, 499, "JOB_CANCELLED"},
      {pb::ENGINE_ERROR_CODE_OCCT_WORKER_TIMEOUT, 504, "OCCT_WORKER_TIMEOUT"},
      {pb::ENGINE_ERROR_CODE_OCCT_WORKER_CRASHED, 502, "OCCT_WORKER_CRASHED"},
      {pb::ENGINE_ERROR_CODE_POISON_PILL_INPUT, 422, "POISON_PILL_INPUT"},
      {pb::ENGINE_ERROR_CODE_INTERNAL, 500, "INTERNAL"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The detail wins over the status code (NOT_FOUND here).
    APIError e = MustAPI(mapGRPCError(ToError(Status(5, "status text", {Packed(Detail(r.code, "detail text"))}))));
    // Status 5 alone would give 404 and NOT_FOUND, so even the rows that expect 404 prove by their
    // name that the detail was used.
    EXPECT_EQ(e.StatusCode, r.http);
    EXPECT_EQ(e.Code, r.name);
    EXPECT_EQ(e.ErrorType, r.name);
    EXPECT_EQ(e.Message, "detail text");
  }
}

// The message is taken from the detail, trimmed; if that is blank, from the status, untrimmed; if
// both are blank, it becomes "engine error (CODE)". An engine code of 0 or one not in the table
// takes its HTTP status and name from the status code, but the same order of messages applies. So
// status 5 with engine code 99 and the text "gone" gives 404, NOT_FOUND, "gone".
TEST(GRPCErrorsTest, DetailMessagesReasonsAndFallbacks) {
  struct Case {
    const char* name;
    int status;
    std::string status_message;
    pb::EngineErrorCode code;
    std::string detail_message;
    int want_http;
    std::string want_code;
    std::string want_message;
  };
  const pb::EngineErrorCode unspecified = pb::ENGINE_ERROR_CODE_UNSPECIFIED;
  const Case cases[] = {
      {"detail message trimmed", 9, "status", pb::ENGINE_ERROR_CODE_INVALID_XML, "  bad xml \n", 400, "INVALID_XML",
       "bad xml"},
      {"blank detail message takes the status message", 9, " status text ", pb::ENGINE_ERROR_CODE_INVALID_XML, "   ",
       400, "INVALID_XML", " status text "},
      {"blank detail and status messages", 9, "  ", pb::ENGINE_ERROR_CODE_INVALID_XML, " ", 400, "INVALID_XML",
       "engine error (INVALID_XML)"},
      {"code 0 takes the status row and message", 14, "engine down", unspecified, "", 503, "UNAVAILABLE",
       "engine down"},
      {"code 0 without any message", 14, "", unspecified, "", 503, "UNAVAILABLE", "engine error (UNAVAILABLE)"},
      {"unknown engine code takes the status row", 5, "", static_cast<pb::EngineErrorCode>(99), "gone", 404,
       "NOT_FOUND", "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIError e =
        MustAPI(mapGRPCError(ToError(Status(c.status, c.status_message, {Packed(Detail(c.code, c.detail_message))}))));
    EXPECT_EQ(e.StatusCode, c.want_http);
    EXPECT_EQ(e.Code, c.want_code);
    EXPECT_EQ(e.ErrorType, c.want_code);
    EXPECT_EQ(e.Message, c.want_message);
  }

  pb::EngineErrorDetail d = Detail(pb::ENGINE_ERROR_CODE_CAM_VALIDATION_ERROR, "invalid");
  d.add_validation_errors("width must be positive");
  d.add_validation_errors("height must be positive");
  // Diagnostics with a blank message are left out of Reasons: four go in, "first" and "second"
  // come out, in their order.
  for (const char* m : {"first", "  ", "", "second"}) {
    d.add_diagnostics()->set_message(m);
  }
  d.set_session_id("s1");
  d.set_stderr_tail("trace");
  APIError e = MustAPI(mapGRPCError(ToError(Status(3, "", {Packed(d)}))));
  EXPECT_EQ(e.ValidationErrors, (std::vector<std::string>{"width must be positive", "height must be positive"}));
  EXPECT_EQ(e.Reasons, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(e.KeepOutCollisions.empty());
}

// The first collision has its fields filled in, the second almost none, to show both the renaming
// of fields and what absent ones turn into. part_id becomes ZoneLabel, feature_id becomes
// FeatureLabel, and the min and max x become the overlap's start and end.
TEST(GRPCErrorsTest, KeepOutCollisions) {
  pb::EngineErrorDetail d = Detail(pb::ENGINE_ERROR_CODE_KEEP_OUT_COLLISION_BLOCKED, "blocked by roller");
  auto* a = d.add_keep_out_collisions();
  a->set_kind("roller");
  a->set_severity("error");
  a->set_message("hole crosses roller 1");
  a->set_part_id("roller-1");
  a->set_feature_id("f-hole-1");
  a->set_min_x_mm(10.5);
  a->set_max_x_mm(22);
  auto* s1 = a->add_suggestions();
  s1->set_action("shift");
  s1->set_label("Shift part");
  s1->set_delta_mm(-4.5);
  s1->set_override_flag(true);
  a->add_suggestions()->set_action("pause");
  auto* b = d.add_keep_out_collisions();
  b->set_part_id("roller-2");
  b->set_min_x_mm(3);

  APIError e = MustAPI(mapGRPCError(ToError(Status(9, "", {Packed(d)}))));
  EXPECT_EQ(e.StatusCode, 409);
  EXPECT_EQ(e.Code, "KEEP_OUT_COLLISION_BLOCKED");
  ASSERT_EQ(e.KeepOutCollisions.size(), 2u);
  const KeepOutCollisionDiagnostic& c0 = e.KeepOutCollisions[0];
  // The ID, like the zone's start and end below, has no counterpart set in the message and stays
  // at its empty value.
  EXPECT_TRUE(c0.ID.empty());
  EXPECT_EQ(c0.Kind, "roller");
  EXPECT_EQ(c0.Severity, "error");
  EXPECT_EQ(c0.ZoneLabel, "roller-1");
  EXPECT_EQ(c0.FeatureLabel, "f-hole-1");
  EXPECT_EQ(c0.Message, "hole crosses roller 1");
  EXPECT_EQ(c0.ZoneStartXMm, 0);
  EXPECT_EQ(c0.ZoneEndXMm, 0);
  EXPECT_EQ(c0.OverlapStartXMm, 10.5);
  EXPECT_EQ(c0.OverlapEndXMm, 22);
  EXPECT_TRUE(c0.Blocked);
  EXPECT_FALSE(c0.M0PauseInjected);
  // Guards the dereferences below; Suggestions is an optional list.
  ASSERT_TRUE(c0.Suggestions.has_value());
  ASSERT_EQ(c0.Suggestions->size(), 2u);
  EXPECT_EQ((*c0.Suggestions)[0].Action, "shift");
  EXPECT_EQ((*c0.Suggestions)[0].Label, "Shift part");
  EXPECT_EQ((*c0.Suggestions)[0].DeltaMm, -4.5);
  EXPECT_TRUE((*c0.Suggestions)[0].Detail.empty());
  // The second suggestion set no delta. It must stay absent, because 0 would read as a real shift
  // by nothing.
  EXPECT_FALSE((*c0.Suggestions)[1].DeltaMm.has_value());
  const KeepOutCollisionDiagnostic& c1 = e.KeepOutCollisions[1];
  // Blocked is true here although no severity was set, so it does not depend on that field.
  EXPECT_TRUE(c1.Blocked);
  EXPECT_EQ(c1.ZoneLabel, "roller-2");
  EXPECT_EQ(c1.OverlapStartXMm, 3);
  EXPECT_EQ(c1.OverlapEndXMm, 0);  // absent
  // No suggestions means an absent list, not an empty one.
  EXPECT_FALSE(c1.Suggestions.has_value());

  // Collisions travel only with their own engine code.
  pb::EngineErrorDetail other = d;
  // The same collisions under another code, so the code is the only reason for them to disappear.
  other.set_code(pb::ENGINE_ERROR_CODE_INTERNAL);
  EXPECT_TRUE(MustAPI(mapGRPCError(ToError(Status(13, "", {Packed(other)})))).KeepOutCollisions.empty());
}

TEST(GRPCErrorsTest, FindingTheDetail) {
  // Matched by the type URL's ending, whatever the host part.
  google::protobuf::Any custom = Packed(Detail(pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED, "evicted"));
  custom.set_type_url("example.test/spindrake.v1.EngineErrorDetail");
  google::protobuf::Any unrelated;
  unrelated.set_type_url("type.googleapis.com/google.rpc.DebugInfo");
  unrelated.set_value("\x0a\x03xyz");
  // The unrelated detail comes first and must be passed over without ending the search. 410 can
  // only come from the engine's detail, as status 5 alone gives 404.
  EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(5, "", {unrelated, custom})))).StatusCode, 410);

  // A detail that does not decode is logged and skipped; the next one counts.
  google::protobuf::Any broken;
  broken.set_type_url("type.googleapis.com/spindrake.v1.EngineErrorDetail");
  broken.set_value("\xff\xff\xff");
  {
    // The enclosing block ends the capture before the next one starts, so each count of lines
    // covers a single mapping.
    LogCapture log;
    APIError e = MustAPI(mapGRPCError(ToError(Status(5, "", {broken, custom}))));
    EXPECT_EQ(e.StatusCode, 410);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("vexoapi: failed to unmarshal EngineErrorDetail from gRPC status: "))
        << log.lines[0];
  }
  {
    LogCapture log;
    APIError e = MustAPI(mapGRPCError(ToError(Status(14, "", {broken}))));
    EXPECT_EQ(e.StatusCode, 503);
    // With no usable detail left, the plain status table applies. A decoded detail without text
    // would have given "engine error (UNAVAILABLE)" instead.
    EXPECT_EQ(e.Message, "Unavailable");
    EXPECT_EQ(log.lines.size(), 1u);
  }
  // Details that are not a google.rpc.Status at all: the status table.
  GRPCStatusError garbage{7, "", "\xff\x01"};
  EXPECT_EQ(MustAPI(mapGRPCError(ToError(garbage))).StatusCode, 403);
}

TEST(GRPCErrorsTest, ErrorsThatAreNoStatus) {
  // An empty error means success and stays empty; a status with code 0 is treated the same even
  // when it carries a message.
  EXPECT_TRUE(mapGRPCError(base::Error()).empty());
  EXPECT_TRUE(mapGRPCError(ToError(Status(0, "fine"))).empty());

  // A cancelled or expired context: no error type, the error's own text.
  APIError cancelled = MustAPI(mapGRPCError(base::Error(base::ErrCanceled)));
  EXPECT_EQ(cancelled.StatusCode, 499);
  EXPECT_EQ(cancelled.Code, "JOB_CANCELLED");
  EXPECT_EQ(cancelled.ErrorType, "");
  EXPECT_EQ(cancelled.Message, "context canceled");
  APIError late = MustAPI(mapGRPCError(base::Wrap(base::Error(base::ErrDeadlineExceeded), "get detail")));
  EXPECT_EQ(late.StatusCode, 504);
  EXPECT_EQ(late.Code, "DEADLINE_EXCEEDED");
  EXPECT_EQ(late.ErrorType, "");
  // The wrapping text is kept for a context error, unlike for an APIError, where it is dropped
  // (below).
  EXPECT_EQ(late.Message, "get detail: context deadline exceeded");
  // A status CANCELLED does carry the error type.
  EXPECT_EQ(MustAPI(mapGRPCError(ToError(Status(1, "context canceled")))).ErrorType, "JOB_CANCELLED");

  // An APIError comes back as itself, outer wrapping dropped.
  APIError inner;
  inner.StatusCode = 422;
  inner.Message = "bad part";
  inner.Code = "POISON_PILL_INPUT";
  // Two layers of wrapping, so the search has to go through the whole chain and not just one
  // level.
  base::Error mapped = mapGRPCError(base::Wrap(base::Wrap(ToError(inner), "inner"), "outer"));
  EXPECT_EQ(mapped.message(), "bad part");
  EXPECT_EQ(MustAPI(mapped).StatusCode, 422);
  // A status wrapped by a caller is still found.
  EXPECT_EQ(MustAPI(mapGRPCError(base::Wrap(ToError(Status(16, "")), "call"))).StatusCode, 401);

  // Anything else passes unchanged.
  base::Error plain("decode detail: unexpected end");
  base::Error same = mapGRPCError(plain);
  EXPECT_EQ(same.message(), "decode detail: unexpected end");
  // No APIError is made up for an error of unknown kind, which lets callers tell a local failure
  // from an answer of the engine.
  EXPECT_EQ(base::As<APIError>(same), nullptr);
}

// Numbers outside the known codes, negative ones included, are spelled as Code(n) and do not fail.
TEST(GRPCErrorsTest, CodeNamesAndStatusText) {
  EXPECT_EQ(GRPCCodeName(0), "OK");
  EXPECT_EQ(GRPCCodeName(1), "Canceled");
  EXPECT_EQ(GRPCCodeName(3), "InvalidArgument");
  EXPECT_EQ(GRPCCodeName(16), "Unauthenticated");
  EXPECT_EQ(GRPCCodeName(17), "Code(17)");
  EXPECT_EQ(GRPCCodeName(-2), "Code(-2)");
  EXPECT_EQ(ToError(Status(5, "no such session")).message(), "rpc error: code = NotFound desc = no such session");
}

// callWithHydrateRetry with calls that fail as told, no server needed.
class HydrateRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = VexoClient::New("http://127.0.0.1:9", "t");
    // Records each session id it is asked for, and fails when hydrate_error_ is set. It captures
    // this, so copies of the client still record into the same fixture.
    client_.Hydrator = [this](const base::Ctx& ctx, const std::string& id) -> base::Status {
      hydrated_.push_back(id);
      // Hydration must run with the skip flag set; otherwise a not-cached answer to a call made
      // while hydrating could start another hydration, and so on without end.
      EXPECT_TRUE(HasSkipAutoHydrate(ctx));
      if (!hydrate_error_.empty()) {
        return base::Fail(hydrate_error_);
      }
      return {};
    };
  }

  // The detail is what makes this 410: status 9 by itself maps to 409. Its empty message leaves
  // the status text in place.
  static base::Error NotCached() {
    return ToError(Status(9, "session not cached", {Packed(Detail(pb::ENGINE_ERROR_CODE_SESSION_NOT_CACHED, ""))}));
  }

  // A call that answers from `script` in turn and notes each context's skip flag.
  auto Scripted(std::vector<base::Error> script) {
    // The script lives in the fixture and the returned callable refers to it, so only one script
    // can be in use at a time.
    script_ = std::move(script);
    // Starts the call count again, which lets a test run several scripts one after another.
    skip_flags_.clear();
    return [this](const base::Ctx& ctx) -> base::Result<int> {
      skip_flags_.push_back(HasSkipAutoHydrate(ctx));
      // The number of flags noted so far is the call's position. An empty entry or the end of the
      // script means success, with the position as the value: for {NotCached()} call 0 fails and
      // call 1 returns 1.
      size_t i = skip_flags_.size() - 1;
      if (i < script_.size() && !script_[i].empty()) {
        return base::Fail(script_[i]);
      }
      return static_cast<int>(i);
    };
  }

  VexoClient client_;
  std::vector<std::string> hydrated_;
  // Empty means that hydration succeeds.
  std::string hydrate_error_;
  std::vector<base::Error> script_;
  // One entry for each call made, so its size is also the number of calls.
  std::vector<bool> skip_flags_;
};

TEST_F(HydrateRetryTest, NotCachedHydratesOnceAndRepeatsWithTheSkipFlag) {
  auto r = callWithHydrateRetry(base::Ctx::Background(), &client_, "  abc\t", Scripted({NotCached()}));
  ASSERT_TRUE(r) << r.error().message();
  // 1 is the position of the second call, so the value comes from the repeat and not from the
  // first attempt.
  EXPECT_EQ(*r, 1);
  // The id reaches the hydrator without its surrounding blanks.
  EXPECT_EQ(hydrated_, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(skip_flags_, (std::vector<bool>{false, true}));
}

// One repeat is the limit: two calls, one hydration, and the second failure comes back mapped like
// any other.
TEST_F(HydrateRetryTest, SecondNotCachedIsReturnedWithoutAnotherHydration) {
  auto r = callWithHydrateRetry(base::Ctx::Background(), &client_, "abc", Scripted({NotCached(), NotCached()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(MustAPI(r.error()).StatusCode, 410);
  EXPECT_EQ(MustAPI(r.error()).ErrorType, "ENGINE_SESSION_NOT_CACHED");
  EXPECT_EQ(hydrated_.size(), 1u);
  EXPECT_EQ(skip_flags_.size(), 2u);
}

// Each row takes away one condition for hydrating, and the call must then be made exactly once,
// with its error returned after mapping. The last row has the same status code as NotCached() but
// no detail, and maps to 409, which shows that the engine's code triggers hydration and not the
// status.
TEST_F(HydrateRetryTest, NoHydration) {
  struct Case {
    const char* name;
    base::Ctx ctx;
    std::string id;
    bool hydrator;
    base::Error first;
    int want_http;
  };
  const Case cases[] = {
      {"skip flag", WithSkipAutoHydrate(base::Ctx::Background()), "abc", true, NotCached(), 410},
      {"blank session id", base::Ctx::Background(), " \t", true, NotCached(), 410},
      {"no hydrator", base::Ctx::Background(), "abc", false, NotCached(), 410},
      {"other failure", base::Ctx::Background(), "abc", true, ToError(Status(14, "")), 503},
      {"plain 410 status without the detail", base::Ctx::Background(), "abc", true,
       ToError(Status(9, "gone")), 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hydrated_.clear();
    // Works on a copy, so clearing the hydrator for one row does not affect the rows after it.
    VexoClient client = client_;
    if (!c.hydrator) {
      client.Hydrator = nullptr;
    }
    auto r = callWithHydrateRetry(c.ctx, &client, c.id, Scripted({c.first}));
    ASSERT_FALSE(r);
    EXPECT_EQ(MustAPI(r.error()).StatusCode, c.want_http);
    EXPECT_TRUE(hydrated_.empty());
    EXPECT_EQ(skip_flags_.size(), 1u);
  }
}

// When hydration fails there is no point in repeating the call, so it runs once and its own error
// is returned. The reason for the failed hydration goes to the log only, with the trimmed session
// id.
TEST_F(HydrateRetryTest, FailedHydrationLogsOnceAndReturnsTheFirstError) {
  hydrate_error_ = "load persisted snapshot for \"abc\": not found";
  // Installed before the call, since the one expected line is written during it.
  LogCapture log;
  auto r = callWithHydrateRetry(base::Ctx::Background(), &client_, " abc ", Scripted({NotCached()}));
  ASSERT_FALSE(r);
  APIError e = MustAPI(r.error());
  EXPECT_EQ(e.StatusCode, 410);
  EXPECT_EQ(e.ErrorType, "ENGINE_SESSION_NOT_CACHED");
  // The engine's words, replaced by what the user can do about it.
  EXPECT_EQ(e.Message, kSessionLostMessage);
  EXPECT_EQ(skip_flags_.size(), 1u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "vexoapi: gRPC auto-hydrate failed for session \"abc\": load persisted snapshot for "
                           "\"abc\": not found"}));
}

// An error that is neither a status nor an APIError, such as a reply that could not be decoded,
// keeps its text and type through the retry wrapper.
TEST_F(HydrateRetryTest, PlainErrorOfTheCallPassesThrough) {
  auto r = callWithHydrateRetry(base::Ctx::Background(), &client_, "abc",
                                Scripted({base::Error("decode reply: bad JSON")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode reply: bad JSON");
  EXPECT_EQ(base::As<APIError>(r.error()), nullptr);
}

}  // namespace
}  // namespace spindrake::vexoapi
