#pragma once

// The page data handed to templates, and the one place that completes it
// before every render.
//
// A view-model map is a JSON object of keys a page reads ("Solids",
// "Settings", ...); records inside it are in their JSON forms. A record
// passed to a template on its own (a bend setup card, a pack) is wrapped in
// PageRecord and goes through untouched.

#include <variant>

#include "base/json.h"

namespace spindrake::server {

struct PageRecord {
  base::Json value;
};

using PageData = std::variant<base::Json, PageRecord>;

// Completes a view-model map in place without overwriting what the handler
// set: build identity, flags, unit system, active solid and its stock,
// settings with their defaults, chuck limits and the grouped part list.
// Anything else is left as it is. Never fails.
void prepareRenderData(PageData& data);
void prepareRenderData(base::Json& data);

}  // namespace spindrake::server
