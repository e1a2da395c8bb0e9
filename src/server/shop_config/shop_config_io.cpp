/*
 * Turns raw httplib requests into form values and JSON documents for the shop handlers, and writes
 * their JSON answers. The form reader checks the content type with a small token scanner, parses
 * the body only when it is URL-encoded, then appends the query's values. The key folding prepares
 * a parsed object for record decoding. Nothing here keeps state between calls.
 */
#include "server/shop_config/shop_config_io.h"

#include <httplib.h>

#include "base/ascii.h"
#include "base/fold.h"
#include "base/text_space.h"
#include "server/engine_reply.h"

namespace spindrake::server::shopio {

namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::size_t tokenEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && isTokenChar(static_cast<unsigned char>(s[from]))) {
    ++from;
  }
  return from;
}

// The lower-case media type of a Content-Type value ("type/subtype"), with
// its parameters left unread.
base::Result<std::string> mediaType(std::string_view value) {
  // Without a ';' find gives npos and the whole value is kept. " Text/HTML ; charset=utf-8"
  // becomes "Text/HTML" here and "text/html" on return.
  std::string_view media = base::TrimSpace(value.substr(0, value.find(';')));
  std::size_t slash = tokenEnd(media, 0);
  if (slash == 0) {
    return base::Fail("mime: no media type");
  }
  if (slash >= media.size() || media[slash] != '/') {
    return base::Fail("mime: expected slash after first token");
  }
  std::size_t end = tokenEnd(media, slash + 1);
  if (end == slash + 1) {
    return base::Fail("mime: expected token after slash");
  }
  if (end != media.size()) {
    return base::Fail("mime: unexpected content after media subtype");
  }
  return base::ToLowerASCII(media);
}

}  // namespace

std::string rawQuery(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string rawPath(const httplib::Request& req) { return req.target.substr(0, req.target.find('?')); }

base::Result<base::FormValues> parseRequestForm(const httplib::Request& req) {
  base::FormValues form;
  // Keeps the earliest error while parsing goes on: a content type or body error outranks a query
  // error, and is reported only after the query was tried. The size check alone returns at once.
  std::optional<base::Error> first;
  std::string type = req.get_header_value("Content-Type");
  if (type.empty()) {
    type = "application/octet-stream";
  }
  auto media = mediaType(type);
  if (!media) {
    first = media.error();
  } else if (*media == "application/x-www-form-urlencoded") {
    if (req.body.size() > kFormBodyLimit) {
      return base::Fail("http: POST too large");
    }
    auto body = base::ParseQuery(req.body);
    if (!body) {
      first = body.error();
    } else {
      form = std::move(*body);
    }
  }
  auto query = base::ParseQuery(rawQuery(req));
  if (!query && !first) {
    first = query.error();
  }
  if (first) {
    return base::Fail(*first);
  }
  // A failed query has returned by now, so *query holds a value. With body a=1 and query a=2,
  // form["a"] ends as 1, 2.
  for (auto& [k, vs] : *query) {
    auto& dst = form[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return form;
}

base::Json foldObjectKeys(const base::Json& doc, const std::vector<std::string_view>& keys) {
  if (!doc.is_object()) {
    return doc;
  }
  base::Json out = doc;
  for (std::string_view key : keys) {
    if (out.contains(key)) {
      continue;
    }
    // The search reads doc, not out, so keys added for earlier names play no part in it. The value
    // is copied under the wanted name, and the key as sent stays beside it.
    for (const auto& [k, v] : doc.items()) {
      if (base::EqualFold(k, key)) {
        out[std::string(key)] = v;
        break;
      }
    }
  }
  return out;
}

bool isJSONText(std::string_view text) { return !base::TrimSpace(text).empty() && base::ParseJSON(text).has_value(); }

void writeJSONText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  setContent(res, std::move(text), "application/json");
}

void writeJSON(httplib::Response& res, int status, const base::Json& body) {
  writeJSONText(res, status, base::DumpJSONForHTML(body) + "\n");
}

}  // namespace spindrake::server::shopio
