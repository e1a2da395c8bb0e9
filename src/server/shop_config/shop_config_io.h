#pragma once

// Reading requests and writing JSON answers, as the shop configuration
// endpoints do: bodies chosen by content type, forms with the body's values
// first, JSON records matched without regard to letter case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "vexoapi/record_codec.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::server::shopio {

// JSON bodies of these endpoints are bounded; beyond it they answer 413.
inline constexpr std::size_t kJSONBodyLimit = std::size_t{4} << 20;
// URL-encoded form bodies, as browsers post them.
inline constexpr std::size_t kFormBodyLimit = std::size_t{10} << 20;

// The query's values and, for a URL-encoded body, the body's (a key's body
// values first). Fails on a malformed content type, a malformed escape in
// either, or a body over kFormBodyLimit; other bodies are not read.
base::Result<base::FormValues> parseRequestForm(const httplib::Request& req);

// The raw query of the request target, without "?".
std::string rawQuery(const httplib::Request& req);
// The request target's path as sent, still escaped.
std::string rawPath(const httplib::Request& req);

// A copy of the object `doc` in which a key that matches one of `keys` only
// without regard to letter case is renamed to it (an exact match wins).
// Other values come back unchanged.
base::Json foldObjectKeys(const base::Json& doc, const std::vector<std::string_view>& keys);

// Every key the record reads: the canonical keys and their aliases.
template <class R>
std::vector<std::string_view> recordKeys() {
  std::vector<std::string_view> keys;
  for (const auto& f : vexoapi::codec::SpecOf<R>().fields) {
    keys.push_back(f.key);
    for (std::size_t i = 0; i < f.alias_count; ++i) {
      keys.push_back(f.aliases[i]);
    }
  }
  return keys;
}

// Decodes a record from a JSON body: unknown keys are ignored and keys match
// without regard to letter case. With `firstValueOnly` anything after the
// first JSON value is not read. An empty body fails with "EOF".
template <class R>
base::Status decodeRecordBody(std::string_view body, R& out, bool firstValueOnly) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("EOF");
  }
  auto doc = vexoapi::codec::ParseDocument(body, firstValueOnly);
  if (!doc) {
    return base::Fail(doc.error());
  }
  return vexoapi::DecodeValue(foldObjectKeys(*doc, recordKeys<R>()), out);
}

// An engine status kept when it is an error status (400 to 599), else 502.
inline int relayStatus(std::int64_t status) {
  return status >= 400 && status <= 599 ? static_cast<int>(status) : 502;
}
// Non-blank text that parses as JSON (an engine body worth passing on).
bool isJSONText(std::string_view text);

// Compact JSON (with '<', '>' and '&' escaped) and a line feed, as
// "application/json".
void writeJSON(httplib::Response& res, int status, const base::Json& body);
void writeJSONText(httplib::Response& res, int status, std::string text);

// A record as JSON; a record that cannot be written fails and nothing is sent.
template <class R>
base::Status writeRecord(httplib::Response& res, int status, const R& record) {
  auto text = vexoapi::MarshalJSON(record);
  if (!text) {
    return base::Fail(text.error());
  }
  writeJSONText(res, status, std::move(*text) + "\n");
  return {};
}

}  // namespace spindrake::server::shopio
