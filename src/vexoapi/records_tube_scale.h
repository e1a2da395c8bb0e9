#pragma once

// Bodies of the scale and tube-overlay requests, and the raw reply of the
// operations that hand the engine's answer back unchanged.

#include <optional>
#include <string>

#include "base/error.h"
#include "vexoapi/record_codec.h"

namespace spindrake::vexoapi {

// Every key is always written.
struct ScalePartRequest {
  std::string SolidID;
  double ScaleFactor = 0;  // 1.0 keeps the size
  bool ApplyToAll = false;
};

// A flat drawing (DXF or SVG) to wrap onto the surface of a tube solid.
// Mode texts are passed through unchanged.
struct TubeOverlayRequest {
  std::string SolidID;  // left out when empty
  std::string Filename;
  std::string FileDataBase64;
  std::string ScaleMode;  // left out when empty
  double OffsetXMm = 0;
  bool CenterAxial = false;
  double AngleADeg = 0;
  bool SwapXY = false;
  std::string ProcessMode;  // left out when empty
};

// The engine's answer as it came, for callers that relay it: the body and
// status also when Err holds the APIError of a status of 400 or more. After a
// transport failure the status is 0 and the body empty.
struct RawEngineReply {
  std::string Body;
  int StatusCode = 0;
  std::optional<base::Error> Err;

  bool ok() const { return !Err.has_value(); }
};

const codec::RecordSpec<ScalePartRequest>& RecordSpecOf(const ScalePartRequest*);
const codec::RecordSpec<TubeOverlayRequest>& RecordSpecOf(const TubeOverlayRequest*);

}  // namespace spindrake::vexoapi
