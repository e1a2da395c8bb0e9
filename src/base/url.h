#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace spindrake::base {

// A URL split the way Go's net/url does it, so that URL texts from flags,
// the environment and the engine read the same as where they came from.
// "localhost:8080" is scheme "localhost" with opaque "8080" (no host);
// "127.0.0.1:8080/" fails (a colon in the first path segment).
struct URL {
  std::string Scheme;    // lower case
  std::string Opaque;    // set when the scheme is followed by no "/"
  std::string User;      // userinfo as written, without "@"
  bool HasUser = false;
  std::string Host;      // host or host:port, brackets kept for IPv6
  std::string Path;      // as written (still escaped)
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;
  std::string Fragment;  // as written, without "#"
  bool OmitHost = false;

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The URL written out again.
  std::string String() const;
};

Result<URL> ParseURL(std::string_view raw);

}  // namespace spindrake::base
