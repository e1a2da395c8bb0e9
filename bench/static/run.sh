#!/usr/bin/env bash
# Static-file benchmark: requests per second for /static/htmx.min.js from
# the application itself (src/spindrake, started as scripts/run starts it,
# with the stand-in engine beside it) and from nginx serving the same bytes
# on the same cores, both measured with wrk on other cores, with keep-alive
# and with "Connection: close", in interleaved rounds (median and min-max),
# with the client's CPU use: when wrk uses all its cores, it is the limit,
# not the server, so the client gets four cores by default.
# With BEFORE (a build folder, or one of saved binaries) the application
# built there runs beside, on the same cores, in the same rounds: the
# figures before and after a change from one run.
# Usage: bench/static/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), DURATION (10s), THREADS (4), CONNECTIONS (64),
# WORKERS (nginx, 2), SERVER_CPUS (2,3), CLIENT_CPUS (4,5,6,7), BEFORE.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
duration=${DURATION:-10s}
threads=${THREADS:-4}
conns=${CONNECTIONS:-64}
workers=${WORKERS:-2}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5,6,7}

command -v wrk >/dev/null || { echo "run.sh: wrk is missing (scripts/setup installs it)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "run.sh: nginx is missing (scripts/setup installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# A folder without build.ninja holds binaries saved earlier (figures before a change).
[ -f "$build/build.ninja" ] && ninja -C "$build" spindrake spin-drake-engine >/dev/null
. bench/lib/app.sh
bench_scratch
nginx_pid=""
before=${BEFORE:-}
before_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null; [ -n "$before_pid" ] && kill "$before_pid" 2>/dev/null; stop_app; rm -rf "$work"' EXIT
if [ -n "$before" ]; then
  [ -f "$before/build.ninja" ] && ninja -C "$before" spindrake spin-drake-engine >/dev/null
  home=$work
  work=$home/before
  mkdir -p "$work"
  SERVER_CPUS=$server_cpus start_app "$before"
  before_port=${app##*:} before_pid=$app_pid
  app_pid=""
  work=$home
fi

# The application, on the server cores.
SERVER_CPUS=$server_cpus start_app "$build"
ours_port=${app##*:}

# The very bytes we serve, for nginx.
mkdir -p "$work/www/static"
curl -sf "http://127.0.0.1:$ours_port/static/htmx.min.js" -o "$work/www/static/htmx.min.js" 2>/dev/null ||
  cp node_modules/htmx.org/dist/htmx.min.js "$work/www/static/htmx.min.js"

start_nginx "static/htmx.min.js" "$workers" "$server_cpus"
# Both must answer the same bytes, or the figures compare nothing.
size=$(stat -c %s "$work/www/static/htmx.min.js")
for p in "$ours_port" "$nginx_port" ${before_port:-}; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Cookie: vexo_guest_session=guest_bench' \
    "http://127.0.0.1:$p/static/htmx.min.js")
  [ "$got" = "200 $size" ] || { echo "run.sh: port $p answered $got, not 200 with $size bytes" >&2; exit 1; }
done

# Requests/s, then the client's CPU use in percent of one core: near
# 100 times its core count, wrk itself is what limits the figure.
rps() {
  local out
  out=$({ TIMEFORMAT=%P; time taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"$duration" \
    -H 'Cookie: vexo_guest_session=guest_bench' "$@" >"$work/wrk.out"; } 2>&1)
  echo "$(awk '/Requests\/sec/{print $2}' "$work/wrk.out") ${out%%.*}"
}
echo "file: htmx.min.js ($(stat -c %s "$work/www/static/htmx.min.js") bytes); wrk -t$threads -c$conns -d$duration on cpus $client_cpus; servers on cpus $server_cpus; $rounds rounds"
for _ in $(seq "$rounds"); do
  for mode in keepalive close; do
    extra=()
    [ "$mode" = close ] && extra=(-H 'Connection: close')
    ours=$(rps "${extra[@]}" "http://127.0.0.1:$ours_port/static/htmx.min.js")
    theirs=$(rps "${extra[@]}" "http://127.0.0.1:$nginx_port/static/htmx.min.js")
    was="0 0"
    [ -n "$before" ] && was=$(rps "${extra[@]}" "http://127.0.0.1:$before_port/static/htmx.min.js")
    echo "$ours $theirs $was" |
      awk '{ printf "%s %s %.3f %s %s %s %.3f\n", $1, $3, $1 / $3, $2, $4, $5, $5 / $3 }' >>"$work/$mode"
  done
done
for mode in keepalive close; do
  echo "$mode: spindrake $(median_spread "$work/$mode" 1) req/s; nginx ($workers workers) $(median_spread "$work/$mode" 2) req/s; ratio $(median_spread "$work/$mode" 3); wrk CPU % against spindrake $(median_spread "$work/$mode" 4), against nginx $(median_spread "$work/$mode" 5)"
  if [ -n "$before" ]; then
    echo "  before ($before): $(median_spread "$work/$mode" 6) req/s, ratio to nginx $(median_spread "$work/$mode" 7)"
  fi
done
echo "goal: at least 1.0x nginx, with keep-alive and with Connection: close"
