#pragma once

// The page templates and their rendering: complete the data, execute the
// template into a buffer, write the page in one piece or the error alone.
// No HTTP library headers here.

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/render_data.h"
#include "web/template/template.h"

namespace httplib {
struct Response;
}

namespace spindrake::server {

class diagLogRing;

// The templates parsed, before a server takes them: parsing needs nothing
// else, so it can run while the rest of start-up does.
struct ParsedPages {
  web::tmpl::Set templates;
  web::tmpl::FuncMap funcMap;
};

class Pages {
 public:
  // Fails only when the templates cannot be parsed.
  static base::Result<ParsedPages> Parse(bool devMode);
  static base::Result<Pages> Load(bool devMode, diagLogRing& diag);
  Pages(ParsedPages parsed, bool devMode, diagLogRing& diag)
      : Pages(std::move(parsed.templates), std::move(parsed.funcMap), devMode, diag) {}

  // Completes the data, then executes the template into a buffer ("template
  // rendering error (NAME): ..."); in development mode of a non-release build
  // the set is parsed from disk first ("template parse error: ...").
  base::Result<std::string> renderToString(std::string_view name, PageData data) const;
  // 200 with the page, or 500 with the error text alone (recorded as
  // "render_template:NAME"); never a partial page.
  void render(httplib::Response& w, std::string_view name, PageData data) const;

  const web::tmpl::Set& templates() const { return templates_; }
  bool devMode() const { return devMode_; }
  void replaceTemplatesForTest(web::tmpl::Set set) { templates_ = std::move(set); }

 private:
  Pages(web::tmpl::Set templates, web::tmpl::FuncMap funcMap, bool devMode, diagLogRing& diag)
      : templates_(std::move(templates)), funcMap_(std::move(funcMap)), devMode_(devMode), diag_(&diag) {}

  web::tmpl::Set templates_;
  web::tmpl::FuncMap funcMap_;
  bool devMode_ = false;
  diagLogRing* diag_;
};

}  // namespace spindrake::server
