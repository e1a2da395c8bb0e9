#!/usr/bin/env bash
# Model-viewing benchmark: how much the application's peak memory (VmHWM)
# rises while it serves GET /process/{id}/cad of a large STEP model that
# was uploaded earlier (so served from the upload's stored file), and how
# long the answer takes; the answer is checked to be the uploaded bytes.
# The peak is reset (/proc/PID/clear_refs) before each view, so each view's
# figure is its own; the first view is shown apart (a cache may keep what
# it read). Prints medians (min-max).
# Usage: bench/cad_view/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), SIZE_MB (200), SERVER_CPUS (2,3), CLIENT_CPUS (4,5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
size_mb=${SIZE_MB:-200}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}

# A folder without build.ninja holds binaries saved earlier (figures before a change).
[ -f "$build/build.ninja" ] && ninja -C "$build" spindrake spin-drake-engine >/dev/null

. bench/lib/app.sh
bench_scratch
SERVER_CPUS=$server_cpus start_app "$build"

# A STEP file of SIZE_MB megabytes: a real model's header and entities, then
# more entities of the same kind.
model="$work/big.step"
/usr/bin/python3 - "$model" "$size_mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
with open("examples/round-bale-feeder.step", "rb") as f:
    text = f.read()
end = text.rfind(b"ENDSEC;")
body, tail = text[:end], text[end:]
line = b"#%d=CARTESIAN_POINT('',(%d.0,%d.5,%d.25));\n"
with open(path, "wb") as out:
    out.write(body)
    n, size = 10_000_000, len(body) + len(tail)
    while size < mb * 1_000_000:
        chunk = b"".join(line % (n + i, i, i % 977, i % 31) for i in range(20000))
        out.write(chunk)
        size += len(chunk)
        n += 20000
    out.write(tail)
PY
id=$(upload_session "$model")
wait_session_done "$id"
bytes=$(stat -c %s "$model")

echo "model: $bytes bytes; application on cpus $server_cpus, curl on cpus $client_cpus; a first view, then $rounds more"
echo "application before the views: VmRSS $(proc_mib "$app_pid" VmRSS) MiB, VmHWM $(proc_mib "$app_pid" VmHWM) MiB"
# ---- the first view (the model read from its stored file), checked to be the model uploaded
echo 5 >"/proc/$app_pid/clear_refs"
rss=$(proc_mib "$app_pid" VmRSS)
taskset -c "$client_cpus" curl -sf "$app/process/$id/cad" -o "$work/served.step"
first=$(awk -v a="$rss" -v b="$(proc_mib "$app_pid" VmHWM)" 'BEGIN { printf "%.1f", b - a }')
cmp -s "$model" "$work/served.step" || { echo "run.sh: the model served is not the one uploaded" >&2; exit 1; }
rm -f "$work/served.step"
echo "peak rise during the first view: $first MiB; after it: VmRSS $(proc_mib "$app_pid" VmRSS) MiB"
for _ in $(seq "$rounds"); do
  echo 5 >"/proc/$app_pid/clear_refs"  # the peak starts again from what is resident now
  rss=$(proc_mib "$app_pid" VmRSS)
  s=$(taskset -c "$client_cpus" curl -sf "$app/process/$id/cad" -o /dev/null -w '%{time_total}')
  hwm=$(proc_mib "$app_pid" VmHWM)
  echo "$rss $hwm $s" | awk '{ printf "%.1f %.1f %.0f\n", $2 - $1, $2, $3 * 1000 }' >>"$work/views"
done
echo "peak rise during each later view: $(median_spread "$work/views" 1) MiB (peak $(median_spread "$work/views" 2) MiB); view $(median_spread "$work/views" 3) ms"
echo "goal: a view raises the peak by less than 16 MiB"
