#pragma once
// Reference preference records: the factory defaults, and the defaults a
// machine profile implies through its advanced settings. Also the small
// readers of advanced settings that other shop areas reuse. All pure.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_config.h"
#include "vexoapi/records_preferences.h"

namespace spindrake::shopconfig {

using AdvancedSettings = vexoapi::NullableMap<base::Json>;

// The first spelling holding a non-null value decides; a value of the wrong
// kind gives the default (no later spelling is consulted).
bool readAdvancedBool(const AdvancedSettings& advanced, std::initializer_list<std::string_view> keys, bool def);
// A finite JSON number; numeric text is not a number.
double readAdvancedFloat(const AdvancedSettings& advanced, std::initializer_list<std::string_view> keys, double def);
// A string that is not blank, trimmed.
std::string readAdvancedString(const AdvancedSettings& advanced, std::string_view def,
                               std::initializer_list<std::string_view> keys);

// "in" or "mm"; no machine gives "mm".
std::string MachineUnits(const vexoapi::MachineConfig* machine);
// Both the emit-amperage and the dynamic-parameters settings are true.
bool MachineSupportsDynamicAmperage(const vexoapi::MachineConfig* machine);
// "hyperthermSync", "genericAirPlasma" or "hyperthermDuramax".
std::string defaultTorchFamilyForDialect(std::string_view dialect);
// The largest ladder step within the machine's maximum, held to the
// family's cap for 3 mm stock.
double recommendedAmperageFor3Mm(std::string_view torchFamily, double maxAmperage);

// A complete record (every field but updated_at): the factory defaults
// without a machine, else the defaults the machine's settings imply.
vexoapi::UserPreferences BuildFactoryDefaults(const vexoapi::MachineConfig* machine);

}  // namespace spindrake::shopconfig
