#!/usr/bin/env bash
# Batch-export benchmark: a whole-BOM batch export of one session through
# the running application (POST /process/{id}/bom/batch-export, its status
# polled until the job has completed, then its archive downloaded), timed
# from the client cores; beside `zip -r` of the very files the archive
# holds, on the server cores, in interleaved rounds of JOBS exports each.
# The job's time holds the engine's (the stand-in's) work for the plan, the
# pack switches, the generation and the traveler: the CPU time the engine's
# process and the application's spent per job (from /proc, over a round)
# say whose time it is. Prints medians (min-max).
# With BEFORE (a build folder, or one of saved binaries) the application
# built there runs beside, on the same cores, in the same rounds: the
# figures before and after a change from one run.
# Usage: bench/batch_export/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), JOBS (10 a round), BEFORE, SERVER_CPUS (2,3), CLIENT_CPUS (4,5),
# MODEL (examples/round-bale-feeder.step).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
jobs=${JOBS:-10}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
model=${MODEL:-examples/round-bale-feeder.step}
python=/usr/bin/python3

command -v zip >/dev/null && command -v unzip >/dev/null || { echo "run.sh: zip and unzip are missing (scripts/setup installs them)" >&2; exit 1; }
. bench/lib/app.sh
bench_scratch
before=${BEFORE:-}
if [ -n "$before" ]; then
  start_before_app_with_session "$before" "$model"
fi
SERVER_CPUS=$server_cpus start_app_with_session "$build" "$model"

# One export: prints its time (ms) to completion and to the end of the
# download; the archive goes to $1. One connection, polled every 2 ms. With
# TO=before, of the application built before.
export_once() {
  local to_app=$app to_id=$id
  [ "${TO:-}" = before ] && to_app=$before_app to_id=$before_id
  taskset -c "$client_cpus" "$python" - "$to_app" "$to_id" "$1" <<'PY'
import http.client, json, sys, time, urllib.parse
base, pid, out = sys.argv[1], sys.argv[2], sys.argv[3]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port)
headers = {"Content-Type": "application/json", "Cookie": "vexo_guest_session=guest_bench"}
start = time.perf_counter()
c.request("POST", "/process/%s/bom/batch-export" % pid, body="{}", headers=headers)
r = c.getresponse()
status = json.loads(r.read())
assert r.status == 202, (r.status, status)
job = status["job_id"]
while status["status"] not in ("completed", "failed"):
    time.sleep(0.002)
    c.request("GET", "/process/%s/bom/batch-export/%s" % (pid, job), headers=headers)
    r = c.getresponse()
    status = json.loads(r.read())
done = time.perf_counter()
assert status["status"] == "completed", status
c.request("GET", "/process/%s/bom/batch-export/%s/download" % (pid, job), headers=headers)
r = c.getresponse()
data = r.read()
assert r.status == 200, r.status
end = time.perf_counter()
open(out, "wb").write(data)
print("%.3f %.3f" % ((done - start) * 1000, (end - start) * 1000))
PY
}
# `zip -r` of the archive's files, unpacked; prints ms.
zip_ms() {
  rm -f "$work/peer.zip"
  s=$(date +%s%N)
  (cd "$work/files" && taskset -c "$server_cpus" zip -q -r "$work/peer.zip" .)
  echo $((($(date +%s%N) - s) / 1000)) | awk '{ printf "%.3f", $1 / 1000 }'
}

# ---- check: the archive holds the programs, the manifest and the traveler
export_once "$work/export.zip" >/dev/null
mkdir -p "$work/files"
(cd "$work/files" && unzip -q "$work/export.zip")
[ -f "$work/files/00_MANIFEST.json" ] || { echo "run.sh: the archive has no manifest" >&2; exit 1; }
echo "archive: $(unzip -Z1 "$work/export.zip" | wc -l) files, $(stat -c %s "$work/export.zip") bytes ($(du -sb "$work/files" | cut -f1) unpacked): $(unzip -Z1 "$work/export.zip" | tr '\n' ' ')"

engine_of() {
  local pid
  pid=$(ps --ppid "$1" -o pid= | head -1 | tr -d ' ')
  [ -n "$pid" ] || { echo "run.sh: the engine's process was not found" >&2; exit 1; }
  echo "$pid"
}
engine_pid=$(engine_of "$app_pid")
[ -n "$before" ] && before_engine_pid=$(engine_of "$before_pid")
# CPU time (ms) a process has used, its finished threads' included.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

# One round of exports of one application: its median job time, and the
# application's and the engine's CPU time over the round.
round() {
  local pid=$1 engine=$2 e0 a0 e1 a1 job
  e0=$(cpu_ms "$engine")
  a0=$(cpu_ms "$pid")
  for _ in $(seq "$jobs"); do
    export_once "$work/round.zip" >>"$work/round"
  done
  e1=$(cpu_ms "$engine")
  a1=$(cpu_ms "$pid")
  job=$(sort -g -k1 "$work/round" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  rm -f "$work/round"
  echo "$job $((a1 - a0)) $((e1 - e0))"
}

echo "export by one client on cpus $client_cpus, application (and engine) on cpus $server_cpus, zip on cpus $server_cpus; $rounds interleaved rounds of $jobs exports"
for _ in $(seq "$rounds"); do
  ours=$(round "$app_pid" "$engine_pid")
  peer=$(zip_ms)
  was="0 0 0"
  [ -n "$before" ] && was=$(TO=before round "$before_pid" "$before_engine_pid")
  echo "$ours $peer $jobs $was" |
    awk '{ e = $3 / $5; w = $8 / $5; printf "%s %.1f %.1f %s %.3f %s %.1f %.1f %.3f\n", $1, $2 / $5, e, $4, $1 / (2 * $4 + e), $6, $7 / $5, w, $6 / (2 * $4 + w) }' >>"$work/times"
done
echo "batch export: job done in $(median_spread "$work/times" 1) ms; CPU per job: application $(median_spread "$work/times" 2) ms, engine $(median_spread "$work/times" 3) ms"
echo "  zip -r of its files $(median_spread "$work/times" 4) ms; job / (2 x zip + engine CPU): $(median_spread "$work/times" 5)"
if [ -n "$before" ]; then
  echo "  before ($before): job done in $(median_spread "$work/times" 6) ms; CPU per job: application $(median_spread "$work/times" 7) ms, engine $(median_spread "$work/times" 8) ms; ratio $(median_spread "$work/times" 9)"
fi
echo "goal: within 2x zip of its files plus the engine's time (ratio at most 1)"
