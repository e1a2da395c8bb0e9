// Page rendering: complete the data, pick the template set, render into a
// buffer and write the page in one piece, or the error and nothing else.

#include <httplib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "fmt/format.h"
#include "server/render_data.h"
#include "server/server.h"
#include "server/templates.h"

namespace spindrake::server {

// Takes the data by value because prepareRenderData completes it in place before the template
// reads it.
base::Result<std::string> Server::renderToString(std::string_view name, PageData data) {
  prepareRenderData(data);
  web::tmpl::Set fresh;
  // Points at the server's own set unless templates come from disk; `fresh` is declared out here
  // so that the set it holds still lives when Execute runs.
  const web::tmpl::Set* set = &templates_;
  if (templatesFromDisk(devMode_)) {
    // Parsed again on each such call, so an edited template shows at the next render, and a parse
    // error fails that render only.
    auto parsed = parseTemplateSet(base::DiskTree(std::filesystem::current_path()), funcMap_);
    if (!parsed) {
      return base::Fail(base::Wrapf(parsed.error(), "template parse error: {}"));
    }
    fresh = std::move(*parsed);
    set = &fresh;
  }
  const base::Json& dot = std::holds_alternative<base::Json>(data) ? std::get<base::Json>(data)
                                                                    : std::get<PageRecord>(data).value;
  auto out = set->Execute(name, dot);
  if (!out) {
    return base::Fail(base::Wrapf(out.error(), "template rendering error ({}): {}", name));
  }
  return out;
}

void Server::render(httplib::Response& w, std::string_view name, PageData data) {
  auto page = renderToString(name, std::move(data));
  if (!page) {
    // The template name goes into the recorded error, so that it tells which page failed.
    recordDiagError(fmt::format("render_template:{}", name), page.error());
    w.status = 500;
    w.set_content(page.error().message() + "\n", "text/plain; charset=utf-8");
    return;
  }
  w.status = 200;
  w.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace spindrake::server
