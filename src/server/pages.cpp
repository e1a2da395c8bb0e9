#include "server/pages.h"

#include <httplib.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "server/diag_log.h"
#include "server/funcmap.h"
#include "server/static_assets.h"
#include "server/templates.h"

namespace spindrake::server {

base::Result<ParsedPages> Pages::Parse(bool devMode) {
  web::tmpl::FuncMap funcMap = buildFuncMap([](std::string_view path) { return staticAssetURL(path); });
  auto templates = loadTemplateSet(funcMap, devMode);
  if (!templates) {
    return base::Fail(templates.error());
  }
  return ParsedPages{std::move(*templates), std::move(funcMap)};
}

base::Result<Pages> Pages::Load(bool devMode, diagLogRing& diag) {
  auto parsed = Parse(devMode);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  return Pages(std::move(*parsed), devMode, diag);
}

base::Result<std::string> Pages::renderToString(std::string_view name, PageData data) const {
  prepareRenderData(data);
  web::tmpl::Set fresh;
  const web::tmpl::Set* set = &templates_;
  if (templatesFromDisk(devMode_)) {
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

void Pages::render(httplib::Response& w, std::string_view name, PageData data) const {
  auto page = renderToString(name, std::move(data));
  if (!page) {
    diag_->Record(fmt::format("render_template:{}", name), page.error());
    w.status = 500;
    w.set_content(page.error().message() + "\n", "text/plain; charset=utf-8");
    return;
  }
  w.status = 200;
  w.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace spindrake::server
