#!/usr/bin/env bash
# What CI costs: `.ci/run` from a fresh clone, pinned to a few cores, with a
# cold compiler cache (an empty ccache folder) or a given one (warm). Prints
# the whole run's wall and CPU time and each stage's (scripts/test reports
# them), and keeps the log.
# Usage: bench/ci_time/run.sh [source-repo-or-folder] [ref]
#   (default: this checkout, its current branch; a ref is a branch, tag or commit)
# Settings: CPUS (0,1), JOBS (2), CCACHE_DIR (a new empty folder: cold; pass
# the folder a first run printed for a warm run), LOAD=build (a second build
# runs on the same cores all the time, ccache off), KEEP=1 (keep the clone),
# WORK (parent folder of the clone, /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
src=${1:-$here}
ref=${2:-$(git -C "$here" rev-parse --abbrev-ref HEAD)}
cpus=${CPUS:-0,1}
jobs=${JOBS:-2}
work=$(mktemp -d "${WORK:-/tmp}/ci_time.XXXXXX")
if [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(mktemp -d "${WORK:-/tmp}/ci_time_ccache.XXXXXX")
  cache_state=cold
else
  cache_state=warm
fi
export CCACHE_DIR
log=$work/ci.log
load_pid=

cleanup() {
  if [ -n "$load_pid" ]; then
    kill -- -"$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-}" != 1 ]; then
    rm -rf "$work/clone" "$work/load"
  fi
}
trap cleanup EXIT

git clone -q "$src" "$work/clone"
git -C "$work/clone" checkout -q "$ref"
commit=$(git -C "$work/clone" rev-parse --short HEAD)

if [ "${LOAD:-}" = build ]; then
  # The competing job: the same sources built over and over on the same
  # cores, without the cache, so that it stays CPU-bound.
  git clone -q "$src" "$work/load"
  git -C "$work/load" checkout -q "$ref"
  (cd "$work/load" && bash scripts/setup >/dev/null)
  set -m
  (
    export CCACHE_DISABLE=1
    cmake -S "$work/load" -B "$work/load/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    while :; do
      taskset -c "$cpus" ninja -C "$work/load/build" -j "$jobs" >/dev/null 2>&1 || true
      ninja -C "$work/load/build" -t clean >/dev/null 2>&1 || true
    done
  ) &
  load_pid=$!
  set +m
fi

echo "ci_time: $commit on cpus $cpus, JOBS=$jobs, $cache_state cache $CCACHE_DIR${LOAD:+, load: $LOAD}"
echo "ci_time: log $log"
rc=0
(cd "$work/clone" &&
  /usr/bin/time -f "ci_time: total: %e s wall, %U s user, %S s system" \
    taskset -c "$cpus" env CI=true JOBS="$jobs" bash .ci/run) >"$log" 2>&1 || rc=$?

grep -E '^(scripts/test: stage|ci_time: total)' "$log" || true
grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)|# fail [1-9])' "$log" || true
echo "ci_time: exit $rc; ccache $(ccache -s 2>/dev/null | grep -iE 'hits:|misses:' | tr -s ' ' | paste -sd ' ')"
exit $rc
