#pragma once

// Reading the engine's session snapshots: the summary a stored row takes
// from a snapshot, and the top-level members of a snapshot kept as their own
// text so that re-sending one never rewrites what the engine wrote.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessionmeta/store.h"

namespace spindrake::app {

struct SnapshotSummary {
  sessionmeta::SessionRecord record;
  sessionmeta::FilePaths paths;
};

// The row fields a snapshot names. Status starts as "completed" and the
// last access as now; a snapshot in which a known key has a value of the
// wrong JSON type gives only those defaults.
SnapshotSummary extractSnapshotSummary(std::string_view processID, std::string_view snapshot);

// Elements of an array or members of an object given as JSON text; 0 for
// anything else or text that does not decode.
int countJSONCollection(std::string_view raw);

// The first usable time stamp among raw JSON values: a non-blank string as
// it stands, or a positive number of seconds (below 1e9 counted from
// 2001-01-01 UTC, else from 1970) in RFC 3339 UTC. Empty when none.
std::string parseSnapshotTimestamp(const std::vector<std::string_view>& candidates);

// The members of a JSON object in text order, each value as its own bytes;
// none when the text is not one valid JSON object.
std::optional<std::vector<std::pair<std::string, std::string>>> rawJSONObjectMembers(std::string_view text);

}  // namespace spindrake::app
