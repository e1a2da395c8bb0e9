#pragma once

// The page templates the server parses at start.

#include <vector>

#include "base/error.h"
#include "web/template/template.h"

namespace spindrake::server {

// The name of the start page template.
inline constexpr const char* kStartPageTemplate = "start.html";

// The embedded page templates.
base::Result<std::vector<web::tmpl::Source>> pageTemplateSources();

}  // namespace spindrake::server
