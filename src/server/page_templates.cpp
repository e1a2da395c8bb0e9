#include "server/page_templates.h"

#include <cstddef>
#include <string>

namespace spindrake::embedded {
extern const unsigned char kStartPageHTML[];
extern const std::size_t kStartPageHTMLSize;
}  // namespace spindrake::embedded

namespace spindrake::server {

std::vector<web::tmpl::Source> pageTemplateSources() {
  return {web::tmpl::Source{
      kStartPageTemplate,
      std::string(reinterpret_cast<const char*>(embedded::kStartPageHTML), embedded::kStartPageHTMLSize)}};
}

}  // namespace spindrake::server
