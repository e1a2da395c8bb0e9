#!/usr/bin/env bash
# Upload benchmark against the running application (out of process, with the
# stand-in engine as its child): a 200 MB STEP through POST /upload side by
# side with `cp` plus `sync` of the same file on the same disk and cores, in
# interleaved rounds; the server's peak memory per upload; its resident size
# at rest after rounds of upload and delete; and, with BIG=1, three 1000 MiB
# uploads at once (needs about 4 GB of free disk for a moment). Each round
# also loads the session's 3D model as the viewer does before the delete, so
# the figure at rest shows whether anything of a deleted session stays held.
# Usage: bench/upload/run.sh [build-dir]  (default: build; a folder with
# src/spindrake and tools/engine_standin/spin-drake-engine in it, such as a
# copy of another commit's build, is used as it is)
# Settings: ROUNDS (5), SIZE_MB (200), SERVER_CPUS (2,3), BIG (0).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
size_mb=${SIZE_MB:-200}
if [ -f "$build/build.ninja" ]; then
  ninja -C "$build" spindrake spin-drake-engine >/dev/null
fi

. bench/lib/app.sh
bench_scratch
start_app "$build"

model="$work/model.step"
{ printf 'ISO-10303-21;\n'; head -c $((size_mb * 1000 * 1000)) /dev/urandom; } >"$model"
sync "$model"

now() { date +%s.%N; }
delete_session() { curl -sf -o /dev/null -X DELETE "$app/api/sessions/$1"; }
settle() { sleep 1; }

idle=$(proc_mib "$app_pid" VmRSS)
for r in $(seq "$rounds"); do
  echo 5 >"/proc/$app_pid/clear_refs"
  before=$(proc_mib "$app_pid" VmRSS)
  t0=$(now)
  id=$(upload_session "$model")
  t1=$(now)
  peak=$(proc_mib "$app_pid" VmHWM)
  curl -sf -o /dev/null "$app/process/$id/cad" || echo "bench: the viewer got no model for $id" >&2
  delete_session "$id"
  sync
  t2=$(now)
  taskset -c "${SERVER_CPUS:-2,3}" cp "$model" "$work/copy.step"
  taskset -c "${SERVER_CPUS:-2,3}" sync "$work/copy.step"
  t3=$(now)
  rm -f "$work/copy.step"
  echo "$t0 $t1 $t2 $t3 $before $peak" | awk '{ printf "%.3f %.3f %.1f %.1f\n", $2 - $1, $4 - $3, $6, $6 - $5 }' >>"$work/rounds"
  settle
done
after=$(proc_mib "$app_pid" VmRSS)

echo "file: $(stat -c %s "$model") bytes; server on cpus ${SERVER_CPUS:-2,3}; $rounds interleaved rounds"
echo "upload s: $(median_spread "$work/rounds" 1); cp+sync s: $(median_spread "$work/rounds" 2)"
awk '{ print $1 / $2 }' "$work/rounds" >"$work/ratio"
echo "upload / (cp+sync): $(median_spread "$work/ratio" 1) (goal: at most 2)"
echo "server peak MiB: $(median_spread "$work/rounds" 3); above its resident size before the upload: $(median_spread "$work/rounds" 4) (goal: at most the file + 64)"
awk -v a="$idle" -v b="$after" 'BEGIN { printf "resident MiB at rest: %.1f before, %.1f after %d upload-and-delete rounds (%+.1f%%; goal: within 10%%)\n", a, b, '"$rounds"', (b - a) * 100 / a }'

if [ "${BIG:-0}" = 1 ]; then
  big="$work/big.step"
  { printf 'ISO-10303-21;\n'; head -c $((1000 * 1024 * 1024 - 64 * 1024)) /dev/zero; } >"$big"
  echo 5 >"/proc/$app_pid/clear_refs"
  uploads=()
  for i in 1 2 3; do
    upload_session "$big" >"$work/big$i" &
    uploads+=($!)
  done
  # Only the uploads: the application is a child of this shell too.
  wait "${uploads[@]}"
  peak=$(proc_mib "$app_pid" VmHWM)
  for i in 1 2 3; do
    id=$(cat "$work/big$i" 2>/dev/null || true)
    [ -n "$id" ] && delete_session "$id" || echo "bench: big upload $i made no session" >&2
  done
  rm -f "$big"
  echo "three 1000 MiB uploads at once: server peak $peak MiB (goal: under 3277)"
fi
