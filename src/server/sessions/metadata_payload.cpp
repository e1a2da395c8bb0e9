/*
 * Turns the metadata endpoints' request path into a session id and their request body into a map
 * of texts. Body decoding trims, parses, then chooses which JSON object holds the pairs, and
 * textMap does the conversion for either choice. Nothing here keeps state, and each refusal comes
 * back as a value: an empty optional for the path, an error for the body.
 */
#include "server/sessions/metadata_payload.h"

#include "base/gofmt.h"
#include "base/json.h"
#include "base/text_space.h"

namespace spindrake::server {

namespace {

using base::Json;

std::string_view kindOf(const Json& v) {
  if (v.is_string()) {
    return "a text";
  }
  if (v.is_number()) {
    return "a number";
  }
  if (v.is_boolean()) {
    return "true or false";
  }
  if (v.is_array()) {
    return "a list";
  }
  if (v.is_object()) {
    return "an object";
  }
  return "null";
}

// An object of texts; null as a whole or as a value reads as empty, as a
// typed decoder leaves a text it was given null for.
base::Result<SessionMetadata> textMap(const Json& v) {
  SessionMetadata out;
  if (v.is_null()) {
    return out;
  }
  if (!v.is_object()) {
    return base::Fail(base::Errorf("json: expected an object of texts, got {}", kindOf(v)));
  }
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      out[key] = "";
      continue;
    }
    // One value of another kind refuses the whole body, so a caller doesn't get a partly filled
    // map.
    if (!value.is_string()) {
      return base::Fail(base::Errorf("json: the value of {} is {}, not a text", base::Quote(key), kindOf(value)));
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<std::string> extractProcessIDFromMetadataPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/process/";
  constexpr std::string_view kSuffix = "/metadata";
  if (path.starts_with("/api")) {
    path.remove_prefix(4);
  }
  // The length test stops prefix and suffix from sharing a slash: "/process/metadata" passes both
  // text tests with 17 characters but needs 18. For "/process/abc/metadata", 21 - 9 - 9 leaves the
  // 3 characters of "abc".
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() < kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  id = base::TrimSpace(id);
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(id);
}

base::Result<SessionMetadata> decodeMetadataPayload(std::string_view body) {
  body = base::TrimSpace(body);
  if (body.empty()) {
    return base::Fail(base::Error("empty request body"));
  }
  auto parsed = base::ParseJSON(body);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  const Json& doc = *parsed;
  if (doc.is_null()) {
    return SessionMetadata{};
  }
  if (!doc.is_object()) {
    return base::Fail(base::Errorf("json: expected an object, got {}", kindOf(doc)));
  }
  auto it = doc.find("metadata");
  if (it == doc.end()) {
    return textMap(doc);
  }
  if (it->is_null()) {
    return SessionMetadata{};
  }
  if (it->is_object()) {
    return textMap(*it);
  }
  // A text under "metadata" is one ordinary pair of a flat body.
  if (it->is_string()) {
    // The whole document is read here, not just this member: {"metadata": "x", "job": "7"} gives
    // two pairs.
    return textMap(doc);
  }
  return base::Fail(base::Error("invalid metadata object"));
}

}  // namespace spindrake::server
