#pragma once

// The part picker's grouping of a session's solids by stock profile and
// size, the drawing order and label placement of flat-sheet pack entries,
// and the order of a session's metadata badges. Pure functions over the
// records' JSON forms (a solid: "id", "name", "stock" {"profile", "od",
// "od_x", "od_y", "thickness", "length"}, "features"; a pack entry:
// "entry_index", "length", "width", "pack_start_x", "pack_start_y",
// "bbox_*", "outline_points" and "hole_paths" of {"x", "y"} points).

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace spindrake::server {

// How the picker writes a size: nominal inch labels where a size is one
// (2", .125"), or millimetres only, for a session shown in mm.
enum class SizeLabels { Nominal, Millimetres };

// The groups in order of first appearance, the unknown group last. Each
// group: "key", "label", "profile", "count", "solids"; each item: "index",
// "display_num", "id", "name" and "display_name" (left out when empty),
// "profile", "length", "feature_count", "is_selected", "dimensions".
base::Json groupSolidsByProfile(const base::Json& solids, std::int64_t selected,
                                SizeLabels labels = SizeLabels::Nominal);

// Outline area (shoelace) of an entry, else its box, else width × length.
double flatEntryOuterArea(const base::Json& entry);
// A new list, largest outer area first; near-equal areas by entry index.
base::Json sortFlatEntriesForSvg(const base::Json& entries);
// Drawing Y of the entry's label, moved off a hole that holds its centre.
// `sheetHeight` is the sheet width (0 or less: 1219.2).
double flatEntryLabelSvgY(const base::Json& entry, double sheetHeight);

struct MetaBadgePair {
  std::string Key;
  std::string Value;
};
// Customer id, customer name and invoice id first, then the other non-empty
// pairs by key; keys and values trimmed.
std::vector<MetaBadgePair> orderedMetaBadges(const base::Json& meta);

}  // namespace spindrake::server
