/*
 * Carries out what the handler areas share by forwarding to the engine clients, pages and
 * diagnostic ring that core_ holds by reference, so those three must outlive every area.
 */
#include "server/handler_area.h"

#include "server/diag_log.h"
#include "app/engine_clients.h"
#include "server/caller_identity.h"
#include "server/http_server.h"
#include "server/pages.h"

namespace spindrake::server {

base::Ctx HandlerArea::requestCtx(const httplib::Request& req) const {
  return RequestContextWithEngineBudget(req, core_.engine.callTimeout());
}

app::Caller HandlerArea::caller(const httplib::Request& req) const { return caller(req, requestCtx(req)); }

// The identity still comes from req and only the context is replaced: callTimeout is not applied
// here, so `on` must already carry whatever deadline the engine calls are to have.
app::Caller HandlerArea::caller(const httplib::Request& req, base::Ctx on) const {
  return app::Caller{std::move(on), callerIdentityOf(req)};
}

bool HandlerArea::hasEngineClient() const { return core_.engine.configured(); }

void HandlerArea::render(httplib::Response& w, std::string_view name, PageData data) const {
  core_.pages.render(w, name, std::move(data));
}

base::Result<std::string> HandlerArea::renderToString(std::string_view name, PageData data) const {
  return core_.pages.renderToString(name, std::move(data));
}

const web::tmpl::Set& HandlerArea::templates() const { return core_.pages.templates(); }

bool HandlerArea::devMode() const { return core_.pages.devMode(); }

void HandlerArea::recordDiagError(std::string_view context, const base::Error& err) const {
  core_.diag.Record(context, err);
}

}  // namespace spindrake::server
