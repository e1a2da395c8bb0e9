#pragma once

// Loose JSON from the browser's Smart CAM panel turned into the typed
// requests of the engine's Smart CAM service. Keys come in camelCase or
// snake_case; the first key form present decides, even when its value is
// null. Tri-state fields: no key leaves the setting unchanged, null (or blank
// text, or the text "null") clears it, a value sets it. Integers must fit in
// 32 bits, so a huge index can never wrap round to another stick.
//
// Include only where the request messages are needed (it pulls in the
// generated protocol headers).

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "spindrake/v1/common.pb.h"
#include "spindrake/v1/smart_cam.pb.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// Where the keys are looked up: a string-keyed map or a JSON object (either
// may be absent, which holds no key). Not owning.
class SmartCAMFields {
 public:
  SmartCAMFields() = default;
  SmartCAMFields(const std::map<std::string, base::Json>* map) : map_(map) {}  // NOLINT(google-explicit-constructor)
  SmartCAMFields(const base::Json* object) : object_(object) {}               // NOLINT(google-explicit-constructor)

  // The value of the first key present, or nullptr when none is.
  const base::Json* First(std::initializer_list<std::string_view> keys) const;

 private:
  const std::map<std::string, base::Json>* map_ = nullptr;
  const base::Json* object_ = nullptr;
};

using SmartCAMKeys = std::initializer_list<std::string_view>;

// A number as a double; anything else "invalid <label> type <kind> (expected number)".
base::Result<double> coerceFloat64Value(const base::Json& v, std::string_view label);
// An integral number within the signed 32-bit range; a fraction, a value out
// of range or a non-finite number is "invalid <label> integer value <v>".
base::Result<std::int32_t> coerceInt32Value(const base::Json& v, std::string_view label);

// Absent when no key is present or the value is null.
base::Result<std::optional<std::int32_t>> coerceOptionalInt32(const SmartCAMFields& m, std::string_view label,
                                                              SmartCAMKeys keys);
base::Result<std::optional<double>> coerceOptionalFloat64(const SmartCAMFields& m, std::string_view label,
                                                          SmartCAMKeys keys);
// Only a JSON boolean is a boolean ("true" as text is refused).
base::Result<std::optional<bool>> coerceOptionalBool(const SmartCAMFields& m, std::string_view label,
                                                     SmartCAMKeys keys);
// Trimmed text; blank text is absent.
base::Result<std::optional<std::string>> coerceOptionalString(const SmartCAMFields& m, std::string_view label,
                                                              SmartCAMKeys keys);

// The tri-state wrappers: absent (no key), present without a value (clear),
// or present with one (set).
base::Result<std::optional<spindrake::v1::NullableDouble>> parseTriStateNullableDouble(const SmartCAMFields& m,
                                                                                        std::string_view label,
                                                                                        SmartCAMKeys keys);
base::Result<std::optional<spindrake::v1::NullableString>> parseTriStateNullableString(const SmartCAMFields& m,
                                                                                        std::string_view label,
                                                                                        SmartCAMKeys keys);
base::Result<std::optional<spindrake::v1::Int32List>> parseTriStateInt32List(const SmartCAMFields& m,
                                                                              std::string_view label,
                                                                              SmartCAMKeys keys);

// No scope when nothing is named. Indexes outside the 32-bit range are
// refused with the integer-value message.
base::Result<std::optional<spindrake::v1::SmartCamScope>> smartCAMScopeQueryToProto(
    std::optional<std::int64_t> stick_index, std::optional<std::int64_t> part_index, std::string_view solid_id,
    std::string_view mode);

// "single" or "pack", in any letter case, blanks ignored.
bool isSmartCAMScopeModeToken(std::string_view text);

base::Result<spindrake::v1::PatchSmartCamSettingsRequest> buildPatchSmartCamSettingsRequest(
    const std::string& session_id, const NullableMap<base::Json>& patch);
base::Result<spindrake::v1::ApplySmartCamOverrideRequest> buildApplySmartCamOverrideRequest(
    const std::string& session_id, const NullableMap<base::Json>& patch);

}  // namespace spindrake::vexoapi
