/*
 * Converts G-code, lint, controller import and remnant photo records to and from JSON. Two value
 * codecs handle the unusual members: embedded engine JSON, which must not break the document
 * around it, and binary data carried as base64. The rest is a set of key tables, picked by the
 * pointer type passed to RecordSpecOf, built once and returned by reference. A table states names
 * and omission only; it does not check one member against another.
 */
#include "vexoapi/records_gcode.h"

#include "base/base64.h"
#include "base/text_space.h"
#include "base/utf8.h"

namespace spindrake::vexoapi {

namespace codec {

// Keeps the value as DumpJSON renders it, so the spacing of the incoming text is not preserved. A
// JSON null becomes empty bytes, which Encode turns back into null. An empty JSON string is
// different: it is kept as its two quote characters and so does not count as empty.
Status ValueCodec<RawJSON>::Decode(const Json& j, RawJSON& out, const Where&) {
  out.bytes = j.is_null() ? std::string() : base::DumpJSON(j);
  return {};
}

// Ends in one of four ways: null for blank bytes, the trimmed text as it stands, the parsed value
// written afresh, or the bytes as a JSON string.
Status ValueCodec<RawJSON>::Encode(Writer& w, const RawJSON& v) {
  std::string_view text = base::TrimSpace(v.bytes);
  if (text.empty()) {
    w.Null();
    return {};
  }
  // Raw puts text into the output unchanged, so it must first prove to be a complete document. An
  // unclosed {"a":1 fails here and goes out as a quoted string, leaving the surrounding object
  // well formed.
  if (auto doc = ParseDocument(text, false); doc) {
    if (base::ValidUTF8(text)) {
      w.Raw(text);
      return {};
    }
    // The text parsed but holds invalid UTF-8. Writing the parsed value lets the writer produce
    // the text instead of copying those bytes into the output.
    return w.Value(*doc);
  } else {
    // Uses the untrimmed bytes, so a reader gets the payload with its outer whitespace.
    w.String(v.bytes);
  }
  return {};
}

// Applies the same blank test as Encode, so an OmitEmpty field is dropped exactly where Encode
// would have written null for blank bytes. The four-character text null is not blank and is still
// written.
bool ValueCodec<RawJSON>::IsEmpty(const RawJSON& v) { return base::TrimSpace(v.bytes).empty(); }

Status ValueCodec<Base64Bytes>::Decode(const Json& j, Base64Bytes& out, const Where& w) {
  if (j.is_null()) {
    out.bytes.clear();
    return {};
  }
  // A JSON array of numbers is refused as well, although the type name in the error is that of a
  // byte list.
  if (!j.is_string()) {
    return std::unexpected(TypeError(j, w, TypeName()));
  }
  // Decodes into a local first, so malformed base64 returns the decoder's error and leaves
  // out.bytes as it was.
  auto bytes = base::Base64Decode(j.get_ref<const std::string&>());
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  out.bytes = std::move(*bytes);
  return {};
}

// Empty bytes become an empty string, not null; Decode turns both into empty bytes. The two bytes
// "Hi" are written as "SGk=".
Status ValueCodec<Base64Bytes>::Encode(Writer& w, const Base64Bytes& v) {
  w.String(base::Base64Encode(v.bytes));
  return {};
}

}  // namespace codec

using codec::Field;

const codec::RecordSpec<GenerateGCodeOptions>& RecordSpecOf(const GenerateGCodeOptions*) {
  using O = GenerateGCodeOptions;
  static const codec::RecordSpec<O> spec{
      "GenerateGCodeOptions",
      {
          Field<&O::PackMode>("pack_mode").OmitEmpty(),
          Field<&O::SolidID>("solid_id").OmitEmpty(),
          Field<&O::Units>("units").OmitEmpty(),
          Field<&O::OmitFirst90DegreeCut>("omit_first_90_degree_cut").OmitEmpty(),
          Field<&O::OverrideChuckJawBlock>("override_chuck_jaw_block").OmitEmpty(),
          Field<&O::OverrideSteadyRestPause>("override_steady_rest_pause").OmitEmpty(),
          Field<&O::BenderDie>("bender_die").OmitEmpty(),
          Field<&O::BenderDies>("bender_dies").OmitEmpty(),
          Field<&O::CustomPostID>("custom_post_id").OmitEmpty(),
          Field<&O::CustomPostSource>("custom_post_source").OmitEmpty(),
          Field<&O::ExtraOptions>("extra_options").OmitEmpty(),
      },
  };
  return spec;
}

// Only the program text can be missing, so a file can be listed without its content, as in
// {"name":"a.nc","line_count":120}.
const codec::RecordSpec<GCodeFileDetail>& RecordSpecOf(const GCodeFileDetail*) {
  using F = GCodeFileDetail;
  static const codec::RecordSpec<F> spec{
      "GCodeFileDetail",
      {
          Field<&F::Name>("name"),
          Field<&F::LineCount>("line_count"),
          Field<&F::GCode>("gcode").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<GenerateGCodeResponse>& RecordSpecOf(const GenerateGCodeResponse*) {
  using G = GenerateGCodeResponse;
  static const codec::RecordSpec<G> spec{
      "GenerateGCodeResponse",
      {
          Field<&G::GCodeID>("gcode_id"),
          Field<&G::ProcessID>("process_id"),
          Field<&G::LineCount>("line_count"),
          Field<&G::EstimatedTimeSeconds>("estimated_time_seconds"),
          Field<&G::FilesCount>("files_count"),
          Field<&G::Files>("files"),
          Field<&G::CreatedAt>("created_at"),
          Field<&G::KeepOutCollisions>("keep_out_collisions").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<GCodeRecordDetail>& RecordSpecOf(const GCodeRecordDetail*) {
  using G = GCodeRecordDetail;
  static const codec::RecordSpec<G> spec{
      "GCodeRecordDetail",
      {
          Field<&G::ID>("id"),
          Field<&G::ProcessID>("process_id"),
          Field<&G::FileID>("file_id"),
          Field<&G::LineCount>("line_count"),
          Field<&G::SettingsUsed>("settings_used"),
          Field<&G::FeaturesCount>("features_count"),
          Field<&G::CreatedAt>("created_at"),
          Field<&G::GCode>("gcode"),
          Field<&G::Files>("files"),
      },
  };
  return spec;
}

// The table of the nested response has no row for its GCode member. Program text therefore reaches
// the JSON only through this record's own gcode key, and text set on the nested object alone is
// lost.
const codec::RecordSpec<GenerateGCodeIRTraceResponse>& RecordSpecOf(const GenerateGCodeIRTraceResponse*) {
  using G = GenerateGCodeIRTraceResponse;
  static const codec::RecordSpec<G> spec{
      "GenerateGCodeIRTraceResponse",
      {
          Field<&G::Response>("response").OmitEmpty(),
          Field<&G::GCodeID>("gcode_id"),
          Field<&G::GCode>("gcode").OmitEmpty(),
          Field<&G::IRTraceJSON>("ir_trace_json").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<LintGCodeRequest>& RecordSpecOf(const LintGCodeRequest*) {
  using L = LintGCodeRequest;
  static const codec::RecordSpec<L> spec{
      "LintGCodeRequest",
      {
          Field<&L::Dialect>("dialect").OmitEmpty(),
          Field<&L::GCode>("gcode"),
          Field<&L::ConfigJSON>("config_json").OmitEmpty(),
      },
  };
  return spec;
}

// The raw and the parsed findings are separate members with separate keys. Neither is derived from
// the other here, so filling one does not make the other appear.
const codec::RecordSpec<LintGCodeResponse>& RecordSpecOf(const LintGCodeResponse*) {
  using L = LintGCodeResponse;
  static const codec::RecordSpec<L> spec{
      "LintGCodeResponse",
      {
          Field<&L::Valid>("valid"),
          Field<&L::FindingsJSON>("findings_json").OmitEmpty(),
          Field<&L::Findings>("findings").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<ImportControllerXMLRequest>& RecordSpecOf(const ImportControllerXMLRequest*) {
  using I = ImportControllerXMLRequest;
  static const codec::RecordSpec<I> spec{
      "ImportControllerXMLRequest",
      {
          Field<&I::Controller>("controller"),
          Field<&I::HeadID>("head_id").OmitEmpty(),
          Field<&I::XMLBytes>("xml_bytes").OmitEmpty(),
          Field<&I::XML>("xml").OmitEmpty(),
          Field<&I::Filename>("filename").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<ImportControllerXMLResponse>& RecordSpecOf(const ImportControllerXMLResponse*) {
  using I = ImportControllerXMLResponse;
  static const codec::RecordSpec<I> spec{
      "ImportControllerXMLResponse",
      {
          Field<&I::ResultJSON>("result_json").OmitEmpty(),
          Field<&I::Result>("result").OmitEmpty(),
      },
  };
  return spec;
}

// Image size and span are written even when zero, while the tuning values may be left out.
// GrayBase64 is a plain string, not Base64Bytes, so a data-URL prefix passes through untouched and
// bad base64 is not noticed at this stage.
const codec::RecordSpec<ExtractRemnantPhotoRequest>& RecordSpecOf(const ExtractRemnantPhotoRequest*) {
  using R = ExtractRemnantPhotoRequest;
  static const codec::RecordSpec<R> spec{
      "ExtractRemnantPhotoRequest",
      {
          Field<&R::GrayBase64>("gray_base64"),
          Field<&R::Width>("width"),
          Field<&R::Height>("height"),
          Field<&R::AutoFiducials>("auto_fiducials").OmitEmpty(),
          Field<&R::ManualCornersPx>("manual_corners_px").OmitEmpty(),
          Field<&R::SpanWidthMm>("span_width_mm"),
          Field<&R::SpanHeightMm>("span_height_mm"),
          Field<&R::ManualThreshold>("manual_threshold").OmitEmpty(),
          Field<&R::SteelIsBright>("steel_is_bright").OmitEmpty(),
          Field<&R::EdgeMarginMm>("edge_margin_mm").OmitEmpty(),
          Field<&R::VoidMarginMm>("void_margin_mm").OmitEmpty(),
          Field<&R::MinVoidAreaMm2>("min_void_area_mm2").OmitEmpty(),
          Field<&R::SimplifyEpsilonMm>("simplify_epsilon_mm").OmitEmpty(),
          Field<&R::PxPerMm>("px_per_mm").OmitEmpty(),
      },
  };
  return spec;
}

const codec::RecordSpec<RemnantPointDTO>& RecordSpecOf(const RemnantPointDTO*) {
  static const codec::RecordSpec<RemnantPointDTO> spec{
      "RemnantPointDTO", {Field<&RemnantPointDTO::X>("x"), Field<&RemnantPointDTO::Y>("y")}};
  return spec;
}

const codec::RecordSpec<ExtractRemnantPhotoResponse>& RecordSpecOf(const ExtractRemnantPhotoResponse*) {
  using R = ExtractRemnantPhotoResponse;
  static const codec::RecordSpec<R> spec{
      "ExtractRemnantPhotoResponse",
      {
          Field<&R::DetectedCornersPx>("detected_corners_px"),
          Field<&R::SheetBoundary>("sheet_boundary"),
          Field<&R::SheetVoids>("sheet_voids"),
          Field<&R::UsableAreaMm2>("usable_area_mm2"),
          Field<&R::WidthMm>("width_mm"),
          Field<&R::HeightMm>("height_mm"),
      },
  };
  return spec;
}

}  // namespace spindrake::vexoapi
