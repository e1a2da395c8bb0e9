#pragma once

// The page templates the server parses at start.

#include <vector>

#include "web/template/template.h"

namespace spindrake::server {

// The name of the start page template.
inline constexpr const char* kStartPageTemplate = "start.html";

std::vector<web::tmpl::Source> pageTemplateSources();

}  // namespace spindrake::server
