#pragma once

// The page templates and their rendering: complete the data, execute the
// template into a buffer, write the page in one piece or the error alone.
// No HTTP library headers here.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/funcmap.h"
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

  // What a page is made from, for keeping it: `text` names the page's data
  // in full, and may name objects by their address when `pins` holds them
  // (weakly: an entry whose object has gone is dropped, so that an address
  // never stands for another object, and nothing kept outlives its session).
  struct Key {
    std::string text;
    std::vector<std::weak_ptr<const void>> pins;
  };
  // The page `name` renders to with the data `build` makes: the same page
  // as a moment ago when `key` equals that page's key and the assets it
  // named keep their URLs; else rendered afresh, and kept unless it read the
  // clock. Without a key, or with templates read from disk, it is rendered
  // every time. Errors as renderToString.
  base::Result<std::shared_ptr<const std::string>> renderKept(std::string_view name, const Key* key,
                                                              const std::function<PageData()>& build) const;
  // Writes such a page as render does: 200 with it, or 500 with the error.
  void write(httplib::Response& w, std::string_view name,
             const base::Result<std::shared_ptr<const std::string>>& page) const;

  const web::tmpl::Set& templates() const { return templates_; }
  bool devMode() const { return devMode_; }
  void replaceTemplatesForTest(web::tmpl::Set set);
  // Pages kept, and their bytes.
  std::pair<std::size_t, std::size_t> keptForTest() const;

 private:
  Pages(web::tmpl::Set templates, web::tmpl::FuncMap funcMap, bool devMode, diagLogRing& diag);

  class KeptPages;
  // Whether each function that looked outside still answers as noted.
  bool lookupsUnchanged(const std::vector<RenderNotes::Lookup>& lookups) const;

  web::tmpl::Set templates_;
  web::tmpl::FuncMap funcMap_;
  bool devMode_ = false;
  diagLogRing* diag_;
  std::shared_ptr<KeptPages> kept_;
};

}  // namespace spindrake::server
