#include "server/handler_area.h"

#include "server/diag_log.h"
#include "server/engine_access.h"
#include "server/http_server.h"
#include "server/pages.h"
#include "vexoapi/client.h"
#include "vexoapi/executor.h"

namespace spindrake::server {

vexoapi::VexoClient HandlerArea::clientFor(const httplib::Request& req) const {
  return core_.engine.clientFor(req);
}

vexoapi::VexoClient HandlerArea::clientFor(const RequestView& req) const { return core_.engine.clientFor(req); }

base::Ctx HandlerArea::requestCtx(const httplib::Request& req) const {
  const auto& client = core_.engine.shared();
  return RequestContextWithEngineBudget(
      req, client ? client->CallTimeout() : std::chrono::milliseconds(vexoapi::kEngineHTTPTimeout));
}

bool HandlerArea::hasEngineClient() const { return core_.engine.shared() != nullptr; }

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
