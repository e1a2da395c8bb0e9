/*
 * Passes a caller's requests on to the engine and hands back its answer or error. The common path
 * gets a client for the caller from engine_, returns at once with that error if there is none, and
 * otherwise makes one client call with the caller's context. Three methods leave that path: the
 * sign-in state goes through a short-lived cache keyed by session token, metrics use the shared
 * client, and the diagnostic facts gather two answers and report failures instead of returning
 * them. The cache is the one piece of state that changes between calls, which is why it is mutable
 * behind const methods.
 */
#include "app/engine_requests.h"

#include "app/engine_clients.h"
#include "vexoapi/client.h"
#include "vexoapi/records_parametric.h"
#include "vexoapi/records_auth.h"
#include "vexoapi/records_gcode.h"
#include "vexoapi/records_pack.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {

EngineRequests::EngineRequests(const Deps& deps) : engine_(deps.engine), report_(deps.report) {}

base::Result<vexoapi::SessionDetailResponse> EngineRequests::ProcessDetail(const Caller& caller,
                                                                           const std::string& id) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->GetProcessDetail(caller.ctx, id);
}

base::Result<vexoapi::PackResponse> EngineRequests::Pack(const Caller& caller, const std::string& id,
                                                         std::int64_t stick) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->GetPack(caller.ctx, id, stick);
}

base::Result<vexoapi::ExtractRemnantPhotoResponse> EngineRequests::ExtractRemnantFromPhoto(
    const Caller& caller, const vexoapi::ExtractRemnantPhotoRequest& photo) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->ExtractRemnantFromPhoto(caller.ctx, photo);
}

base::Result<vexoapi::ParametricGenerateResponse> EngineRequests::GenerateParametric(const Caller& caller,
                                                                                     const std::string& body) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->GenerateParametric(caller.ctx, body);
}

base::Result<vexoapi::AuthMeResponse> EngineRequests::AuthMe(const Caller& caller) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  // The loader below can only signal failure by returning null, so it leaves the real error here
  // for the code after get() to pick up.
  std::optional<base::Error> failed;
  // Keyed by the session token, so that one caller's sign-in state is not given to a caller with
  // another token.
  auto kept = signIn_.get(caller.identity.sessionToken, [&]() -> std::shared_ptr<const vexoapi::AuthMeResponse> {
    auto me = client->GetAuthMe(caller.ctx);
    if (!me) {
      failed = me.error();
      return nullptr;
    }
    return std::make_shared<const vexoapi::AuthMeResponse>(std::move(*me));
  });
  // A null answer without an error recorded by this call still has to fail, so a general message
  // stands in.
  if (!kept) {
    return base::Fail(failed ? *failed : base::Error("failed to get auth me"));
  }
  // The kept object is shared and const; the caller gets a copy of its own.
  return *kept;
}

base::Result<vexoapi::OAuthURLResponse> EngineRequests::OAuthURL(const Caller& caller, const std::string& provider,
                                                                 const std::string& callback) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->GetOAuthURL(caller.ctx, provider, callback);
}

base::Result<vexoapi::AuthSessionResponse> EngineRequests::ExchangeOAuthCode(const Caller& caller,
                                                                             const std::string& provider,
                                                                             const std::string& code,
                                                                             const std::string& callback) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  return client->ExchangeOAuthCode(caller.ctx, provider, code, callback);
}

base::Result<std::string> EngineRequests::Metrics(const Caller& caller) const {
  // The shared client may be used only once configured() holds, so this check comes first.
  if (!engine_.configured()) {
    return base::Fail(base::Error("engine client is not configured"));
  }
  return engine_.shared()->GetMetrics(caller.ctx);
}

base::Status EngineRequests::ReportUIErrors(const Caller& caller,
                                            const std::vector<vexoapi::UIErrorEvent>& events) const {
  auto client = engine_.clientFor(caller);
  if (!client) {
    return base::Fail(client.error());
  }
  // A page reports its errors as it goes away, too.
  return client->ReportUIErrors(base::Ctx::WithoutCancel(caller.ctx), events);
}

// Gathers what it can and does not fail as a whole: a missing client ends it early, while a failed
// health probe still leaves the log files to be fetched.
EngineReportFacts EngineRequests::ReportFacts(const Caller& caller) const {
  EngineReportFacts facts;
  auto client = engine_.clientFor(caller);
  if (!client) {
    facts.healthErr = base::Error("engine client is not configured");
    reportTo(report_, "diagnostics_logs:probe_engine", *facts.healthErr);
    return facts;
  }
  facts.configured = true;
  facts.baseURL = client->BaseURL;
  // Both tokens are handed over so that the report's writer knows which texts to keep out; as a
  // set, equal tokens are held once.
  facts.secrets = {client->EngineToken, client->SessionToken};
  auto h = client->ProbeEngineHealth(caller.ctx);
  if (h) {
    facts.health = std::move(*h);
  } else {
    // Kept in the facts as well as reported, because the diagnostic report shows why health is
    // missing; a log failure below is only reported.
    facts.healthErr = h.error();
    reportTo(report_, "diagnostics_logs:probe_engine", h.error());
  }
  auto logs = client->GetDiagnosticLogs(caller.ctx);
  if (logs) {
    facts.files = std::move(logs->Files);
  } else {
    reportTo(report_, "diagnostics_logs:get_logs", logs.error());
  }
  return facts;
}

}  // namespace spindrake::app
