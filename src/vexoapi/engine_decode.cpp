/*
 * Reads single fields out of a parsed JSON record, with ForKey settling the absent cases and each
 * reader checking the type before it writes, so the output keeps its earlier value when the key is
 * missing, null or of a wrong type.
 */
#include "vexoapi/engine_decode.h"

#include <limits>

namespace spindrake::vexoapi::engine_decode {

namespace {

// A value that is not an object passes as if the key were absent; RequireObject is what reports a
// wrong shape.
template <class Fn>
base::Status ForKey(const base::Json& j, std::string_view key, Fn&& fn) {
  if (!j.is_object()) {
    return {};
  }
  auto it = j.find(key);
  return it == j.end() ? base::Status{} : fn(*it);
}

}  // namespace

base::Status RequireObject(const base::Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) {
    return {};
  }
  return base::Fail(base::Errorf("cannot decode {} into {}", j.type_name(), what));
}

base::Status String(const base::Json& j, std::string_view key, std::string& out) {
  return ForKey(j, key, [&](const base::Json& v) -> base::Status {
    if (v.is_null()) {
      return {};
    }
    if (!v.is_string()) {
      return base::Fail(base::Errorf("field {}: cannot decode {} as text", key, v.type_name()));
    }
    out = v.get<std::string>();
    return {};
  });
}

base::Status Int64(const base::Json& j, std::string_view key, std::int64_t& out) {
  return ForKey(j, key, [&](const base::Json& v) -> base::Status {
    if (v.is_null()) {
      return {};
    }
    // Unsigned numbers also count as integers here, so they are left to the range check below:
    // 9223372036854775807 fits, one more fails.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return {};
    }
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return {};
    }
    return base::Fail(base::Errorf("field {}: cannot decode {} as a 64-bit integer", key, v.type_name()));
  });
}

}  // namespace spindrake::vexoapi::engine_decode
