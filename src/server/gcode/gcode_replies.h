#pragma once

// What the G-code generation endpoint and the G-code downloads share: the
// reply to a refused generation (the chuck-jaw block reply among them) and
// to a custom post-processor that could not be looked up.

#include <string>
#include <string_view>

#include "base/error.h"
#include "vexoapi/api_error.h"
#include "vexoapi/records_gcode.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace spindrake::server {

class diagLogRing;

inline constexpr std::string_view kThicknessConfirmText =
    "Confirm material thickness on the left before generating G-code.";
inline constexpr std::string_view kChuckJawBlockedCode = "chuck_jaw_collision_blocked";
inline constexpr std::string_view kChuckJawBlockedDefaultMessage =
    "Chuck Jaw Collision: G-code export blocked to prevent torch collision with chuck jaws.";
inline constexpr std::string_view kChuckJawBlockedTag = "handleGenerateGCode.ChuckJawBlocked";

// The engine refused to export because the torch would hit the chuck jaws:
// the block code, or a collision that is blocked or of kind "chuck_jaw".
bool isChuckJawBlocked(const vexoapi::APIError& e);

// The chuck-jaw block reply: the engine's 4xx status (else 422), JSON when
// the request's Accept or Content-Type names JSON, else the message with one
// "- label" line per labelled suggestion.
void writeChuckJawBlockedResponse(httplib::Response& w, const httplib::Request& r, diagLogRing& diag,
                                  const vexoapi::APIError& e);

// A failed generation: the chuck-jaw block reply, the thickness text for
// another 409, the engine's status and message for another engine error,
// else 502 with the error's text.
void writeGCodeGenerationFailure(httplib::Response& w, const httplib::Request& r, diagLogRing& diag,
                                 const base::Error& err);

// A failed custom post-processor lookup (app::ErrCustomPostLookup, already
// reported): 404 when the shop store has no such post-processor, else 502.
void writeCustomPostFailure(httplib::Response& w, const base::Error& err);

}  // namespace spindrake::server
