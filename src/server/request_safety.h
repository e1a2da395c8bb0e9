#pragma once

// What every request passes before a handler runs: the Host check against
// DNS rebinding, the same-origin check of state-changing methods, and body
// reading under a limit. Also the form readers that keep query and body
// values apart. No HTTP library headers here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "server/routes.h"

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace spindrake::server {

// Which names a request's Host header may give. A page on another site can
// make a browser send requests to a name it controls that resolves to this
// machine (DNS rebinding); only names that are this machine's own pass.
struct HostPolicy {
  // The server listens on every interface: this machine's host name and
  // the addresses of its interfaces pass too, not only loopback.
  bool listenAll = false;
  // This machine's host name (used with listenAll).
  std::string machineHostName{};
  // Whether an address literal is one of this machine's (used with
  // listenAll); empty: the system's interfaces are asked.
  std::function<bool(std::string_view)> isOwnAddress{};
};

// True when the Host header names this machine: "localhost" or a loopback
// address literal (IPv6 in brackets), in any letter case, with or without a
// port; with listenAll, also its host name and interface addresses. A
// request without Host passes: no browser sends one.
bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy);

// POST, PUT, PATCH and DELETE.
bool isUnsafeMethod(std::string_view method);

// For a state-changing request: true unless a browser says it comes from
// another origin. "Sec-Fetch-Site" must be "same-origin" or "none"; an
// "Origin" must be http(s)://<the request's Host>. Without either header the
// request comes from no browser (curl, the MCP server) and passes.
bool sameOriginOrNoBrowser(std::string_view hostHeader, std::optional<std::string_view> origin,
                           std::optional<std::string_view> secFetchSite);

struct SafetyRefusal {
  int status = 403;
  std::string message;
};

// The refusal for a request, or none when it may go on.
std::optional<SafetyRefusal> checkRequestSafety(std::string_view method, std::string_view hostHeader,
                                                std::string_view origin, std::string_view secFetchSite,
                                                bool hasOrigin, bool hasSecFetchSite, const HostPolicy& policy);

// This machine's host name, asked once.
const std::string& localHostName();

enum class BodyOutcome {
  Complete,   // the whole body is in req.body (or req.files for a multipart form)
  Truncated,  // the first `max` bytes are there (a Deliver limit); the rest was not read
  TooLarge,   // over a Refuse limit; nothing usable was kept
  Failed,     // the body could not be read (malformed, or the client went away)
};

// Reads the body under `limit` (zero max: 4 MiB, multipart forms 1 GiB):
// a multipart form into req.files, anything else into req.body as it came.
// Url-encoded bodies are not parsed into req.params (see the form readers).
BodyOutcome readRequestBody(httplib::Request& req, const httplib::ContentReader& reader, const BodyLimit& limit);

// The query string's values.
base::FormValues queryValues(const httplib::Request& req);
// The values of an "application/x-www-form-urlencoded" body; empty for other
// bodies. A malformed body gives what could be read before the fault.
base::FormValues postFormValues(const httplib::Request& req);
// Both, the body's values of a key before the query's.
base::FormValues formValues(const httplib::Request& req);

// The part of a route's path between `prefix` and `suffix`, each cut only
// where it stands ("/process/ID/pack" with "/process/" and "/pack": "ID").
std::string pathBetween(std::string_view path, std::string_view prefix, std::string_view suffix);

}  // namespace spindrake::server
