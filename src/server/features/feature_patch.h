#pragma once

// Feature patches: the JSON object of feature settings that the feature
// edits send to the engine. Users, page scripts and outside callers write
// these settings loosely (snake_case or camelCase, booleans as words,
// numbers as text, tab positions as comma lists, bevel choices as one mode
// word); the functions here turn such input into the one vocabulary the
// engine accepts. None fails: unrecognised input is left out, left as
// written, or reported as not recognised.
//
// A "loose value" is a base::Json value; key presence matters (a key that
// holds null is present).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"

namespace spindrake::server {

// ---- Word recognisers: trimmed, lower-cased, looked up; none when the word
// is not listed (the empty text included).

// "cut"; "mark", "scribe" -> "mark"; "plasma_mark", "plasmamark", "etch",
// "score" -> "plasma_mark".
std::optional<std::string> normalizeScribeMode(std::string_view text);
// "contour", "0", "no", "off", "false" -> "contour"; "center", "centre",
// "center_mark", "1", "on", "yes", "true" -> "center".
std::optional<std::string> normalizeScribeTarget(std::string_view text);
// "left", "right", "center".
std::optional<std::string> normalizeOpenPathKerf(std::string_view text);
// "auto"; "inside", "interior"; "outside", "exterior"; "on_line",
// "online", "center", "none" -> "on_line".
std::optional<std::string> normalizeKerfSide(std::string_view text);

// ---- Value readers.

// A boolean, or a string true/1/on/yes or false/0/off/no (trimmed, any
// letter case). Numbers and every other kind are not recognised.
std::optional<bool> parseLooseBool(const base::Json& value);
// A number of any kind, or a trimmed string read as Go's ParseFloat reads
// it (so "NaN" and "Inf" are recognised). Other kinds are not.
std::optional<double> parseLooseFloat(const base::Json& value);
// As parseLooseFloat, but not-a-number and infinities are not recognised.
std::optional<double> parseFiniteFloat(const base::Json& value);

// A tab position as a fraction of the contour, folded onto [0, 1):
// 1.25 -> 0.25, -0.25 -> 0.75, 3 -> 0, -1e-20 -> 0. None only when x is not
// finite.
std::optional<double> normalizeTabRatio(double x);
// Comma-separated numbers, each folded; blank and unparsable pieces are
// skipped, order and duplicates kept.
std::vector<double> parseCommaTabPositions(std::string_view text);
// A JSON array (each element read by parseFiniteFloat, failures skipped) or
// a comma string, folded; any other kind gives an empty list.
std::vector<double> normalizeTabPositionsAny(const base::Json& value);

// The first non-blank trimmed value among the fields, in priority order,
// each field judged by its first value (body values come before query
// values in `form`); else the empty text.
std::string firstNonEmptyForm(const base::FormValues& form, std::initializer_list<std::string_view> names);

// ---- Patch rewriters: each changes the patch in place; a patch that is not
// an object is left alone. Apply them in the order of
// applyFeaturePatchRewriters.

// "openPathKerf" folded into "open_path_kerf" (the camel value wins).
void normalizeOpenPathKerfUpdate(base::Json& patch);
// "kerfSide" folded into "kerf_side" (the camel value wins).
void normalizeKerfSideUpdate(base::Json& patch);
// Manual pierce ratio, point and reset flag (the snake key wins), and the
// key spellings inside "tabs".
void normalizeManualPierceAndTabsUpdate(base::Json& patch);
// The patch's "zero_bevel" object, made (from "zeroBevel" or empty) when
// it is not one. The patch must be an object.
base::Json& ensureZeroBevelUpdateMap(base::Json& patch);
// Eccentric cutting aliases and the "bevel_mode" word; switching eccentric
// cutting on switches zero-bevel compensation off in the same patch.
void normalizeFeatureBevelUpdate(base::Json& patch);
// The four rewriters in their order: open-path kerf, kerf side, bevel,
// manual pierce and tabs.
void applyFeaturePatchRewriters(base::Json& patch);

// The settings the engine reads from a patch must have the kind it reads
// them as. A loosely written value is put in its kind ("12.5" for a number,
// "on" for a switch); the first one that cannot be is named in the message
// ("\"lead_in.arc_radius\" must be a number"), and the request is refused
// rather than sent. Null values and keys the engine does not read pass.
std::optional<std::string> coerceFeaturePatchTypes(base::Json& patch);

// ---- Patches built from requests.

// What a request carries for a patch: its form (body values before query
// values) and its query alone.
struct FeatureFormInput {
  base::FormValues form;
  base::FormValues query;
};

// The single feature edit's patch from a feature row form. `jsonRequest`:
// the request carries a JSON body, so no checkbox of the row was posted and
// the always-written "zero_bevel" and "tabs" defaults are not written;
// only fields that occur count.
base::Json featurePatchFromForm(const FeatureFormInput& in, bool jsonRequest);
// The single edit's alias folding on the merged patch: "solidId",
// "scribeMode", "scribeTarget" and "cornerLoop".
void foldFeatureAliases(base::Json& patch);

// The batch edit's patch from a form: only what its fields mention.
base::Json batchFeaturePatchFromForm(const FeatureFormInput& in);
// The batch edit's alias folding: the scribe words, the top-level 3D ramp
// and early torch-out values into the lead objects, "cornerLoop", and the
// lead strategy words in their canonical spellings.
void foldBatchFeatureAliases(base::Json& patch);

// A lead-in strategy word of the batch toolbar in the engine's spelling:
// "normal" -> "linear", "tangent_arc" -> "tangentArc", "rotational_arc" ->
// "rotationalArc", "center_pierce" -> "centerPierce", "edge_start" ->
// "edgeStart" (any letter case); other words unchanged.
std::string canonicalLeadStrategy(std::string_view word);

}  // namespace spindrake::server
