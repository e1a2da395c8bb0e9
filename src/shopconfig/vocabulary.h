#pragma once
// Small vocabulary tables shared by the shop configuration areas. Built once
// at first use, read-only afterwards.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace spindrake::shopconfig {

// Built-in profiles badged as hardware-verified.
const std::set<std::string, std::less<>>& verifiedBuiltInMachineIDs();
// Accepted results of a verification test cut.
const std::set<std::string, std::less<>>& validTestCutResults();

// Alias maps: input spelling -> stored form. Callers prepare the input as
// each table expects (trimmed and lower-cased for the first three, trimmed
// only for weld intents and gas mixes, which are case-sensitive).
const std::map<std::string, std::string, std::less<>>& partLabelScribeModes();
const std::map<std::string, std::string, std::less<>>& roundBevelModes();
const std::map<std::string, std::string, std::less<>>& smartCAMExecutionModes();
const std::map<std::string, std::string, std::less<>>& weldIntents();
const std::map<std::string, std::string, std::less<>>& gasMixes();

// A lookup in one alias map; none when the spelling is not accepted.
std::optional<std::string> LookupAlias(const std::map<std::string, std::string, std::less<>>& table,
                                       std::string_view input);

}  // namespace spindrake::shopconfig
