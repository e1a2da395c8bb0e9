#pragma once

// G-code generation: how to generate, what comes back, the stored record
// and its files; the G-code check and controller import records; and the
// tracing of a sheet remnant from a photo. Their JSON keys bind both ways:
// the engine pass-through reads several of them from browser bodies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "vexoapi/api_error.h"
#include "vexoapi/record_codec.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_keepout.h"

namespace spindrake::vexoapi {

// Engine JSON kept as its bytes and written back as the embedded value.
// Bytes that are not well-formed JSON are written as a JSON string instead,
// so that one bad payload cannot make a whole answer unwritable.
struct RawJSON {
  std::string bytes;
};

// Raw bytes, carried in JSON as standard base64 text.
struct Base64Bytes {
  std::string bytes;
};

namespace codec {

template <>
struct ValueCodec<RawJSON> {
  static Status Decode(const Json& j, RawJSON& out, const Where& w);
  static Status Encode(Writer& w, const RawJSON& v);
  static bool IsEmpty(const RawJSON& v);
  static bool AliasGiven(const RawJSON& v) { return !IsEmpty(v); }
  static std::string TypeName() { return "json.RawMessage"; }
};

template <>
struct ValueCodec<Base64Bytes> {
  static Status Decode(const Json& j, Base64Bytes& out, const Where& w);
  static Status Encode(Writer& w, const Base64Bytes& v);
  static bool IsEmpty(const Base64Bytes& v) { return v.bytes.empty(); }
  static bool AliasGiven(const Base64Bytes& v) { return !v.bytes.empty(); }
  static std::string TypeName() { return "[]uint8"; }
};

}  // namespace codec

struct GenerateGCodeOptions {
  bool PackMode = false;
  std::string SolidID;
  std::string Units;
  std::optional<bool> OmitFirst90DegreeCut;
  bool OverrideChuckJawBlock = false;
  bool OverrideSteadyRestPause = false;
  std::optional<vexoapi::BenderDie> BenderDie;
  std::map<std::string, vexoapi::BenderDie> BenderDies;
  std::string CustomPostID;
  std::string CustomPostSource;
  std::map<std::string, base::Json> ExtraOptions;
};

struct GCodeFileDetail {
  std::string Name;
  std::int64_t LineCount = 0;
  std::string GCode;  // left out when empty
};

struct GenerateGCodeResponse {
  std::string GCodeID;
  std::string ProcessID;
  std::int64_t LineCount = 0;
  double EstimatedTimeSeconds = 0;
  std::int64_t FilesCount = 0;
  NullableList<GCodeFileDetail> Files;
  std::string CreatedAt;
  std::vector<KeepOutCollisionDiagnostic> KeepOutCollisions;  // left out when empty
  // The program text when the reply carried it (the gRPC reply does, the
  // HTTP one does not); not part of the JSON record.
  std::string GCode;
};

// A stored G-code record.
struct GCodeRecordDetail {
  std::string ID;
  std::string ProcessID;
  std::string FileID;
  std::int64_t LineCount = 0;
  NullableMap<std::string> SettingsUsed;
  std::int64_t FeaturesCount = 0;
  std::string CreatedAt;
  std::string GCode;
  NullableList<GCodeFileDetail> Files;  // absent when the engine sent none
};

struct GenerateGCodeIRTraceResponse {
  std::optional<GenerateGCodeResponse> Response;
  std::string GCodeID;
  std::string GCode;
  RawJSON IRTraceJSON;
};

struct LintGCodeRequest {
  std::string Dialect;
  std::string GCode;
  RawJSON ConfigJSON;
};

struct LintGCodeResponse {
  bool Valid = false;
  RawJSON FindingsJSON;
  NullableMap<base::Json> Findings;
};

struct ImportControllerXMLRequest {
  std::string Controller;
  std::string HeadID;
  Base64Bytes XMLBytes;
  std::string XML;  // used when XMLBytes is empty
  std::string Filename;
};

struct ImportControllerXMLResponse {
  RawJSON ResultJSON;
  NullableMap<base::Json> Result;
};

struct ExtractRemnantPhotoRequest {
  std::string GrayBase64;  // 8-bit gray pixels, optionally behind a data-URL prefix
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::optional<bool> AutoFiducials;
  std::vector<double> ManualCornersPx;  // x and y alternating
  double SpanWidthMm = 0;
  double SpanHeightMm = 0;
  std::optional<std::int64_t> ManualThreshold;
  std::optional<bool> SteelIsBright;
  std::optional<double> EdgeMarginMm;
  std::optional<double> VoidMarginMm;
  std::optional<double> MinVoidAreaMm2;
  std::optional<double> SimplifyEpsilonMm;
  std::optional<double> PxPerMm;
};

struct RemnantPointDTO {
  double X = 0;
  double Y = 0;
};

struct ExtractRemnantPhotoResponse {
  NullableList<double> DetectedCornersPx;
  NullableList<RemnantPointDTO> SheetBoundary;
  NullableList<std::vector<RemnantPointDTO>> SheetVoids;
  double UsableAreaMm2 = 0;
  double WidthMm = 0;
  double HeightMm = 0;
};

const codec::RecordSpec<GenerateGCodeOptions>& RecordSpecOf(const GenerateGCodeOptions*);
const codec::RecordSpec<GCodeFileDetail>& RecordSpecOf(const GCodeFileDetail*);
const codec::RecordSpec<GenerateGCodeResponse>& RecordSpecOf(const GenerateGCodeResponse*);
const codec::RecordSpec<GCodeRecordDetail>& RecordSpecOf(const GCodeRecordDetail*);
const codec::RecordSpec<GenerateGCodeIRTraceResponse>& RecordSpecOf(const GenerateGCodeIRTraceResponse*);
const codec::RecordSpec<LintGCodeRequest>& RecordSpecOf(const LintGCodeRequest*);
const codec::RecordSpec<LintGCodeResponse>& RecordSpecOf(const LintGCodeResponse*);
const codec::RecordSpec<ImportControllerXMLRequest>& RecordSpecOf(const ImportControllerXMLRequest*);
const codec::RecordSpec<ImportControllerXMLResponse>& RecordSpecOf(const ImportControllerXMLResponse*);
const codec::RecordSpec<ExtractRemnantPhotoRequest>& RecordSpecOf(const ExtractRemnantPhotoRequest*);
const codec::RecordSpec<RemnantPointDTO>& RecordSpecOf(const RemnantPointDTO*);
const codec::RecordSpec<ExtractRemnantPhotoResponse>& RecordSpecOf(const ExtractRemnantPhotoResponse*);

}  // namespace spindrake::vexoapi
