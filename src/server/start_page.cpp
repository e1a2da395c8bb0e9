#include <string>

#include "base/log.h"
#include "server/build_info.h"
#include "server/desktop.h"
#include "server/http_server_impl.h"
#include "server/page_templates.h"
#include "server/server.h"
#include "vexoapi/client.h"

namespace spindrake::server {

// Until the full route table lands: the start page on "/", 404 elsewhere.
void buildRouter(Server& server, bool /*devMode*/, HTTPServer& http) {
  auto& svr = http.impl().svr;
  svr.Get("/", [&server](const httplib::Request&, httplib::Response& res) {
    const BuildInfo info = GetBuildInfo();
    base::Json data = {{"Version", info.Version},
                       {"ShortCommit", info.ShortCommit},
                       {"EngineURL", server.client() ? server.client()->BaseURL : std::string()}};
    auto page = server.templates().Execute(kStartPageTemplate, data);
    res.set_header("Cache-Control", "no-store");
    if (!page) {
      server.recordDiagError(std::string("render_template:") + kStartPageTemplate, page.error());
      res.status = 500;
      res.set_content("template rendering error (" + std::string(kStartPageTemplate) + "): " + page.error().message(),
                      "text/plain; charset=utf-8");
      return;
    }
    res.set_content(*page, "text/html; charset=utf-8");
  });
}

}  // namespace spindrake::server
