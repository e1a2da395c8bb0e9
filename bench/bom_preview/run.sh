#!/usr/bin/env bash
# BOM CSV preview benchmark: POST /process/{id}/bom/csv/preview of the
# running application (the route whole: the upload read, the CSV parsed,
# the session's solids read from the stand-in engine, every row matched
# against them and the answer written), timed by curl from the client
# cores, beside Python's csv module reading the same file into cells and
# sqlite3's .import of it into a table, on the server cores; in interleaved
# rounds. Prints medians (min-max) in ms and the ratio to Python's csv.
# The file: LINES lines (a header and rows) whose part names name the
# session's solids in the ways a shop's spreadsheet does (peer.py make).
# With BEFORE (a build folder, or one of saved binaries) the application
# built there runs beside, on the same cores, in the same rounds: the
# figures before and after a change from one run.
# Usage: bench/bom_preview/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), ITERATIONS (20 per round), LINES (10000), BEFORE,
# SERVER_CPUS (2,3), CLIENT_CPUS (4,5), MODEL (examples/round-bale-feeder.step).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
iterations=${ITERATIONS:-20}
lines=${LINES:-10000}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
model=${MODEL:-examples/round-bale-feeder.step}
python=/usr/bin/python3

command -v sqlite3 >/dev/null || { echo "run.sh: sqlite3 is missing (scripts/setup installs it)" >&2; exit 1; }
. bench/lib/app.sh
bench_scratch
before=${BEFORE:-}
if [ -n "$before" ]; then
  start_before_app_with_session "$before" "$model"
fi
SERVER_CPUS=$server_cpus start_app_with_session "$build" "$model"

# preview <file> [curl options]: to the application under test, or with
# TO=before to the one built before.
preview() {
  local url="$app/process/$id/bom/csv/preview"
  [ "${TO:-}" = before ] && url="$before_app/process/$before_id/bom/csv/preview"
  taskset -c "$client_cpus" curl -s -F "file=@$1;type=text/csv" "${@:2}" "$url"
}
# The session's solid names, from a preview of a one-row file.
printf 'part,qty\nx,1\n' >"$work/one.csv"
preview "$work/one.csv" | "$python" -c 'import json, sys; [print(s["name"]) for s in json.load(sys.stdin)["solids"]]' >"$work/names"
"$python" bench/bom_preview/peer.py make "$work/bom.csv" "$lines" "$work/names"

# ---- check: the route read every row and matched some of them
preview "$work/bom.csv" -o "$work/preview.json" -w '%{http_code}' | grep -qx 200 ||
  { echo "run.sh: the preview was refused: $(head -c 300 "$work/preview.json")" >&2; exit 1; }
"$python" - "$work/preview.json" "$lines" <<'PY'
import collections, json, sys
p = json.load(open(sys.argv[1]))
rows = p["rows"]
assert len(rows) == int(sys.argv[2]) - 1, len(rows)
tiers = collections.Counter(r["match_tier"] for r in rows)
assert tiers["exact"] and tiers["normalized"] and tiers["fuzzy"] and tiers["unmatched"], tiers
print("preview: %d rows against %d solids, %s; answer %d bytes" % (len(rows), len(p["solids"]), dict(tiers), len(open(sys.argv[1], "rb").read())))
PY

# Median of the times (s) of N route calls, in ms.
route_ms() {
  for _ in $(seq "$iterations"); do
    preview "$work/bom.csv" -o /dev/null -w '%{time_total}\n'
  done | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] * 1000 }'
}
# Median of N imports into a fresh table, in ms (the sqlite3 program started each time).
sqlite_ms() {
  for _ in $(seq "$iterations"); do
    rm -f "$work/import.db"
    s=$(date +%s%N)
    taskset -c "$server_cpus" sqlite3 "$work/import.db" ".import --csv $work/bom.csv bom"
    echo $((($(date +%s%N) - s) / 1000))
  done | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] / 1000 }'
}

if [ -n "$before" ]; then
  # The same bytes but for the session's id.
  TO=before preview "$work/bom.csv" | sed "s/$before_id/$id/g" >"$work/before.json"
  if cmp -s "$work/preview.json" "$work/before.json"; then
    echo "preview: the same answer as the build before"
  else
    echo "run.sh: the answer differs from the build before's" >&2
    exit 1
  fi
fi

echo "file: $lines lines, $(stat -c %s "$work/bom.csv") bytes; route by curl on cpus $client_cpus, application on cpus $server_cpus; peers on cpus $server_cpus; $iterations calls a round, $rounds interleaved rounds"
for _ in $(seq "$rounds"); do
  ours=$(route_ms)
  peer=$(taskset -c "$server_cpus" "$python" bench/bom_preview/peer.py csv "$work/bom.csv" "$iterations")
  sq=$(sqlite_ms)
  was=0
  [ -n "$before" ] && was=$(TO=before route_ms)
  echo "$ours $peer $sq $was" | awk '{ printf "%s %s %s %.3f %s %.3f\n", $1, $2, $3, $1 / $2, $4, $4 / $2 }' >>"$work/times"
done
echo "BOM preview route: spindrake $(median_spread "$work/times" 1) ms; Python csv module $(median_spread "$work/times" 2) ms; sqlite3 .import $(median_spread "$work/times" 3) ms"
echo "  ratio spindrake / Python csv: $(median_spread "$work/times" 4)"
if [ -n "$before" ]; then
  echo "  before ($before): $(median_spread "$work/times" 5) ms, ratio to Python csv $(median_spread "$work/times" 6)"
fi
echo "goal: within 1.5x Python's csv module (ratio at most 1.5)"
