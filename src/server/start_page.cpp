/*
 * Answers the index route with a page rendered from the build information and the engine's
 * address. A template failure is recorded as a diagnostic and answered with a plain-text 500.
 */
#include <string>

#include "base/log.h"
#include "server/build_info.h"
#include "server/desktop.h"
#include "server/http_server_impl.h"
#include "server/page_templates.h"
#include "server/server.h"
#include "vexoapi/client.h"

namespace spindrake::server {

// A minimal start page until the template set's index handler lands.
void Server::handleIndex(const HTTPRequest& /*req*/, HTTPResponse& res) {
  const BuildInfo info = GetBuildInfo();
  // With no client the address is an empty string, so the template still finds the key.
  base::Json data = {{"Version", info.Version},
                     {"ShortCommit", info.ShortCommit},
                     {"EngineURL", client() ? client()->BaseURL : std::string()}};
  // Rendering finishes before the response is touched, so a failure cannot leave half a page.
  auto page = templates().Execute(kStartPageTemplate, data);
  if (!page) {
    recordDiagError(std::string("render_template:") + kStartPageTemplate, page.error());
    res.status = 500;
    res.set_content("template rendering error (" + std::string(kStartPageTemplate) + "): " + page.error().message(),
                    "text/plain; charset=utf-8");
    return;
  }
  res.set_content(*page, "text/html; charset=utf-8");
}

}  // namespace spindrake::server
