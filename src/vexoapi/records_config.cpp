/*
 * Maps machine profiles, verification reports and cut-chart rows to and from JSON. For the
 * table-driven records, the unnamed pointer argument only selects the RecordSpecOf overload, which
 * returns a table of keys, older spellings and omission rules. Each table is a function-local
 * static, built on the first call and shared by reference afterwards, so its hook must keep no
 * state between records. Where the keys alone cannot settle a value, the hook works on the fields
 * already filled and looks back at the raw object. The verification list takes several JSON
 * shapes, so it has a hand-written codec that decodes its reports through the vector codec.
 */
#include "vexoapi/records_config.h"

#include <initializer_list>
#include <string_view>

namespace spindrake::vexoapi {

using codec::AliasRule;
using codec::Field;

namespace {

// Tests for presence, not for a value: a key given as null still counts as there. The hooks below
// rely on this to tell a key left out from one sent empty, which the decoded field cannot show,
// since both leave it at its zero value.
bool HasAnyKey(const codec::ObjectView& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (obj.Has(k)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The owner is settled in two steps, first by the alias in the table and then by the hook, because
// an optional string has three states here: absent, present but empty, and filled.
const codec::RecordSpec<MachineConfig>& RecordSpecOf(const MachineConfig*) {
  using M = MachineConfig;
  static const codec::RecordSpec<M> spec{
      "MachineConfig",
      {
          Field<&M::ID>("id"),
          Field<&M::Name>("name"),
          Field<&M::Description>("description"),
          Field<&M::IsDefault>("isDefault").Aliases("is_default"),
          Field<&M::Advanced>("advanced"),
          // A missing owner takes "userId" as it is, even when empty.
          Field<&M::UserID>("user_id").OmitEmpty().Aliases("userId"),
          Field<&M::VerificationStatus>("verification_status").OmitEmpty().Aliases("verificationStatus"),
          Field<&M::VerificationBadgeLabel>("verification_badge_label")
              .OmitEmpty()
              .Aliases("verificationBadgeLabel"),
          Field<&M::VerificationProgramSummary>("verification_program_summary")
              .OmitEmpty()
              .Aliases("verificationProgramSummary"),
      },
      // A present but empty owner gives way only to a non-empty "userId".
      [](M& m, const codec::ObjectView& obj) -> base::Status {
        // Checks for presence before looking at the text, so an absent owner stays absent. With
        // "user_id" as "" and "userId" as "u1" the owner becomes "u1"; with both as "" it stays
        // present and empty, and is still written.
        if (m.UserID && m.UserID->empty()) {
          std::optional<std::string> alt;
          // Reads into a separate optional so that a failed read, a missing key or an empty string
          // leaves the decoded owner as it was.
          if (auto s = obj.Read("userId", alt); !s) {
            return s;
          }
          if (alt && !alt->empty()) {
            m.UserID = std::move(alt);
          }
        }
        return {};
      },
  };
  return spec;
}

// Has no older spellings, unlike the profile above. The name is written even when empty, while an
// empty description or advanced map drops its key.
const codec::RecordSpec<MachineCreateRequest>& RecordSpecOf(const MachineCreateRequest*) {
  using M = MachineCreateRequest;
  static const codec::RecordSpec<M> spec{
      "MachineCreateRequest",
      {
          Field<&M::Name>("name"),
          Field<&M::Description>("description").OmitEmpty(),
          Field<&M::Advanced>("advanced").OmitEmpty(),
      },
  };
  return spec;
}

// The flag is an optional, so OmitEmpty drops it only when unset: an explicit false is still sent
// and can clear the default. The two strings have no such state, so an empty one cannot be told
// from one left out.
const codec::RecordSpec<MachineUpdateRequest>& RecordSpecOf(const MachineUpdateRequest*) {
  using M = MachineUpdateRequest;
  static const codec::RecordSpec<M> spec{
      "MachineUpdateRequest",
      {
          Field<&M::Name>("name").OmitEmpty(),
          Field<&M::Description>("description").OmitEmpty(),
          Field<&M::IsDefault>("is_default").OmitEmpty(),
          Field<&M::Advanced>("advanced").OmitEmpty(),
      },
  };
  return spec;
}

// Both keys are written each time: a client sees "default_machine_id" as an empty string, not a
// missing key, when no default is set.
const codec::RecordSpec<MachineListResponse>& RecordSpecOf(const MachineListResponse*) {
  using M = MachineListResponse;
  static const codec::RecordSpec<M> spec{
      "MachineListResponse",
      {
          Field<&M::Machines>("machines"),
          Field<&M::DefaultMachineID>("default_machine_id"),
      },
  };
  return spec;
}

// The result is the one field with a default, and it depends on which keys came, not on the
// decoded text, so it is set in the hook.
const codec::RecordSpec<MachineVerificationSubmissionRequest>& RecordSpecOf(
    const MachineVerificationSubmissionRequest*) {
  using M = MachineVerificationSubmissionRequest;
  static const codec::RecordSpec<M> spec{
      "MachineVerificationSubmissionRequest",
      {
          Field<&M::ControllerSoftwareVersion>("controller_software_version").Aliases("controllerSoftwareVersion"),
          Field<&M::TesterName>("tester_name").Aliases("testerName"),
          Field<&M::TesterEmail>("tester_email").Aliases("testerEmail"),
          Field<&M::TestCutResult>("test_cut_result").Aliases("testCutResult"),
          Field<&M::Notes>("notes"),
          Field<&M::GCodeSnippet>("gcode_snippet").OmitEmpty().Aliases("gcodeSnippet"),
          Field<&M::MediaReference>("media_reference").OmitEmpty().Aliases("mediaReference"),
          Field<&M::ConfigXML>("config_xml").OmitEmpty().Aliases("configXml"),
      },
      // A report that names no result at all is a verified live cut; a null
      // result is a result left empty.
      [](M& m, const codec::ObjectView& obj) -> base::Status {
        // An empty object gives "live_cut_verified", while a "testCutResult" of "" or null leaves
        // the result empty. Testing TestCutResult for emptiness instead would turn those last two
        // into verified cuts. Both spellings must stay in step with the field's alias above.
        if (!HasAnyKey(obj, {"test_cut_result", "testCutResult"})) {
          m.TestCutResult = "live_cut_verified";
        }
        return {};
      },
  };
  return spec;
}

// Shares the report keys with the request above but has no hook, so a stored report without a
// result reads back with an empty one rather than as a verified cut.
const codec::RecordSpec<MachineVerificationSubmission>& RecordSpecOf(const MachineVerificationSubmission*) {
  using M = MachineVerificationSubmission;
  static const codec::RecordSpec<M> spec{
      "MachineVerificationSubmission",
      {
          Field<&M::SubmissionID>("submission_id").Aliases("submissionId"),
          Field<&M::SubmittedAt>("submitted_at").Aliases("submittedAt"),
          Field<&M::MachineID>("machine_id").Aliases("machineId"),
          Field<&M::MachineName>("machine_name").Aliases("machineName"),
          Field<&M::ControllerDialect>("controller_dialect").Aliases("controllerDialect"),
          Field<&M::ControllerSoftwareVersion>("controller_software_version").Aliases("controllerSoftwareVersion"),
          Field<&M::TesterName>("tester_name").Aliases("testerName"),
          Field<&M::TesterEmail>("tester_email").Aliases("testerEmail"),
          Field<&M::TestCutResult>("test_cut_result").Aliases("testCutResult"),
          Field<&M::Notes>("notes"),
          Field<&M::GCodeSnippet>("gcode_snippet").OmitEmpty().Aliases("gcodeSnippet"),
          Field<&M::MediaReference>("media_reference").OmitEmpty().Aliases("mediaReference"),
          Field<&M::ConfigXML>("config_xml").OmitEmpty().Aliases("configXml"),
          Field<&M::Status>("status"),
      },
  };
  return spec;
}

namespace codec {

// Accepts a bare array, null or an object, and fails on anything else. The array must be tested
// first, since the later checks return for whatever is not an object. On failure the output may
// already be partly filled, so callers should use it only after success.
Status ValueCodec<MachineVerificationListResponse>::Decode(const Json& j, MachineVerificationListResponse& out,
                                                          const Where& w) {
  using List = std::vector<MachineVerificationSubmission>;
  constexpr std::string_view kName = "MachineVerificationListResponse";
  if (j.is_array()) {
    if (auto s = ValueCodec<List>::Decode(j, out.Submissions, w); !s) {
      return s;
    }
    // A bare array has no room for a count, so the length stands in for it.
    out.Count = static_cast<std::int64_t>(out.Submissions.size());
    return {};
  }
  // Null counts as no reports: the output is left untouched, which for a fresh record means an
  // empty list and a count of 0.
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return std::unexpected(TypeError(j, w, TypeName()));
  }
  // Both lists are read, so a wrong type under either fails.
  bool have_list = false;
  // The order of the keys sets the precedence, with the newer "submissions" first. A null or
  // missing list passes the turn on, but an empty array does not: "submissions" as [] beside
  // "verifications" with two reports yields no reports.
  for (std::string_view key : {std::string_view("submissions"), std::string_view("verifications")}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      continue;
    }
    // Decodes into a local list so that reading the second key, done for its type check, cannot
    // overwrite the list taken from the first.
    List list;
    if (auto s = ValueCodec<List>::Decode(*it, list, Where{kName, key}); !s) {
      return s;
    }
    if (!have_list) {
      out.Submissions = std::move(list);
      have_list = true;
    }
  }
  // Stays 0 when "count" is missing or null, which the fallback below treats the same as a given
  // 0.
  std::int64_t count = 0;
  if (auto it = j.find("count"); it != j.end() && !it->is_null()) {
    if (auto s = ValueCodec<std::int64_t>::Decode(*it, count, Where{kName, "count"}); !s) {
      return s;
    }
  }
  // A positive count is kept even if it differs from the list, so 40 with two reports stays 40.
  // Zero, negative or missing counts become the list's length, here 2.
  out.Count = count > 0 ? count : static_cast<std::int64_t>(out.Submissions.size());
  return {};
}

// Writes the object form whatever shape was read, using "submissions" and never the older key. An
// error from the list returns after the opening brace and key have gone to the writer, so the
// output is then incomplete.
Status ValueCodec<MachineVerificationListResponse>::Encode(Writer& w, const MachineVerificationListResponse& v) {
  w.Char('{');
  w.Key("submissions");
  if (auto s = ValueCodec<std::vector<MachineVerificationSubmission>>::Encode(w, v.Submissions); !s) {
    return s;
  }
  w.Char(',');
  w.Key("count");
  // Written as stored, not recomputed from the list, so code that builds this record must set
  // Count itself.
  w.Int(v.Count);
  w.Char('}');
  return {};
}

}  // namespace codec

// The older spellings are handled in the table except for the thickness, where three keys feed two
// fields and their order of preference needs the hook.
const codec::RecordSpec<CutPreset>& RecordSpecOf(const CutPreset*) {
  using P = CutPreset;
  static const codec::RecordSpec<P> spec{
      "CutPreset",
      {
          Field<&P::ID>("id"),
          Field<&P::Name>("name"),
          Field<&P::Material>("material"),
          Field<&P::Source>("source").OmitEmpty(),
          Field<&P::ThicknessMm>("thickness_mm"),  // older keys: see the hook
          Field<&P::Thickness>("thickness").OmitEmpty(),
          Field<&P::Amperage>("amperage").Aliases("amps"),
          Field<&P::ConsumableType>("consumable_type").OmitEmpty().Aliases("consumableType"),
          Field<&P::GasPressure>("gas_pressure").OmitEmpty().Aliases("gasPressure", "pressure"),
          Field<&P::CutVoltage>("cut_voltage").OmitEmpty().Aliases("cutVoltage", "voltage"),
          Field<&P::FeedRate>("feed_rate").Aliases("feedRate", "feed", "feedrate"),
          Field<&P::KerfWidth>("kerf_width").Aliases("kerfWidth", "kerf"),
          Field<&P::CutHeight>("cut_height").Aliases("cutHeight"),
          Field<&P::PierceHeight>("pierce_height").Aliases("pierceHeight"),
          Field<&P::PierceTimeSeconds>("pierce_time_seconds").Aliases("pierceTimeSeconds", "pierceTime", "pierceDelay"),
          Field<&P::CenterMarkAmperage>("center_mark_amperage").OmitEmpty().Aliases("centerMarkAmperage"),
          Field<&P::CenterMarkDwellSeconds>("center_mark_dwell_seconds").OmitEmpty().Aliases("centerMarkDwellSeconds"),
          Field<&P::CenterMarkStandoffMm>("center_mark_standoff_mm").OmitEmpty().Aliases("centerMarkStandoffMm"),
          Field<&P::ScribePeckDwellSeconds>("scribe_peck_dwell_seconds")
              .OmitEmpty()
              .Aliases("scribePeckDwellSeconds"),
      },
      // The thickness may come as "thicknessMm" or the older "thickness"
      // (each only when non-zero); afterwards both fields carry it.
      [](P& p, const codec::ObjectView& obj) -> base::Status {
        std::optional<double> camel;
        // Read before any test of the values, so a failed read of "thicknessMm" fails the record
        // even when "thickness_mm" already supplied a value.
        if (auto s = obj.Read("thicknessMm", camel); !s) {
          return s;
        }
        // Preference runs "thickness_mm", then "thicknessMm", then "thickness", with 0 counting as
        // not given. For "thicknessMm" 6 and "thickness" 3, ThicknessMm becomes 6 and Thickness
        // keeps its 3.
        if (p.ThicknessMm == 0) {
          if (camel && *camel != 0) {
            p.ThicknessMm = *camel;
          } else if (p.Thickness != 0) {
            p.ThicknessMm = p.Thickness;
          }
        }
        // Must come after the step above, which may have just filled ThicknessMm. A lone
        // "thickness_mm" of 3 thus gives 3 in both fields; with no thickness at all both stay 0
        // and "thickness" is left out on writing.
        if (p.Thickness == 0) {
          p.Thickness = p.ThicknessMm;
        }
        return {};
      },
  };
  return spec;
}

// A sent 0 is a real value for the fields marked kCore: "cut_voltage" 0 beside "voltage" 120 stays
// 0. The hook then supplies defaults by key presence, so it does not replace that 0 either. Both
// thickness fields are optionals and, unlike in the stored row, are not copied into each other.
const codec::RecordSpec<CutPresetCreateRequest>& RecordSpecOf(const CutPresetCreateRequest*) {
  using P = CutPresetCreateRequest;
  // The core cutting values keep a canonical 0: their older keys count only
  // when the canonical key is missing.
  constexpr AliasRule kCore = AliasRule::kIfCanonicalAbsent;
  static const codec::RecordSpec<P> spec{
      "CutPresetCreateRequest",
      {
          Field<&P::ID>("id").OmitEmpty(),
          Field<&P::Name>("name"),
          Field<&P::Material>("material").OmitEmpty(),
          Field<&P::Source>("source").OmitEmpty(),
          Field<&P::Amperage>("amperage").Aliases("amps").AliasIf(kCore),
          Field<&P::ConsumableType>("consumable_type").OmitEmpty().Aliases("consumableType"),
          Field<&P::GasPressure>("gas_pressure").OmitEmpty().Aliases("gasPressure", "pressure"),
          Field<&P::CutVoltage>("cut_voltage").Aliases("cutVoltage", "voltage").AliasIf(kCore),
          Field<&P::FeedRate>("feed_rate").Aliases("feedRate", "feed", "feedrate").AliasIf(kCore),
          Field<&P::Thickness>("thickness").OmitEmpty(),
          Field<&P::ThicknessMm>("thickness_mm").OmitEmpty().Aliases("thicknessMm"),
          Field<&P::KerfWidth>("kerf_width").Aliases("kerfWidth", "kerf").AliasIf(kCore),
          Field<&P::CutHeight>("cut_height").Aliases("cutHeight").AliasIf(kCore),
          Field<&P::PierceHeight>("pierce_height").Aliases("pierceHeight").AliasIf(kCore),
          Field<&P::PierceTimeSeconds>("pierce_time_seconds")
              .OmitEmpty()
              .Aliases("pierceTimeSeconds", "pierceTime", "pierceDelay"),
          Field<&P::CenterMarkAmperage>("center_mark_amperage").OmitEmpty().Aliases("centerMarkAmperage"),
          Field<&P::CenterMarkDwellSeconds>("center_mark_dwell_seconds").OmitEmpty().Aliases("centerMarkDwellSeconds"),
          Field<&P::CenterMarkStandoffMm>("center_mark_standoff_mm").OmitEmpty().Aliases("centerMarkStandoffMm"),
          Field<&P::ScribePeckDwellSeconds>("scribe_peck_dwell_seconds")
              .OmitEmpty()
              .Aliases("scribePeckDwellSeconds"),
      },
      // Chart defaults for values none of whose keys appear (a null blocks it).
      [](P& p, const codec::ObjectView& obj) -> base::Status {
        // The key lists in this hook repeat the canonical names and aliases from the table. An
        // alias added there but not here would be decoded and then overwritten by the default:
        // without "amps" in this list, an "amps" of 60 would end as 45.
        if (!HasAnyKey(obj, {"amperage", "amps"})) {
          p.Amperage = 45;
        }
        if (!HasAnyKey(obj, {"cut_voltage", "cutVoltage", "voltage"})) {
          p.CutVoltage = 130;
        }
        if (!HasAnyKey(obj, {"kerf_width", "kerfWidth", "kerf"})) {
          p.KerfWidth = 1.5;
        }
        if (!HasAnyKey(obj, {"cut_height", "cutHeight"})) {
          p.CutHeight = 1.5;
        }
        // The last of the defaults. Feed rate gets none and stays 0 when no key names it, and an
        // absent pierce time stays unset.
        if (!HasAnyKey(obj, {"pierce_height", "pierceHeight"})) {
          p.PierceHeight = 3;
        }
        return {};
      },
  };
  return spec;
}

// Carries no defaults, since a missing key means unchanged and a filled-in value would overwrite
// the stored one.
const codec::RecordSpec<CutPresetUpdateRequest>& RecordSpecOf(const CutPresetUpdateRequest*) {
  using P = CutPresetUpdateRequest;
  // An older key counts when the canonical one is missing or null, but not when it is 0:
  // "amperage" 0 with "amps" 45 gives 0, and "amperage" null with "amps" 45 gives 45.
  constexpr AliasRule kUnset = AliasRule::kIfCanonicalAbsentOrNull;
  static const codec::RecordSpec<P> spec{
      "CutPresetUpdateRequest",
      {
          Field<&P::Name>("name").OmitEmpty(),
          Field<&P::Material>("material").OmitEmpty(),
          Field<&P::Source>("source").OmitEmpty(),
          Field<&P::Amperage>("amperage").OmitEmpty().Aliases("amps").AliasIf(kUnset),
          Field<&P::ConsumableType>("consumable_type").OmitEmpty().Aliases("consumableType").AliasIf(kUnset),
          Field<&P::GasPressure>("gas_pressure").OmitEmpty().Aliases("gasPressure", "pressure").AliasIf(kUnset),
          Field<&P::CutVoltage>("cut_voltage").OmitEmpty().Aliases("cutVoltage", "voltage").AliasIf(kUnset),
          Field<&P::FeedRate>("feed_rate").OmitEmpty().Aliases("feedRate", "feed", "feedrate").AliasIf(kUnset),
          Field<&P::Thickness>("thickness").OmitEmpty(),
          Field<&P::ThicknessMm>("thickness_mm").OmitEmpty().Aliases("thicknessMm").AliasIf(kUnset),
          Field<&P::KerfWidth>("kerf_width").OmitEmpty().Aliases("kerfWidth", "kerf").AliasIf(kUnset),
          Field<&P::CutHeight>("cut_height").OmitEmpty().Aliases("cutHeight").AliasIf(kUnset),
          Field<&P::PierceHeight>("pierce_height").OmitEmpty().Aliases("pierceHeight").AliasIf(kUnset),
          Field<&P::PierceTimeSeconds>("pierce_time_seconds")
              .OmitEmpty()
              .Aliases("pierceTimeSeconds", "pierceTime", "pierceDelay")
              .AliasIf(kUnset),
          Field<&P::CenterMarkAmperage>("center_mark_amperage")
              .OmitEmpty()
              .Aliases("centerMarkAmperage")
              .AliasIf(kUnset),
          Field<&P::CenterMarkDwellSeconds>("center_mark_dwell_seconds")
              .OmitEmpty()
              .Aliases("centerMarkDwellSeconds")
              .AliasIf(kUnset),
          Field<&P::CenterMarkStandoffMm>("center_mark_standoff_mm")
              .OmitEmpty()
              .Aliases("centerMarkStandoffMm")
              .AliasIf(kUnset),
          Field<&P::ScribePeckDwellSeconds>("scribe_peck_dwell_seconds")
              .OmitEmpty()
              .Aliases("scribePeckDwellSeconds")
              .AliasIf(kUnset),
      },
  };
  return spec;
}

// Nothing here ties "count" to the length of "presets"; whoever fills the record must keep them in
// step.
const codec::RecordSpec<CutChartsResponse>& RecordSpecOf(const CutChartsResponse*) {
  using C = CutChartsResponse;
  static const codec::RecordSpec<C> spec{
      "CutChartsResponse",
      {
          Field<&C::Presets>("presets"),
          Field<&C::ActivePresetID>("active_preset_id").OmitEmpty(),
          Field<&C::Count>("count"),
      },
  };
  return spec;
}

// The four counters are written even at 0, so a client can read them without checking for the key.
// Their values are taken as given, with no hook to reconcile them.
const codec::RecordSpec<CutChartsImportResponse>& RecordSpecOf(const CutChartsImportResponse*) {
  using C = CutChartsImportResponse;
  static const codec::RecordSpec<C> spec{
      "CutChartsImportResponse",
      {
          Field<&C::Imported>("imported"),
          Field<&C::Created>("created"),
          Field<&C::Updated>("updated"),
          Field<&C::Count>("count"),
          Field<&C::ActivePresetID>("active_preset_id").OmitEmpty(),
          Field<&C::Presets>("presets"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
