#!/usr/bin/env bash
# Session page benchmark: GET /process/{id} of the running application (from
# the source folder, as scripts/run starts it, with the stand-in engine as its
# child) against the stand-in engine's own session detail for the same
# session, side by side with wrk in interleaved rounds. Prints each side's
# median requests/s, p50 and p99 latency and time-outs, with min-max spread.
# With BEFORE (a build folder, or one of saved binaries: figures before a
# change) that application is started beside the first, on the same
# processors, and measured in the same rounds. The stand-in engine is a peer
# the application calls, not part of the server: it runs on processors of
# its own (ENGINE_CPUS), so that its work is not counted against the
# server's two; its own detail is measured there too.
# Usage: bench/session_page/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), DURATION (10s), THREADS (2), CONNECTIONS (64),
# SERVER_CPUS (2,3), CLIENT_CPUS (4,5), ENGINE_CPUS (6,7), MODEL (examples/I-Beam1.step), BEFORE.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
before=${BEFORE:-}
rounds=${ROUNDS:-5}
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-64}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
export ENGINE_CPUS=${ENGINE_CPUS:-6,7}
model=${MODEL:-examples/I-Beam1.step}

command -v wrk >/dev/null || { echo "run.sh: wrk is missing (scripts/setup installs it)" >&2; exit 1; }
. bench/lib/app.sh
bench_scratch
if [ -n "$before" ]; then
  start_before_app_with_session "$before" "$model"
  before_page=$(stat -c %s "$work/before/page.html")
fi
SERVER_CPUS=$server_cpus start_app_with_session "$build" "$model"
curl -sf -o "$work/detail.json" -H "Authorization: Bearer $token" "$engine/v1/process/$id" ||
  { echo "run.sh: the engine's session detail did not load" >&2; exit 1; }

# One wrk run against the process $1: requests/s, p50 ms, p99 ms,
# time-outs, and that process's processor time per request in µs.
measure() {
  local pid=$1
  shift
  local t0
  t0=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" |
    awk -v stat="/proc/$pid/stat" -v t0="$t0" -v hz="$(getconf CLK_TCK)" '
      function ms(v) { if (v ~ /us$/) { return v / 1000 } if (v ~ /ms$/) { return v + 0 } if (v ~ /s$/) { return v * 1000 } return v }
      /requests in/ { n = $1 }
      /Requests\/sec/ { rps = $2 }
      /^ +50%/ { p50 = ms($2) }
      /^ +99%/ { p99 = ms($2) }
      /timeout/ { for (i = 1; i <= NF; i++) { if ($i == "timeout") { to = $(i + 1) } } }
      END { getline st < stat; split(st, f, " "); printf "%s %s %s %d %d\n", rps, p50, p99, to, (f[14] + f[15] - t0) * 1e6 / hz / (n ? n : 1) }'
}

echo "session page: $(stat -c %s "$work/page.html") bytes${before:+ (before: $before_page bytes)}; engine detail: $(stat -c %s "$work/detail.json") bytes"
echo "wrk -t$threads -c$conns -d$duration on cpus $client_cpus; server on cpus $server_cpus; stand-in engine on cpus $ENGINE_CPUS; $rounds interleaved rounds"
for r in $(seq "$rounds"); do
  if [ -n "$before" ]; then
    measure "$before_pid" "$before_app/process/$before_id" >>"$work/rounds.before"
  fi
  measure "$app_pid" "$app/process/$id" >>"$work/rounds.ours"
  measure "$engine_pid" -H "Authorization: Bearer $token" "$engine/v1/process/$id" >>"$work/rounds.peer"
done

for side in before ours peer; do
  [ -f "$work/rounds.$side" ] || continue
  case $side in
    before) name="spindrake /process/{id}, before ($before)" ;;
    ours) name="spindrake /process/{id}" ;;
    peer) name="stand-in session detail" ;;
  esac
  cpu="application processor time per view"
  [ "$side" = peer ] && cpu="stand-in processor time per detail"
  echo "$name: req/s $(median_spread "$work/rounds.$side" 1); p50 ms $(median_spread "$work/rounds.$side" 2); p99 ms $(median_spread "$work/rounds.$side" 3); time-outs $(median_spread "$work/rounds.$side" 4); $cpu µs $(median_spread "$work/rounds.$side" 5)"
done
median() { sort -g -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { print v[int((NR + 1) / 2)] }'; }
awk -v o="$(median "$work/rounds.ours" 1)" -v p="$(median "$work/rounds.peer" 1)" \
  'BEGIN { printf "page / detail: %.3fx the stand-in detail'"'"'s requests/s\n", o / p }'
if [ -n "$before" ]; then
  awk -v o="$(median "$work/rounds.ours" 1)" -v b="$(median "$work/rounds.before" 1)" \
    'BEGIN { printf "after / before: %.2fx the requests/s\n", o / b }'
fi
echo "goal: at least 1500 req/s, p99 under 50 ms, no time-out"
