// Cut charts: loosely typed payloads read into the
// store's requests, the consumable filter, matching with the default
// machine's units and torch family, and the completion of session settings
// with their cut preset and the candidate presets.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/app_stores.h"
#include "app/shop_config_services.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/strconv.h"
#include "base/text_space.h"
#include "shopconfig/cut_presets.h"
#include "shopconfig/factory_defaults.h"
#include "shopconfig/store.h"
#include "vexoapi/records_config.h"

namespace spindrake::app {

namespace {

base::Error chartsNotConfigured() { return base::Error(ErrShopConfigNotConfigured); }

// "cut preset validation error: <detail>", testing as the validation class.
base::Error validationError(std::string_view detail) { return shopconfig::validationErrorOf("cut preset", detail); }

// A missing key and a blank value both come back empty, so callers treat them alike as no filter.
std::string filterValue(const std::map<std::string, std::string>& filter, const char* key) {
  auto it = filter.find(key);
  return it == filter.end() ? std::string() : std::string(base::TrimSpace(it->second));
}

// The payload as the typed request, through its JSON form so that the
// request's own aliases and defaults apply.
template <class Req>
base::Result<Req> decodePayload(const std::map<std::string, base::Json>& payload, std::string_view what) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : payload) {
    obj[k] = v;
  }
  // Starts from the request type's own defaults. A decode failure becomes a validation error, with
  // the caller's phrase in front of the decoder's message.
  Req req{};
  if (auto st = vexoapi::DecodeValue(obj, req); !st) {
    return base::Fail(validationError(fmt::format("{}: {}", what, st.error().message())));
  }
  return req;
}

// A settings entry holding a non-blank text, trimmed; anything else is absent.
std::string textSetting(const vexoapi::SettingsMap& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end()) {
    return {};
  }
  // A settings value may also be a typed record such as a MachineConfig. That, like a JSON number
  // or null, counts as absent here.
  const auto* j = std::get_if<base::Json>(&it->second);
  if (j == nullptr || !j->is_string()) {
    return {};
  }
  return std::string(base::TrimSpace(j->get_ref<const std::string&>()));
}

// The snake-case key's value, else the camel-case one copied under the
// snake-case key.
std::string idSetting(vexoapi::SettingsMap& settings, const char* snake, const char* camel) {
  // Given only presetId with " p7 ", this returns "p7" and adds preset_id "p7", leaving the
  // camel-case entry in place. When both hold text, the snake-case one wins and nothing is
  // written.
  if (std::string id = textSetting(settings, snake); !id.empty()) {
    return id;
  }
  std::string id = textSetting(settings, camel);
  if (!id.empty()) {
    settings[snake] = base::Json(id);
  }
  return id;
}

}  // namespace

// Source, material and amperage are passed to the store, while the consumable type is filtered
// here on the store's answer. A null or empty filter passes blanks and an amperage of 0.
base::Result<vexoapi::CutChartsResponse> CutChartServices::ListCutCharts(
    const std::map<std::string, std::string>* filter) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  std::string source, material, consumable;
  double amperage = 0;
  if (filter != nullptr && !filter->empty()) {
    source = filterValue(*filter, "source");
    material = filterValue(*filter, "material");
    consumable = filterValue(*filter, "consumable_type");
    if (consumable.empty()) {
      consumable = filterValue(*filter, "consumableType");
    }
    // Text that is no number, zero or a negative value leaves the amperage at 0, the same as when
    // none was given.
    if (auto a = base::ParseFloat(filterValue(*filter, "amperage")); a && *a > 0) {
      amperage = *a;
    }
  }
  auto resp = store->ListCutPresets(source, material, amperage);
  // Also returns a store error unchanged, so the filtering below can rely on a present response.
  if (!resp || consumable.empty()) {
    return resp;
  }
  const std::string want = base::ToLowerASCII(consumable);
  std::vector<vexoapi::CutPreset> kept;
  // value_or hands back a separate vector that the loop keeps alive, so moving presets out of it
  // does not disturb resp. Both sides are compared in lower case, and presets with a blank type
  // drop out.
  for (auto& p : resp->Presets.value_or(std::vector<vexoapi::CutPreset>{})) {
    if (base::ToLowerASCII(base::TrimSpace(p.ConsumableType)) == want) {
      kept.push_back(std::move(p));
    }
  }
  // Counted before kept is moved away, and set again because the store's count covered the
  // unfiltered list.
  resp->Count = static_cast<std::int64_t>(kept.size());
  resp->Presets = std::move(kept);
  return resp;
}

base::Result<vexoapi::CutPreset> CutChartServices::GetCutPreset(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  return store->GetCutPreset(id);
}

base::Result<vexoapi::CutPreset> CutChartServices::CreateCutPreset(const std::map<std::string, base::Json>* payload) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  // A null payload is refused here, while an empty map goes on to the decoder and the store.
  if (payload == nullptr) {
    return base::Fail(validationError("cut preset payload must not be empty"));
  }
  auto req = decodePayload<vexoapi::CutPresetCreateRequest>(*payload, "invalid cut preset request");
  if (!req) {
    return base::Fail(req.error());
  }
  return store->CreateCutPreset(*req);
}

base::Result<vexoapi::CutPreset> CutChartServices::UpdateCutPreset(std::string_view id,
                                                           const std::map<std::string, base::Json>* payload) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  // For an update, a null payload reads as an empty object, so the request carries no fields
  // instead of being refused.
  static const std::map<std::string, base::Json> kEmpty;
  auto req = decodePayload<vexoapi::CutPresetUpdateRequest>(payload != nullptr ? *payload : kEmpty,
                                                             "invalid cut preset update");
  if (!req) {
    return base::Fail(req.error());
  }
  return store->UpdateCutPreset(id, *req);
}

base::Status CutChartServices::DeleteCutPreset(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  return store->DeleteCutPreset(id);
}

base::Result<vexoapi::CutChartsResponse> CutChartServices::ResetCutCharts() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  return store->ResetCutPresets();
}

// Accepts a bare array of presets or an object holding them under "presets". The whole payload has
// to decode before the store is called, so one bad row imports nothing.
base::Result<vexoapi::CutChartsImportResponse> CutChartServices::ImportCutPresets(std::string_view body) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  const std::string_view text = base::TrimSpace(body);
  if (text.empty()) {
    return base::Fail(validationError("empty import payload"));
  }
  std::vector<vexoapi::CutPresetCreateRequest> rows;
  // The blank check above guarantees a first character, and trimming makes it the one that tells
  // the two shapes apart.
  if (text.front() == '[') {
    if (auto st = vexoapi::UnmarshalJSON(text, rows); !st) {
      return base::Fail(validationError(fmt::format("invalid cut presets JSON array: {}", st.error().message())));
    }
  } else {
    auto doc = base::ParseJSON(text);
    std::string failure;
    if (!doc) {
      failure = doc.error().message();
    } else if (!doc->is_object()) {
      // The tests run in this order because each relies on the one before: parsed, then an object,
      // then a "presets" entry that is not null. An object such as {} passes them all and hands
      // the store an empty list.
      failure = fmt::format("cannot unmarshal {} into an import payload object", base::GoTypeName(*doc));
    } else if (auto it = doc->find("presets"); it != doc->end() && !it->is_null()) {
      if (auto st = vexoapi::DecodeValue(*it, rows); !st) {
        failure = st.error().message();
      }
    }
    if (!failure.empty()) {
      return base::Fail(validationError(fmt::format("invalid cut presets import payload: {}", failure)));
    }
  }
  return store->ImportCutPresets(rows);
}

// The default machine supplies only the unit preference and, when the caller's torch family is
// blank, the family. The other arguments reach the store as given.
base::Result<vexoapi::CutPreset> CutChartServices::MatchCutPreset(std::string_view material,
                                                          std::string_view consumableType,
                                                          std::optional<double> amperage, std::string_view source,
                                                          double thicknessMm, std::string_view torchFamily) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  std::string family(base::TrimSpace(torchFamily));
  bool preferMetric = true;
  // Without a default machine the match still runs, metric and with the
  // caller's family.
  if (auto machine = machines_.ResolveMachineSnapshot(""); machine) {
    // Anything but "in" counts as metric, so inch presets are preferred only for a machine that
    // says so.
    preferMetric = shopconfig::MachineUnits(&*machine) != "in";
    if (family.empty()) {
      family = shopconfig::MachineTorchFamily(&*machine);
    }
  }
  return store->MatchBestCutPresetWithSource(material, amperage, family, consumableType, preferMetric, thicknessMm,
                                             source);
}

// A helper for optional data: failures give an empty list, not an error. A lookup failure is
// recorded, but an absent shop configuration is not. The machine may be null, and its family is
// still asked for.
std::vector<vexoapi::CutPreset> CutChartServices::ResolveCandidateCutPresets(const vexoapi::MachineConfig* machine) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return {};
  }
  auto presets = store->CandidatePresetsForTorchFamily(shopconfig::MachineTorchFamily(machine));
  if (!presets) {
    stores_.recordError("cut_presets:resolve_candidates", presets.error());
    return {};
  }
  return std::move(*presets);
}

// A blank id is refused before the store is looked up, so it gives a validation error even without
// a shop configuration.
base::Result<vexoapi::CutPreset> CutChartServices::ResolveCutPresetByID(std::string_view presetID) {
  const std::string_view id = base::TrimSpace(presetID);
  if (id.empty()) {
    return base::Fail(validationError("preset_id must not be empty"));
  }
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(chartsNotConfigured());
  }
  return store->GetCutPreset(id);
}

// Completes the map in place and never reports failure; problems are recorded and the key
// concerned is left out. Entries already under cut_preset or cut_presets are kept, so a second
// call does not replace them. The preset and machine steps are independent: a preset that cannot
// be resolved does not stop the candidates from being added.
void CutChartServices::EnrichSettingsCutPresets(vexoapi::SettingsMap* settings) {
  if (settings == nullptr || settings->empty()) {
    return;
  }
  vexoapi::SettingsMap& s = *settings;
  // Runs even when cut_preset is already there, so a camel-case id still gets its snake-case copy.
  const std::string presetID = idSetting(s, "preset_id", "presetId");
  if (!presetID.empty() && !s.contains("cut_preset")) {
    auto preset = ResolveCutPresetByID(presetID);
    if (!preset) {
      // Running without a shop configuration is an accepted state, so only other failures are
      // recorded.
      if (!base::Is(preset.error(), ErrShopConfigNotConfigured)) {
        stores_.recordError("settings:resolve_cut_preset", preset.error());
      }
    } else if (auto j = vexoapi::ToJSONValue(*preset); j) {
      s["cut_preset"] = std::move(*j);
    } else {
      stores_.recordError("settings:resolve_cut_preset", j.error());
    }
  }
  const std::string machineID = idSetting(s, "machine_id", "machineId");
  if (machineID.empty() || s.contains("cut_presets")) {
    return;
  }
  // Only a typed profile counts; a plain JSON object is not trusted as one
  // and the machine is looked up by id instead.
  std::optional<vexoapi::MachineConfig> profile;
  if (auto it = s.find("machine_config"); it != s.end()) {
    if (const auto* m = std::get_if<vexoapi::MachineConfig>(&it->second)) {
      profile = *m;
    }
  }
  // A failed lookup is not the end: the candidates are then resolved with a null machine.
  if (!profile) {
    if (auto m = machines_.ResolveMachineSnapshot(machineID); m) {
      profile = std::move(*m);
    }
  }
  auto candidates = ResolveCandidateCutPresets(profile ? &*profile : nullptr);
  // With no candidates the key stays absent instead of holding an empty array, so a later call can
  // still fill it in.
  if (candidates.empty()) {
    return;
  }
  auto j = vexoapi::ToJSONValue(candidates);
  if (!j) {
    stores_.recordError("cut_presets:resolve_candidates", j.error());
    return;
  }
  s["cut_presets"] = std::move(*j);
}

}  // namespace spindrake::app
