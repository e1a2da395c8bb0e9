#pragma once

// The download names of the application's answers. Names come from request
// paths and from the engine, so none is trusted: a quote, a line break or a
// path in one must not change the header.

#include <string>
#include <string_view>

namespace spindrake::app {

// The name reduced to ASCII letters, digits, '.', '_' and '-' (anything else
// becomes '_'), without leading dots, at most 200 bytes; `fallback` when
// nothing is left.
std::string safeDownloadName(std::string_view name, std::string_view fallback = "download");

// The "Content-Disposition" value of an attachment: the safe name between
// the quotes and, for browsers that read it, the original (valid UTF-8,
// percent-encoded) as filename*.
std::string attachmentDisposition(std::string_view name);

}  // namespace spindrake::app
