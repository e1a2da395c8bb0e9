#pragma once

// The session settings patch: which request fields the settings update
// reads, how each is parsed and under which keys it lands, and how a JSON
// body is merged in with its spelling rules. Nothing is defaulted or
// range-checked here; the engine owns validation.

#include <string_view>

#include "app/error_report.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace spindrake::server {

// The patch of one settings request: the form fields (query and url-encoded
// body), then, when `contentType` contains "application/json" and the body
// holds a JSON object, its members over them and the spelling rules. A body
// that does not decode is ignored. `onError` (may be empty) receives
// "settings:post_options_form_decode" for a form options text that is not a
// JSON object. Always an object.
base::Json buildSettingsPatch(const base::FormValues& form, std::string_view contentType, std::string_view body,
                              const app::ErrorFunc& onError);

}  // namespace spindrake::server
