#pragma once

// The set of page templates: every "templates/*.html" of the embedded asset
// tree, or of the working directory in development mode of a build that is
// not a release (so edits show on the next render).

#include <string>
#include <vector>

#include "base/embedfs.h"
#include "base/error.h"
#include "web/template/template.h"

namespace spindrake::server {

// Every "templates/*.html" of `tree`, each named by its file name.
base::Result<std::vector<web::tmpl::Source>> templateSources(const base::FileTree& tree);

// Parses the templates of `tree` with the function map installed.
base::Result<web::tmpl::Set> parseTemplateSet(const base::FileTree& tree, const web::tmpl::FuncMap& funcMap);

// Whether templates come from disk: development mode, not a release build,
// and a "templates" folder in the working directory.
bool templatesFromDisk(bool devMode);

// The set as start-up parses it (disk or embedded, no fall-back between
// them). Errors are the parser's; the caller wraps them.
base::Result<web::tmpl::Set> loadTemplateSet(const web::tmpl::FuncMap& funcMap, bool devMode);

}  // namespace spindrake::server
