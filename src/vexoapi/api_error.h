#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace spindrake::vexoapi {

struct HTTPResponse;

// One suggested fix for a keep-out collision.
struct KeepOutResolutionSuggestion {
  std::string Action;
  std::string Label;
  std::string Detail;
  std::optional<double> DeltaMm;  // "delta_mm", left out when absent
};

// A cut's collision with a roller keep-out zone of the rotary chuck.
struct KeepOutCollisionDiagnostic {
  std::string ID;
  std::string Kind;
  std::string Severity;
  std::string ZoneLabel;
  double ZoneStartXMm = 0;
  double ZoneEndXMm = 0;
  double OverlapStartXMm = 0;
  double OverlapEndXMm = 0;
  std::string FeatureLabel;
  bool Blocked = false;
  bool M0PauseInjected = false;
  std::string Message;
  std::optional<std::vector<KeepOutResolutionSuggestion>> Suggestions;  // null when none
};

base::Json ToJSON(const KeepOutResolutionSuggestion& s);
base::Json ToJSON(const KeepOutCollisionDiagnostic& d);

// Plain decoding: a value of the wrong type is skipped (the field keeps its
// zero value) and reported by returning false; the other keys are still read.
bool DecodeKeepOutResolutionSuggestion(const base::Json& v, KeepOutResolutionSuggestion* out);
bool DecodeKeepOutCollisionDiagnostic(const base::Json& v, KeepOutCollisionDiagnostic* out);

// The failure record of every engine call. Its text is Message, exactly.
struct APIError {
  std::int64_t StatusCode = 0;
  std::string Message;
  std::string Code;
  std::string ErrorType;
  std::vector<std::string> Reasons;
  std::vector<std::string> ValidationErrors;
  std::int64_t RetryAfter = 0;  // seconds; 0 when absent or unreadable
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;
  std::string RawBody;  // the whole body as read; never written out as JSON

  const std::string& Error() const { return Message; }
};

// An error value carrying `e`, found again with base::As<APIError> through
// any wrapping.
base::Error ToError(APIError e);

// The engine itself failed, not a request to it; handlers relay these like
// any engine answer, so the user reads what happened instead of a transport
// text. The engine is not restarted while the application runs.
inline constexpr std::string_view kEngineStoppedMessage =
    "The CAM engine has stopped. Restart Spindrake to continue.";
// A session the engine no longer holds that could not be put back.
inline constexpr std::string_view kSessionLostMessage =
    "This session is no longer open in the CAM engine and could not be reopened. Upload the model again to "
    "continue.";
// "The CAM engine did not answer within 60 s."
std::string EngineTimeoutMessage(std::chrono::milliseconds budget);
// 504 with that message; the error's own text is `text`, and it still tests
// as `cls` (the deadline's class).
base::Error EngineTimeoutError(std::chrono::milliseconds budget, std::string text, const base::ErrorClass& cls);
// 503 with kEngineStoppedMessage; the error's own text is `text`.
base::Error EngineStoppedError(std::string text);

// Turns a failed engine answer into an APIError (as an error value).
base::Error parseAPIError(const HTTPResponse& resp);

// The leading signed decimal integer of a "Retry-After" value, else 0.
std::int64_t ParseRetryAfterSeconds(std::string_view value);

}  // namespace spindrake::vexoapi
