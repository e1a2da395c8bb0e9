#!/usr/bin/env bash
# Session page in the browser: the running application (from the source
# folder, with the stand-in engine as its child) serves the session pages of
# the round-bale-feeder, headache-rack and angle-simple samples and of a
# 1,000-feature session; headless Chromium (software GL, 1440x1000) opens
# each and measures the page's bytes, the time to the first usable control,
# its long tasks, the time until the model shows and, reopened in the same
# browser profile, the time until it shows again. Beside it, the same
# occt-import-js wasm reads the same STEP in a bare page: the limit.
# Usage: bench/session_browser/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (3), SERVER_CPUS (2,3), BROWSER_CPUS (4-7),
# TRACE_DIR (a Chrome trace per page into this folder when set).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-2,3}
browser_cpus=${BROWSER_CPUS:-4-7}

# A folder without build.ninja holds binaries saved earlier (figures before a change).
[ -f "$build/build.ninja" ] && ninja -C "$build" spindrake spin-drake-engine >/dev/null

. bench/lib/app.sh
bench_scratch
SERVER_CPUS=$server_cpus start_app "$build"

# Sessions: name, then the id of a fresh upload.
sessions=()
for sample in round-bale-feeder headache-rack angle-simple; do
  id=$(upload_session "examples/$sample.step")
  sessions+=("$sample=$id")
done
# The stand-in grows an upload named "name.features-N.ext" to N features.
cp examples/angle-simple.step "$work/angle-simple.features-1000.step"
sessions+=("1000-features=$(upload_session "$work/angle-simple.features-1000.step")")
for s in "${sessions[@]}"; do
  wait_session_done "${s#*=}"
done

taskset -c "$browser_cpus" node bench/session_browser/measure.mjs "$app" "$rounds" "${sessions[@]}"
