#pragma once

// What every handler area is built over: the engine clients (whose
// per-caller copies the application chooses), the page templates and the
// diagnostic ring. An area
// is a small class over this and the few other pieces it needs; its route
// handlers are its public methods, listed in the route table (routes.cpp).
// No HTTP library headers here.

#include <string>
#include <string_view>

#include "app/caller.h"
#include "base/ctx.h"
#include "base/error.h"
#include "server/render_data.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace spindrake::app {
class EngineClients;
}
namespace spindrake::web::tmpl {
class Set;
}

namespace spindrake::server {

class Pages;
class diagLogRing;
struct RequestView;

struct CoreDeps {
  const app::EngineClients& engine;
  const Pages& pages;
  diagLogRing& diag;
};

class HandlerArea {
 public:
  using HTTPRequest = httplib::Request;
  using HTTPResponse = httplib::Response;

 protected:
  explicit HandlerArea(const CoreDeps& core) : core_(core) {}

  // The request's own context (RequestContext) with one deadline, the
  // engine client's time-out, for all the engine calls made to answer it:
  // every engine call made for the request takes it. Answers that stream
  // for longer (progress events) take RequestContext itself.
  base::Ctx requestCtx(const httplib::Request& req) const;
  // The request's caller for the application's operations: requestCtx and
  // the caller's identity; `on` another context instead (a stream's own).
  app::Caller caller(const httplib::Request& req) const;
  app::Caller caller(const httplib::Request& req, base::Ctx on) const;
  bool hasEngineClient() const;
  void render(httplib::Response& w, std::string_view name, PageData data) const;
  base::Result<std::string> renderToString(std::string_view name, PageData data) const;
  const web::tmpl::Set& templates() const;
  bool devMode() const;
  // Records err (when set) in the diagnostic ring under `context`.
  void recordDiagError(std::string_view context, const base::Error& err) const;

  const CoreDeps& core() const { return core_; }

 private:
  CoreDeps core_;
};

}  // namespace spindrake::server
