#pragma once

// Mandrel tube-bender dies as the engine's HTTP API and the shop
// configuration keep them, and the change of a solid's bend handling.

#include <optional>
#include <string>
#include <vector>

#include "vexoapi/record_codec.h"

namespace spindrake::v1 {
class BenderDieConfig;
}  // namespace spindrake::v1

namespace spindrake::vexoapi {

// One die. The plain fields are always written; the optional ones only when
// set. Lengths in millimetres, angles in degrees.
struct BenderDie {
  std::string ID;
  std::string Name;
  std::string ProfileType;
  double TubeSizeMm = 0;
  double NominalCLRMm = 0;
  double AchievedCLRMm = 0;
  double ElongationFactor = 0;
  double SpringbackConstDeg = 0;
  double SpringbackDegPer90 = 0;
  double MinClampGripMm = 0;
  bool IsBuiltIn = false;
  std::optional<std::string> MandrelType;
  std::optional<double> MandrelNoseProjectionMm;
  std::optional<bool> WiperDieRequired;
  std::optional<double> WiperRakeAngleDeg;
  std::optional<std::string> PDABoostMode;
};

// The body that creates or changes a die: only the fields that are set.
struct BenderDieUpsertRequest {
  std::optional<std::string> Name;
  std::optional<std::string> ProfileType;
  std::optional<double> TubeSizeMm;
  std::optional<double> NominalCLRMm;
  std::optional<double> AchievedCLRMm;
  std::optional<double> ElongationFactor;
  std::optional<double> SpringbackConstDeg;
  std::optional<double> SpringbackDegPer90;
  std::optional<double> MinClampGripMm;
  std::optional<std::string> MandrelType;
  std::optional<double> MandrelNoseProjectionMm;
  std::optional<bool> WiperDieRequired;
  std::optional<double> WiperRakeAngleDeg;
  std::optional<std::string> PDABoostMode;
};

struct BenderDieListResponse {
  NullableList<BenderDie> Dies;
};

struct BenderDieSingleResponse {
  BenderDie Die;
};

struct BenderDieDeleteResponse {
  bool Deleted = false;
};

// A change of a solid's bend handling: only the fields that are set.
struct BendModeUpdateRequest {
  std::optional<std::string> SolidID;
  std::optional<std::string> BendMode;  // "cut_and_bend" or "mandrel_bender"
  std::optional<std::string> DieID;
  std::optional<vexoapi::BenderDie> BenderDie;
  std::optional<bool> MarkStartTangent;
  std::optional<bool> MarkCenterEnd;
  std::optional<bool> MarkBendLabels;
  std::optional<bool> ReverseSequence;
};

// The one conversion of a die to the protocol: every field by name, the
// optional ones with their presence.
spindrake::v1::BenderDieConfig ToProto(const BenderDie& die);

const codec::RecordSpec<BenderDie>& RecordSpecOf(const BenderDie*);
const codec::RecordSpec<BenderDieUpsertRequest>& RecordSpecOf(const BenderDieUpsertRequest*);
const codec::RecordSpec<BenderDieListResponse>& RecordSpecOf(const BenderDieListResponse*);
const codec::RecordSpec<BenderDieSingleResponse>& RecordSpecOf(const BenderDieSingleResponse*);
const codec::RecordSpec<BenderDieDeleteResponse>& RecordSpecOf(const BenderDieDeleteResponse*);
const codec::RecordSpec<BendModeUpdateRequest>& RecordSpecOf(const BendModeUpdateRequest*);

}  // namespace spindrake::vexoapi
