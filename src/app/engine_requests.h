#pragma once

// What a caller asks of the engine alone, with no store involved: a
// session's detail or pack for a view, tracing a remnant from a photo,
// parametric parts, the provider sign-in, the engine's metrics, health and
// logs, and the page errors reported to it. Each is the engine's answer for
// the caller (its context and identity).

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/caller.h"
#include "app/error_report.h"
#include "app/kept_answers.h"
#include "base/error.h"
#include "vexoapi/engine_health.h"
#include "vexoapi/records_diagnostics.h"

namespace spindrake::vexoapi {
struct AuthMeResponse;
struct AuthSessionResponse;
struct ExtractRemnantPhotoRequest;
struct ExtractRemnantPhotoResponse;
struct OAuthURLResponse;
struct PackResponse;
struct ParametricGenerateResponse;
struct SessionDetailResponse;
}  // namespace spindrake::vexoapi

namespace spindrake::app {

class EngineClients;

// What the diagnostic report says of the engine.
struct EngineReportFacts {
  bool configured = false;
  std::string baseURL;
  // The engine token and the caller's sign-in token, which the report and
  // the logs must not carry.
  std::set<std::string> secrets;
  std::optional<vexoapi::EngineHealth> health;
  std::optional<base::Error> healthErr;
  std::vector<vexoapi::DiagnosticLogFile> files;
};

class EngineRequests {
 public:
  struct Deps {
    const EngineClients& engine;
    ErrorFunc report;  // may be absent
  };
  explicit EngineRequests(const Deps& deps);

  base::Result<vexoapi::SessionDetailResponse> ProcessDetail(const Caller& caller, const std::string& id) const;
  base::Result<vexoapi::PackResponse> Pack(const Caller& caller, const std::string& id, std::int64_t stick) const;
  base::Result<vexoapi::ExtractRemnantPhotoResponse> ExtractRemnantFromPhoto(
      const Caller& caller, const vexoapi::ExtractRemnantPhotoRequest& photo) const;
  base::Result<vexoapi::ParametricGenerateResponse> GenerateParametric(const Caller& caller,
                                                                       const std::string& body) const;

  // ---- Sign-in through the engine.
  // The engine's sign-in state for the caller's token. It carries no
  // version: kept a second per token, so that a page shown again and again
  // asks once a second.
  base::Result<vexoapi::AuthMeResponse> AuthMe(const Caller& caller) const;
  base::Result<vexoapi::OAuthURLResponse> OAuthURL(const Caller& caller, const std::string& provider,
                                                   const std::string& callback) const;
  base::Result<vexoapi::AuthSessionResponse> ExchangeOAuthCode(const Caller& caller, const std::string& provider,
                                                               const std::string& code,
                                                               const std::string& callback) const;

  // ---- Diagnostics.
  // The engine's own metrics, asked without the caller's identity.
  base::Result<std::string> Metrics(const Caller& caller) const;
  // Sent whatever the caller's connection does, bounded by the client's own
  // time-out.
  base::Status ReportUIErrors(const Caller& caller, const std::vector<vexoapi::UIErrorEvent>& events) const;
  // The engine's health and log files; failures are reported.
  EngineReportFacts ReportFacts(const Caller& caller) const;

 private:
  const EngineClients& engine_;
  ErrorFunc report_;
  mutable KeptAWhile<vexoapi::AuthMeResponse> signIn_{std::chrono::seconds(1)};
};

}  // namespace spindrake::app
