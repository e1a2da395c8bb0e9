#!/usr/bin/env bash
# Session page in the browser: the running application (from the source
# folder, with the stand-in engine as its child) serves the session pages of
# the round-bale-feeder, headache-rack and angle-simple samples and of a
# 1,000-feature session; headless Chromium (software GL, 1440x1000) opens
# each and measures the page's bytes, the time to the first usable control,
# its long tasks, the time until the model shows and, reopened in the same
# browser profile, the time until it shows again. Beside it, the same
# occt-import-js wasm reads the same STEP and finds its edges (the reader's
# own module) in a bare page: the limit.
# With BEFORE (a build folder, or one of saved binaries: figures before a
# change) that application serves the same samples beside the first, on
# the same processors, and its pages are measured in the same rounds.
# Usage: bench/session_browser/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (3), SERVER_CPUS (2,3), BROWSER_CPUS (4-7), BEFORE,
# TRACE_DIR (a Chrome trace per page into this folder when set), SAMPLES
# (the pages, default round-bale-feeder headache-rack angle-simple
# 1000-features).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
before=${BEFORE:-}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-2,3}
browser_cpus=${BROWSER_CPUS:-4-7}

# A folder without build.ninja holds binaries saved earlier (figures before a change).
for b in "$build" $before; do
  if [ -f "$b/build.ninja" ]; then
    ninja -C "$b" spindrake spin-drake-engine >/dev/null
  fi
done

. bench/lib/app.sh
bench_scratch
# The stand-in grows an upload named "name.features-N.ext" to N features.
cp examples/angle-simple.step "$work/angle-simple.features-1000.step"

# Sessions of the running application: name=id@url, the id of a fresh upload
# (a name prefixed with $1).
sessions=()
upload_samples() {
  local prefix=$1 s id
  local mine=()
  for sample in ${SAMPLES:-round-bale-feeder headache-rack angle-simple 1000-features}; do
    if [ "$sample" = 1000-features ]; then
      id=$(upload_session "$work/angle-simple.features-1000.step")
    else
      id=$(upload_session "examples/$sample.step")
    fi
    mine+=("$prefix$sample=$id@$app")
  done
  for s in "${mine[@]}"; do
    id=${s#*=}
    wait_session_done "${id%@*}"
  done
  sessions+=("${mine[@]}")
}

if [ -n "$before" ]; then
  home=$work
  work=$home/before
  mkdir -p "$work"
  cp "$home/angle-simple.features-1000.step" "$work/"
  SERVER_CPUS=$server_cpus start_app "$before"
  upload_samples "before "
  before_pid=$app_pid
  app_pid=""
  work=$home
  trap 'kill "$before_pid" 2>/dev/null; wait "$before_pid" 2>/dev/null; stop_app; rm -rf "$work"' EXIT
fi
SERVER_CPUS=$server_cpus start_app "$build"
upload_samples ""

taskset -c "$browser_cpus" node bench/session_browser/measure.mjs "$app" "$rounds" "${sessions[@]}"
