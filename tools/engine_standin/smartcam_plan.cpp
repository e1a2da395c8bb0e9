#include "engine_standin/smartcam_plan.h"

namespace spindrake::standin {

base::Json SmartCamPlan(const std::string& session_id, base::Json received) {
  using base::Json;
  return {{"session_id", session_id},
          {"settings",
           {{"executionMode", "advisoryOnly"},
            {"enableCenterSpotDowngrade", true},
            {"enableAutoZeroBevel", false},
            {"enableSmartIHSSkip", true},
            {"enableThermalSkipSequence", false},
            {"bevelCapDeg", 45},
            {"cosmeticShowFaces", Json::array()}}},
          {"telemetry",
           {{"estimatedCutTimeSec", 84.5}, {"estimatedRapidTimeSec", 12.25}, {"totalPierces", 6}, {"skippedIHSCount", 2}}},
          {"decisions", Json::array({{{"featureID", "hole-1"},
                                      {"featureIndex", 0},
                                      {"kind", "centerSpotDowngrade"},
                                      {"severity", "info"},
                                      {"applied", false},
                                      {"tier", 1},
                                      {"reasonCode", "SMALL_HOLE"},
                                      {"shopMessage", "Hole below 1.5x thickness: centre-spot it"},
                                      {"advisoryOnly", true}}})},
          {"received", std::move(received)}};
}

}  // namespace spindrake::standin
