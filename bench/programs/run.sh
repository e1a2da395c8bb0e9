#!/usr/bin/env bash
# Program benchmarks, each beside its peer in one run, in interleaved rounds
# (median and min-max), with wrk on the client cores and the servers on
# the server cores:
# - a finished program's download (/gcode/{id}/download) and the session's
#   pack archive (/process/{id}/pack/download.zip) from the application,
#   against nginx serving the very same bytes (requests/s, keep-alive);
# - the status poll of a finished session (/process/{id}/status) against
#   the stand-in engine's own status of it (/v1/process/{id}/status), one
#   request at a time (mean latency);
# - G-code generation (POST /process/{id}/gcode) against the stand-in's
#   own generation called directly over HTTP (POST /v1/process/{id}/gcode),
#   1 and 8 at once, each caller with a session of its own, since a new run
#   for a session cancels the one pending (mean latency, and the processor
#   time per generation of the application with its engine against the
#   engine's own, which a busy machine blurs less).
# Usage: bench/programs/run.sh [build-dir]  (default: build; a folder
# without build.ninja holds binaries saved earlier)
# With BEFORE (a build folder, or one of saved binaries) that application
# runs beside on the same cores and is measured in the same rounds: figures
# before and after a change from one run.
# Settings: ROUNDS (5), DURATION (5s), THREADS (2), CONNECTIONS (64), BEFORE,
# WORKERS (nginx, 2), SERVER_CPUS (2,3), CLIENT_CPUS (4,5),
# MODEL (examples/I-Beam1.step), PARTS (which parts: download poll generate).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
duration=${DURATION:-5s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-64}
workers=${WORKERS:-2}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
model=${MODEL:-examples/I-Beam1.step}
parts=${PARTS:-download poll generate}

command -v wrk >/dev/null || { echo "run.sh: wrk is missing (scripts/setup installs it)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "run.sh: nginx is missing (scripts/setup installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. bench/lib/app.sh
bench_scratch
nginx_pid=""
before=${BEFORE:-}
# The session's program, made once; its id is in the result panel's link.
program_of() {
  curl -sf -X POST -o "$work/panel.html" "$1/process/$2/gcode" || { echo "run.sh: generation failed" >&2; exit 1; }
  local g
  g=$(grep -o '/gcode/[^/]*/download' "$work/panel.html" | head -1 | sed 's|/gcode/\(.*\)/download|\1|')
  [ -n "$g" ] || { echo "run.sh: the result panel names no program" >&2; exit 1; }
  echo "$g"
}
if [ -n "$before" ]; then
  start_before_app_with_session "$before" "$model"
  before_gcode=$(program_of "$before_app" "$before_id")
fi
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; [ -n "${before_pid:-}" ] && kill "$before_pid" 2>/dev/null; stop_app; rm -rf "$work"' EXIT
SERVER_CPUS=$server_cpus start_app_with_session "$build" "$model"
auth="Authorization: Bearer $token"
# A browser's requests carry its guest cookie.
cookie="Cookie: vexo_guest_session=guest_bench"
gcode=$(program_of "$app" "$id")

# One wrk run: requests/s and mean latency in ms.
measure() {
  taskset -c "$client_cpus" wrk "$@" |
    awk '
      function ms(v) { if (v ~ /us$/) { return v / 1000 } if (v ~ /ms$/) { return v + 0 } if (v ~ /s$/) { return v * 1000 } return v }
      /Requests\/sec/ { rps = $2 }
      /^ +Latency/ { lat = ms($2) }
      / requests in / { n = $1 }
      END { printf "%s %s %s\n", rps, lat, n }'
}
# Processor time in ms that the processes $@ have used so far.
cpu_ms() {
  local t=0 p
  for p in "$@"; do
    t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo $((t * 1000 / $(getconf CLK_TCK)))
}
# As measure, then the processor time per request (ms) of the processes
# named in the array $1 (name) during the run.
measure_cpu() {
  local -n pids=$1
  shift
  local c0 out
  c0=$(cpu_ms "${pids[@]}")
  out=$(measure "$@")
  echo "$out $(cpu_ms "${pids[@]}")" | awk -v c0="$c0" '{ printf "%s %s %.3f\n", $1, $2, ($3 > 0 ? ($4 - c0) / $3 : 0) }'
}
# Appends "ours peer ratio" of column $1 (1 req/s, 2 latency) to file $2,
# then, with BEFORE, the build before's figure and its ratio (before_args).
pair() {
  local col=$1 file=$2 ours theirs was=0
  shift 2
  ours=$(measure "$@" | awk -v c="$col" '{ print $c }')
  theirs=$(measure "${peer_args[@]}" | awk -v c="$col" '{ print $c }')
  [ -n "$before" ] && was=$(measure "${before_args[@]}" | awk -v c="$col" '{ print $c }')
  echo "$ours $theirs $was" |
    awk '{ printf "%s %s %.3f %s %.3f\n", $1, $2, ($2 > 0 ? $1 / $2 : 0), $3, ($2 > 0 ? $3 / $2 : 0) }' >>"$file"
}
# The build before's figures of a file pair() wrote, when there is one.
before_of() {
  [ -n "$before" ] && echo "; before $(median_spread "$1" 4), ratio $(median_spread "$1" 5)"
  true
}

if [[ " $parts " == *" download "* ]]; then
  mkdir -p "$work/www/gcode/$gcode" "$work/www/process/$id/pack"
  curl -sf -o "$work/www/gcode/$gcode/download" "$app/gcode/$gcode/download"
  curl -sf -o "$work/www/process/$id/pack/download.zip" "$app/process/$id/pack/download.zip"
  start_nginx "gcode/$gcode/download" "$workers" "$server_cpus"
  # Both must answer the same bytes, or the figures compare nothing.
  for path in "gcode/$gcode/download" "process/$id/pack/download.zip"; do
    size=$(stat -c %s "$work/www/$path")
    for p in "${app##*:}" "$nginx_port"; do
      got=$(curl -s -o "$work/check" -w '%{http_code} %{size_download}' "http://127.0.0.1:$p/$path")
      [ "$got" = "200 $size" ] && cmp -s "$work/check" "$work/www/$path" ||
        { echo "run.sh: port $p answered $got for /$path, not the $size bytes" >&2; exit 1; }
    done
  done
  echo "program: $(stat -c %s "$work/www/gcode/$gcode/download") bytes; pack archive: $(stat -c %s "$work/www/process/$id/pack/download.zip") bytes"
  echo "downloads: wrk -t$threads -c$conns -d$duration on cpus $client_cpus; servers on cpus $server_cpus; $rounds rounds"
  for _ in $(seq "$rounds"); do
    for kind in program pack; do
      path=$([ "$kind" = program ] && echo "gcode/$gcode/download" || echo "process/$id/pack/download.zip")
      was=$([ "$kind" = program ] && echo "gcode/${before_gcode:-}/download" || echo "process/${before_id:-}/pack/download.zip")
      before_args=(-t"$threads" -c"$conns" -d"$duration" -H "$cookie" "${before_app:-}/$was")
      peer_args=(-t"$threads" -c"$conns" -d"$duration" -H "$cookie" "http://127.0.0.1:$nginx_port/$path")
      pair 1 "$work/$kind" -t"$threads" -c"$conns" -d"$duration" -H "$cookie" "$app/$path"
    done
  done
  for kind in program pack; do
    echo "$kind download: spindrake $(median_spread "$work/$kind" 1) req/s; nginx ($workers workers) $(median_spread "$work/$kind" 2) req/s; ratio $(median_spread "$work/$kind" 3)$(before_of "$work/$kind")"
  done
  echo "goal: at least 0.5x nginx"
fi

if [[ " $parts " == *" poll "* ]]; then
  echo "poll: wrk -t1 -c1 -d$duration, one request at a time; $rounds rounds"
  for _ in $(seq "$rounds"); do
    peer_args=(-t1 -c1 -d"$duration" -H "$auth" "$engine/v1/process/$id/status")
    before_args=(-t1 -c1 -d"$duration" -H "$cookie" "${before_app:-}/process/${before_id:-}/status")
    pair 2 "$work/poll" -t1 -c1 -d"$duration" -H "$cookie" "$app/process/$id/status"
  done
  echo "finished session's poll: spindrake $(median_spread "$work/poll" 1) ms; stand-in status $(median_spread "$work/poll" 2) ms; ratio $(median_spread "$work/poll" 3)$(before_of "$work/poll")"
  echo "goal: within 1.5x the stand-in's status"
fi

if [[ " $parts " == *" generate "* ]]; then
  # One session per caller, of each application.
  sessions_of() {
    local a=$1 first=$2 out=("$2") n
    for _ in $(seq 7); do
      n=$(app=$a upload_session "$model")
      app=$a wait_session_done "$n"
      curl -sf -o /dev/null "$a/process/$n"
      out+=("$n")
    done
    printf '"%s",' "${out[@]}"
  }
  ids=$(sessions_of "$app" "$id")
  before_ids=$([ -n "$before" ] && sessions_of "$before_app" "$before_id" || true)
  cat >"$work/post.lua" <<LUA
local ids = { $ids }
local n = 0
function setup(thread)
  n = n + 1
  thread:set("id", ids[(n - 1) % #ids + 1])
end
function init(args)
  prefix = args[1]
  wrk.method = "POST"
  wrk.body = args[2]
  wrk.headers["Content-Type"] = args[3]
  if args[4] ~= nil then wrk.headers["Authorization"] = args[4] end
end
function request()
  return wrk.format(nil, prefix .. id .. "/gcode")
end
LUA
  sed "s/^local ids = .*/local ids = { $before_ids }/" "$work/post.lua" >"$work/post-before.lua"
  # Whose processor time each side's figure counts: the application with its
  # engine, against the engine alone.
  engine_pid=$(pgrep -P "$app_pid" | head -1)
  app_side=("$app_pid" "$engine_pid")
  engine_side=("$engine_pid")
  before_side=()
  [ -n "$before" ] && before_side=("$before_pid" "$(pgrep -P "$before_pid" | head -1)")
  echo "generation: wrk with 1 and 8 callers, one session each; $rounds rounds"
  for _ in $(seq "$rounds"); do
    for c in 1 8; do
      peer_args=(-t"$c" -c"$c" -d"$duration" -s "$work/post.lua" "$engine" -- /v1/process/ '{}' application/json "Bearer $token")
      before_args=(-t"$c" -c"$c" -d"$duration" -s "$work/post-before.lua" "${before_app:-}" -- /process/ '' application/x-www-form-urlencoded)
      ours=$(measure_cpu app_side -t"$c" -c"$c" -d"$duration" -s "$work/post.lua" "$app" -- /process/ '' application/x-www-form-urlencoded)
      # What the application does once its sessions' runs settle belongs to
      # its own figures: it is done before the peer is measured.
      sleep 1.5
      theirs=$(measure_cpu engine_side "${peer_args[@]}")
      was="0 0 0"
      [ -n "$before" ] && was=$(measure_cpu before_side "${before_args[@]}")
      echo "$ours $theirs $was" | awk '
        function r(a, b) { return b > 0 ? a / b : 0 }
        { printf "%s %s %.3f %s %.3f %s %s %.3f %s %.3f\n", $2, $5, r($2, $5), $8, r($8, $5), $3, $6, r($3, $6), $9, r($9, $6) }' >>"$work/gen$c"
    done
  done
  for c in 1 8; do
    echo "generation, $c at once: spindrake $(median_spread "$work/gen$c" 1) ms; stand-in $(median_spread "$work/gen$c" 2) ms; ratio $(median_spread "$work/gen$c" 3)$(before_of "$work/gen$c")"
    echo "  processor time per generation (the application and its engine; the engine): spindrake $(median_spread "$work/gen$c" 6) ms; stand-in $(median_spread "$work/gen$c" 7) ms; ratio $(median_spread "$work/gen$c" 8)$([ -n "$before" ] && echo "; before $(median_spread "$work/gen$c" 9), ratio $(median_spread "$work/gen$c" 10)")"
  done
  echo "goal: at most 1.25x the stand-in's own generation, at 1 and at 8 at once"
fi
