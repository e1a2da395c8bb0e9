/*
 * Turns processing requests, settings and status words into the forms that the engine and the web
 * side exchange. Three field tables give the codec the JSON keys of the answers. ProcessCreateBody
 * writes the create request member by member and sends its settings through
 * cloneSettingsWithProtoMachineConfig, which starts from SettingsToJSON and then swaps in the
 * protocol snapshot of a typed machine profile. extractMachineConfigFromAny takes a single
 * settings value to a snapshot message instead, and normalizeGRPCProcessStatus folds several
 * spellings of a status into one word.
 */
#include "vexoapi/records_process.h"

#include <algorithm>
#include <cctype>

#include "base/text_space.h"
#include "spindrake/v1/machine.pb.h"
#include "vexoapi/machine_snapshot.h"

namespace spindrake::vexoapi {

using codec::Field;

// The unnamed pointer only selects the overload by record type; its value is not read.
const codec::RecordSpec<ProcessResponse>& RecordSpecOf(const ProcessResponse*) {
  using R = ProcessResponse;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ runs this initialisation once even when several threads arrive together.
  static const codec::RecordSpec<R> spec{
      "ProcessResponse",
      {
          Field<&R::ProcessID>("process_id"),
          Field<&R::FileID>("file_id"),
          Field<&R::Status>("status"),
          Field<&R::SolidsCount>("solids_count"),
          Field<&R::GCodeID>("gcode_id").OmitEmpty(),
          Field<&R::CreatedAt>("created_at"),
      },
  };
  return spec;
}

const codec::RecordSpec<ProcessStatusResponse>& RecordSpecOf(const ProcessStatusResponse*) {
  using R = ProcessStatusResponse;
  static const codec::RecordSpec<R> spec{
      "ProcessStatusResponse",
      {
          Field<&R::ProcessID>("process_id"),
          Field<&R::Status>("status"),
          Field<&R::Progress>("progress"),
          Field<&R::CurrentStage>("current_stage").OmitEmpty(),
          Field<&R::StageDescription>("stage_description").OmitEmpty(),
          Field<&R::Error>("error").OmitEmpty(),
          Field<&R::Diagnostics>("diagnostics"),
      },
  };
  return spec;
}

const codec::RecordSpec<SettingsResponse>& RecordSpecOf(const SettingsResponse*) {
  using R = SettingsResponse;
  static const codec::RecordSpec<R> spec{
      "SettingsResponse",
      {
          Field<&R::Presets>("presets"),
          Field<&R::ActivePreset>("active_preset").OmitEmpty(),
          Field<&R::Materials>("materials"),
          Field<&R::Amperages>("amperages"),
      },
  };
  return spec;
}

namespace {

base::Json RecordJSON(const MachineConfig& cfg) {
  auto j = ToJSONValue(cfg);
  // A profile that cannot be encoded becomes a default Json and the error stops here, because the
  // callers return plain maps that have no place for one.
  return j ? std::move(*j) : base::Json();
}

base::Json PlainJSON(const SettingValue& v) {
  if (const auto* cfg = std::get_if<MachineConfig>(&v)) {
    return RecordJSON(*cfg);
  }
  return std::get<base::Json>(v);
}

}  // namespace

std::map<std::string, base::Json> SettingsToJSON(const SettingsMap& settings) {
  std::map<std::string, base::Json> out;
  for (const auto& [k, v] : settings) {
    out[k] = PlainJSON(v);
  }
  return out;
}

std::optional<std::map<std::string, base::Json>> cloneSettingsWithProtoMachineConfig(
    const std::optional<SettingsMap>& settings) {
  if (!settings) {
    return std::nullopt;
  }
  // Holds the record JSON of typed profiles from the start, so a snapshot that cannot be made or
  // parsed below leaves that form in place.
  std::map<std::string, base::Json> out = SettingsToJSON(*settings);
  auto it = settings->find("machine_config");
  if (it == settings->end()) {
    return out;
  }
  // Plain JSON under this key stays as it came, and a typed profile under another key keeps its
  // record JSON.
  if (const auto* cfg = std::get_if<MachineConfig>(&it->second)) {
    auto snap = MarshalMachineConfigSnapshotProtoJSON(cfg);
    if (snap) {
      if (auto parsed = base::ParseJSON(*snap)) {
        out["machine_config"] = std::move(*parsed);
      }
    }
  }
  return out;
}

base::Result<std::string> ProcessCreateBody(const ProcessCreateRequest& req, const std::string& machine_id,
                                            const std::string& machine_snapshot) {
  // Parsed before any output, so malformed snapshot text fails the call, and the parsed value is
  // written out again below.
  auto snapshot = base::ParseJSON(machine_snapshot);
  if (!snapshot) {
    return base::Fail(base::Wrapf(snapshot.error(), "failed to marshal process create request: {}"));
  }
  std::string out;
  // The writer and the AppendJSON calls append to the same string, so statement order is output
  // order.
  codec::Writer w(out);
  bool first = true;
  // Each member must take its key from here, or the commas go wrong: with process_id "p1", no
  // file_id and file_path "a", the second call adds the comma and gives
  // {"process_id":"p1","file_path":"a".
  auto key = [&](std::string_view k) {
    if (!first) {
      w.Char(',');
    }
    first = false;
    w.Key(k);
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      key(k);
      w.String(v);
    }
  };
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrapf(e, "failed to marshal process create request: {}")); };
  w.Char('{');
  text("process_id", req.ProcessID);
  text("file_id", req.FileID);
  text("file_path", req.FilePath);
  text("original_filename", req.OriginalFilename);
  text("markings_path", req.MarkingsPath);
  if (!req.VectorPaths.empty()) {
    key("vector_paths");
    if (auto s = AppendJSON(out, req.VectorPaths); !s) {
      return fail(s.error());
    }
  }
  text("bundle_dir", req.BundleDir);
  if (req.SizeBytes != 0) {
    key("size_bytes");
    if (auto s = AppendJSON(out, req.SizeBytes); !s) {
      return fail(s.error());
    }
  }
  if (req.IsSample) {
    key("is_sample");
    w.Bool(true);
  }
  text("stock_profile", req.StockProfile);
  text("machine_id", machine_id);
  // Written unconditionally, as are generate_gcode and user_preferences; the other members drop
  // out when empty, absent, zero or false.
  key("machine_config");
  if (auto s = AppendJSON(out, *snapshot); !s) {
    return fail(s.error());
  }
  if (req.CutPreset) {
    key("cut_preset");
    if (auto s = AppendJSON(out, *req.CutPreset); !s) {
      return fail(s.error());
    }
  }
  if (!req.CutPresets.empty()) {
    key("cut_presets");
    if (auto s = AppendJSON(out, req.CutPresets); !s) {
      return fail(s.error());
    }
  }
  if (!req.Settings.empty()) {
    key("settings");
    // The map converts to an optional that holds a value, so the result holds one too and can be
    // dereferenced.
    if (auto s = AppendJSON(out, *cloneSettingsWithProtoMachineConfig(req.Settings)); !s) {
      return fail(s.error());
    }
  }
  key("generate_gcode");
  w.Bool(req.GenerateGCode);
  if (req.Async) {
    key("async");
    w.Bool(true);
  }
  key("user_preferences");
  // Absent preferences go out as a record with no field set, so the key is still present.
  if (auto s = AppendJSON(out, req.UserPreferences.value_or(UserPreferences{})); !s) {
    return fail(s.error());
  }
  w.Char('}');
  return out;
}

base::Result<std::optional<spindrake::v1::MachineConfigSnapshot>> extractMachineConfigFromAny(
    const SettingValue& value) {
  MachineConfig cfg;
  if (const auto* typed = std::get_if<MachineConfig>(&value)) {
    cfg = *typed;
  } else {
    const base::Json& j = std::get<base::Json>(value);
    if (j.is_null()) {
      return std::optional<spindrake::v1::MachineConfigSnapshot>();
    }
    // The tolerant decoder reads text, hence the dump of an already parsed value.
    if (auto s = UnmarshalJSON(base::DumpJSON(j), cfg); !s) {
      return base::Fail(s.error());
    }
  }
  auto proto = ToProto(cfg);
  if (!proto) {
    return base::Fail(proto.error());
  }
  return std::optional<spindrake::v1::MachineConfigSnapshot>(std::move(*proto));
}

std::string normalizeGRPCProcessStatus(std::string_view status) {
  std::string trimmed(base::TrimSpace(status));
  std::string lower = trimmed;
  // The cast to unsigned char matters because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error" || lower == "failed" || lower == "canceled" || lower == "cancelled") {
    return "failed";
  }
  if (lower == "ready" || lower == "complete" || lower == "completed") {
    return "completed";
  }
  if (lower == "queued" || lower == "progress" || lower == "processing") {
    return "processing";
  }
  // Unknown words keep their case: " Paused " gives "Paused", while " Cancelled " has already
  // matched as "failed".
  return trimmed;
}

}  // namespace spindrake::vexoapi
