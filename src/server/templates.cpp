/*
 * Gathers page template sources from a file tree and parses them into one set, after choosing
 * between the working directory and the embedded assets. loadTemplateSet makes that choice on each
 * call and hands the tree to parseTemplateSet, which takes its sources from templateSources. The
 * first failure ends the chain and its error is passed up.
 */
#include "server/templates.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "assets/assets.h"
#include "server/build_info.h"

namespace spindrake::server {

base::Result<std::vector<web::tmpl::Source>> templateSources(const base::FileTree& tree) {
  auto paths = tree.Glob("templates/*.html");
  if (!paths) {
    return base::Fail(paths.error());
  }
  if (paths->empty()) {
    return base::Fail("html/template: pattern matches no files: `templates/*.html`");
  }
  std::vector<web::tmpl::Source> sources;
  sources.reserve(paths->size());
  for (const std::string& path : *paths) {
    auto text = tree.ReadFile(path);
    if (!text) {
      return base::Fail(text.error());
    }
    // The name starts after the last slash, so "templates/index.html" is stored as "index.html".
    sources.push_back(web::tmpl::Source{path.substr(path.rfind('/') + 1), std::move(*text)});
  }
  return sources;
}

base::Result<web::tmpl::Set> parseTemplateSet(const base::FileTree& tree, const web::tmpl::FuncMap& funcMap) {
  auto sources = templateSources(tree);
  if (!sources) {
    return base::Fail(sources.error());
  }
  return web::tmpl::Set::Parse(*sources, funcMap);
}

bool templatesFromDisk(bool devMode) {
  if (!devMode || IsReleaseBuild()) {
    return false;
  }
  // With an error_code, exists does not throw; a failed lookup gives false.
  std::error_code ec;
  return std::filesystem::exists("templates", ec);
}

base::Result<web::tmpl::Set> loadTemplateSet(const web::tmpl::FuncMap& funcMap, bool devMode) {
  if (templatesFromDisk(devMode)) {
    return parseTemplateSet(base::DiskTree(std::filesystem::current_path()), funcMap);
  }
  return parseTemplateSet(assets::EmbeddedAssets(), funcMap);
}

}  // namespace spindrake::server
