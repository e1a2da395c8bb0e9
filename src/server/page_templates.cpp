/*
 * Reads the start page template from the embedded assets and returns it as a list of one source,
 * or the read error when that fails.
 */
#include "server/page_templates.h"

#include <string>

#include "assets/assets.h"

namespace spindrake::server {

base::Result<std::vector<web::tmpl::Source>> pageTemplateSources() {
  const std::string path = std::string("templates/") + kStartPageTemplate;
  auto text = assets::EmbeddedAssets().ReadFile(path);
  if (!text) {
    return base::Fail(text.error());
  }
  return std::vector<web::tmpl::Source>{web::tmpl::Source{kStartPageTemplate, std::move(*text)}};
}

}  // namespace spindrake::server
