/*
 * Decides from the Host, Origin and Sec-Fetch-Site headers whether a request may go on, reads its
 * body under a size limit, and parses query and form values. checkRequestSafety tests the host for
 * every method, then the origin for methods that change state; both tests split addresses with
 * splitHost and so agree on what a host is. readRequestBody must run before postFormValues or
 * formValues, which read the body it stored.
 */
#include "server/request_safety.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include <httplib.h>

#include "base/ascii.h"
#include "base/netaddr.h"
#include "server/multipart.h"

namespace spindrake::server {

namespace {


// Host header -> (host without brackets, port, bracketed). Empty host when
// the text is not a host[:port].
struct hostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
  // Stays false on the early returns, which may leave the other fields half filled, so test it
  // before using them.
  bool ok = false;
};

// For example, "[::1]:8080" gives host "::1" and port "8080", "localhost" gives an empty port, and
// ":80" has no host and is not ok.
hostPort splitHost(std::string_view h) {
  hostPort out;
  if (h.empty()) {
    return out;
  }
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) {
      return out;
    }
    out.host = std::string(h.substr(1, close - 1));
    out.bracketed = true;
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return out;
      }
      out.port = std::string(rest.substr(1));
    }
  } else {
    auto colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      if (h.find(':') != colon) {
        return out;  // an IPv6 literal must come in brackets
      }
      out.host = std::string(h.substr(0, colon));
      out.port = std::string(h.substr(colon + 1));
    } else {
      out.host = std::string(h);
    }
  }
  // An empty port passes this test, so "localhost:" reads like "localhost".
  if (!std::all_of(out.port.begin(), out.port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return out;
  }
  out.ok = !out.host.empty();
  return out;
}

bool isIPv4Literal(const std::string& h) {
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

bool isIPv6Literal(std::string h) {
  // A zone ("fe80::1%eth0", written %25 in URLs) is not part of the address.
  if (auto pct = h.find('%'); pct != std::string::npos) {
    h.resize(pct);
  }
  in6_addr a{};
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

// "host:port" with the scheme's default port filled in, lower case.
std::string canonicalOrigin(const hostPort& hp, std::string_view scheme) {
  std::string port = hp.port;
  // "LocalHost" and "localhost:80" thus compare as equal under http, since both become
  // "localhost:80".
  if (port.empty()) {
    port = scheme == "https" ? "443" : "80";
  }
  std::string host = base::ToLowerASCII(hp.host);
  return (hp.bracketed ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

// Loopback addresses and "localhost" pass under every policy; the machine's other addresses and
// its name pass only with listenAll. Other names are refused even if they resolve to this machine,
// so a foreign site's name cannot be used to reach the handlers.
bool hostAllowed(std::string_view hostHeader, const HostPolicy& policy) {
  if (hostHeader.empty()) {
    return true;
  }
  hostPort hp = splitHost(hostHeader);
  if (!hp.ok) {
    return false;
  }
  const bool literal = hp.bracketed ? isIPv6Literal(hp.host) : isIPv4Literal(hp.host);
  // Brackets are for IPv6 only, so a bracketed name stops here and does not go on to the name
  // comparison.
  if (hp.bracketed && !literal) {
    return false;
  }
  if (literal) {
    // A zone ("fe80::1%25eth0") names the interface, not the address.
    const std::string_view ip = std::string_view(hp.host).substr(0, hp.host.find('%'));
    if (base::IsLoopbackIP(ip)) {
      return true;
    }
    if (!policy.listenAll) {
      return false;
    }
    // The policy's own function, when set, takes the place of the lookup of this machine's
    // addresses.
    return policy.isOwnAddress ? policy.isOwnAddress(ip) : base::IsOwnIP(ip);
  }
  std::string name = base::ToLowerASCII(hp.host);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();  // the fully qualified form of the same name
  }
  if (name == "localhost") {
    return true;
  }
  // The host "." has become an empty name by now; without the middle test it would match a machine
  // name that is not set.
  return policy.listenAll && !policy.machineHostName.empty() && name == base::ToLowerASCII(policy.machineHostName);
}

bool isUnsafeMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Headers count only when present, and a request with neither passes as coming from no browser.
// When both are there, both must agree.
bool sameOriginOrNoBrowser(std::string_view hostHeader, std::optional<std::string_view> origin,
                           std::optional<std::string_view> secFetchSite) {
  if (secFetchSite) {
    std::string site = base::ToLowerASCII(*secFetchSite);
    // Browsers send "none" when the user opens an address directly. "same-site" is refused, as it
    // also covers other ports and sibling hosts.
    if (site != "same-origin" && site != "none") {
      return false;
    }
  }
  if (origin) {
    std::string_view o = *origin;
    // This server speaks plain HTTP, so its own pages have an http origin;
    // "null" (sandboxed or file pages) and other schemes are other origins.
    constexpr std::string_view scheme = "http";
    if (!o.starts_with("http://")) {
      return false;
    }
    o.remove_prefix(7);
    if (!o.empty() && o.back() == '/') {
      o.remove_suffix(1);
    }
    // Ports count as well: a page from port 3000 may not post to port 8080 of the same host. An
    // empty Host, which hostAllowed lets through, fails here once an Origin was sent.
    hostPort from = splitHost(o);
    hostPort to = splitHost(hostHeader);
    if (!from.ok || !to.ok) {
      return false;
    }
    // The page's address must be the one this request was sent to.
    if (canonicalOrigin(from, scheme) != canonicalOrigin(to, scheme)) {
      return false;
    }
  }
  return true;
}

// The two flags tell an absent header from an empty one: an empty Origin that was sent is checked
// and refused for an unsafe method.
std::optional<SafetyRefusal> checkRequestSafety(std::string_view method, std::string_view hostHeader,
                                                std::string_view origin, std::string_view secFetchSite,
                                                bool hasOrigin, bool hasSecFetchSite, const HostPolicy& policy) {
  if (!hostAllowed(hostHeader, policy)) {
    return SafetyRefusal{403, "Forbidden: unknown host\n"};
  }
  if (isUnsafeMethod(method) &&
      !sameOriginOrNoBrowser(hostHeader, hasOrigin ? std::optional<std::string_view>(origin) : std::nullopt,
                             hasSecFetchSite ? std::optional<std::string_view>(secFetchSite) : std::nullopt)) {
    return SafetyRefusal{403, "Forbidden: cross-origin request\n"};
  }
  return std::nullopt;
}

const std::string& localHostName() {
  static const std::string name = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    // The call gets one byte less than the buffer holds, so the zeroed last byte ends the string
    // even if the name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) {
      return std::string();
    }
    return std::string(buf);
  }();
  return name;
}

// On Complete a multipart form is in req.files and another body in req.body; Truncated leaves the
// first `max` bytes in req.body. TooLarge and Failed store neither. A limit of 0 picks the default
// for the kind of body.
BodyOutcome readRequestBody(httplib::Request& req, const httplib::ContentReader& reader, const BodyLimit& limit) {
  const bool multipart = req.is_multipart_form_data();
  const std::size_t max = limit.max != 0 ? limit.max : (multipart ? kUploadBodyLimit : kDefaultBodyLimit);
  bool over = false;
  bool ok = false;
  if (multipart) {
    // A form cut short is no form: over any limit it is refused.
    auto boundary = MultipartBoundary(req.get_header_value("Content-Type"));
    if (!boundary) {
      return BodyOutcome::Failed;
    }
    MultipartLimits limits;
    limits.memoryBudget = max;
    MultipartParser parser(*boundary, limits);
    std::size_t total = 0;
    base::Status parsed;
    ok = reader([&](const char* data, std::size_t n) {
      // Written as a subtraction because total + n could overflow, while total stays within max.
      // With max 100 and total 90, a piece of 10 passes and one of 11 stops the read.
      if (n > max - total) {
        over = true;
        return false;
      }
      total += n;
      parsed = parser.Write(std::string_view(data, n));
      return static_cast<bool>(parsed);
    });
    // Tested before `ok`, because stopping the reader from the callback also makes it report
    // failure, and the size reason would be lost.
    if (over || (!parsed && parsed.error().Is(ErrMultipartTooLarge))) {
      return BodyOutcome::TooLarge;
    }
    auto form = ok && parsed ? parser.Finish() : base::Result<MultipartForm>(base::Fail(std::string("unread")));
    if (!form) {
      return BodyOutcome::Failed;
    }
    // Built aside and moved in at the end, so that a file that cannot be read leaves req.files as
    // it was.
    httplib::MultipartFormDataMap files;
    for (auto& [name, value] : form->values) {
      files.emplace(name, httplib::MultipartFormData{name, std::move(value), "", ""});
    }
    for (const MultipartFile& f : form->files) {
      auto content = f.ReadAll();
      if (!content) {
        return BodyOutcome::Failed;
      }
      files.emplace(f.field, httplib::MultipartFormData{f.field, std::move(*content), f.filename, f.contentType});
    }
    req.files = std::move(files);
    return BodyOutcome::Complete;
  }
  std::string body;
  ok = reader([&](const char* data, std::size_t n) {
    if (n > max - body.size()) {
      // Fills up to exactly the limit: with max 100 and 90 bytes held, a piece of 30 adds its
      // first 10.
      body.append(data, max - body.size());
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) {
    if (limit.over == BodyLimit::Over::Refuse) {
      return BodyOutcome::TooLarge;
    }
    req.body = std::move(body);
    return BodyOutcome::Truncated;
  }
  if (!ok) {
    return BodyOutcome::Failed;
  }
  req.body = std::move(body);
  return BodyOutcome::Complete;
}

namespace {

// Pairs one by one, so that one malformed pair loses only itself.
void addPairs(base::FormValues& into, std::string_view text) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    auto parsed = base::ParseQuery(pair);
    if (!parsed) {
      continue;
    }
    for (auto& [k, vs] : *parsed) {
      auto& dst = into[k];
      // Repeated keys gather their values in order: "a=1&b=2&a=3" gives 1 and 3 under "a".
      dst.insert(dst.end(), vs.begin(), vs.end());
    }
  }
}

// Letter case, blanks around the media type and parameters such as "; charset=utf-8" do not
// matter.
bool isURLEncodedForm(const httplib::Request& req) {
  std::string ct = base::ToLowerASCII(req.get_header_value("Content-Type"));
  std::string_view media = ct;
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
    media.remove_suffix(1);
  }
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) {
    media.remove_prefix(1);
  }
  return media == "application/x-www-form-urlencoded";
}

}  // namespace

base::FormValues queryValues(const httplib::Request& req) {
  base::FormValues out;
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    addPairs(out, target.substr(q + 1));
  }
  return out;
}

base::FormValues postFormValues(const httplib::Request& req) {
  base::FormValues out;
  if (isURLEncodedForm(req)) {
    addPairs(out, req.body);
  }
  return out;
}

// Body values come before query values under the same key, so a caller that takes the first one
// gets the body's.
base::FormValues formValues(const httplib::Request& req) {
  base::FormValues out = postFormValues(req);
  for (auto& [k, vs] : queryValues(req)) {
    auto& dst = out[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return out;
}

// Either end is cut only where it matches: "/process/42/status" with "/process/" and "/status"
// gives "42", and a path that matches neither comes back whole.
std::string pathBetween(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (path.starts_with(prefix)) {
    path.remove_prefix(prefix.size());
  }
  if (path.ends_with(suffix)) {
    path.remove_suffix(suffix.size());
  }
  return std::string(path);
}

}  // namespace spindrake::server
