/*
 * Decodes Smart CAM plan documents from an HTTP body or from plan_json bytes into a string-keyed
 * map. Both entry points share ParseObject, which separates failure, null and object; each caller
 * then puts its own wording on the first two.
 */
#include "vexoapi/records_smartcam.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text_space.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

namespace {

// The kind word the engine's decoder uses in its type errors.
std::string_view JSONKind(const base::Json& v) {
  if (v.is_array()) {
    return "array";
  }
  if (v.is_string()) {
    return "string";
  }
  if (v.is_boolean()) {
    return "bool";
  }
  // Only numbers are left here, because ParseObject deals with null and objects before asking for
  // the kind.
  return "number";
}

// Parses `text` as one JSON object: a missing value is "null", any other kind
// is refused with the decoder's own kind of message.
base::Result<std::optional<SmartCAMPlan>> ParseObject(std::string_view text, bool first_value_only) {
  auto doc = codec::ParseDocument(text, first_value_only);
  if (!doc) {
    return base::Fail(doc.error());
  }
  // Null gives an empty optional, while {} gives a present but empty map, so callers can refuse
  // one and accept the other.
  if (doc->is_null()) {
    return std::optional<SmartCAMPlan>();
  }
  if (!doc->is_object()) {
    // Doubled braces are format escapes; the message ends in "interface {}".
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", JSONKind(*doc)));
  }
  SmartCAMPlan out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // The values are moved out because the parsed document is discarded afterwards. The end hint
    // affects speed only.
    out.emplace_hint(out.end(), it.key(), std::move(it.value()));
  }
  return std::optional<SmartCAMPlan>(std::move(out));
}

}  // namespace

base::Result<SmartCAMPlan> decodeSmartCAMJSONMap(std::string_view body) {
  auto parsed = ParseObject(body, true);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "failed to decode smart-cam response JSON: {}"));
  }
  if (!*parsed) {
    return base::Fail("smart-cam response decoded to empty JSON object");
  }
  return std::move(**parsed);
}

base::Result<SmartCAMPlan> decodeSmartCAMJSONBytes(std::string_view bytes, std::string_view call) {
  std::string_view trimmed = base::TrimSpace(bytes);
  // Caught before parsing, so blank input gets its own message instead of a JSON syntax error.
  if (trimmed.empty()) {
    return base::Fail(base::Errorf("{} returned empty plan_json payload", call));
  }
  auto parsed = ParseObject(trimmed, false);
  if (!parsed) {
    return base::Fail(base::Wrapf(parsed.error(), "decode {} plan JSON: {}", call));
  }
  if (!*parsed) {
    return base::Fail(base::Errorf("{} plan JSON decoded to empty object", call));
  }
  return std::move(**parsed);
}

}  // namespace spindrake::vexoapi
