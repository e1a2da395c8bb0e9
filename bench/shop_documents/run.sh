#!/usr/bin/env bash
# Shop-document benchmark: the quote PDF (1 page) and the shop traveler PDF
# (4 pages) of one session, drawn by us (shop_documents_bench: the
# application's own renderers, in process, from the data the routes draw
# them from) and by Python reportlab drawing the same tables from the same
# data (peer.py: once with the same faces embedded, once with the core
# fonts), both on the server cores, in interleaved rounds; and the two
# routes of the running application (POST /process/{id}/quote.pdf, GET
# /process/{id}/bom/traveler.pdf), which also read the session from the
# engine, timed by curl from the client cores. Prints medians (min-max).
# Before timing it checks that the documents are the routes' documents
# (same text), and with BEFORE=<folder of an earlier build's binaries> that
# they are the earlier build's documents (same words at the same places,
# same pixels).
# Usage: bench/shop_documents/run.sh [build-dir]  (default: build)
# Settings: ROUNDS (5), ITERATIONS (20 per round), SERVER_CPUS (2,3),
# CLIENT_CPUS (4,5), MODEL (examples/round-bale-feeder.step), BEFORE.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${ROUNDS:-5}
iterations=${ITERATIONS:-20}
server_cpus=${SERVER_CPUS:-2,3}
client_cpus=${CLIENT_CPUS:-4,5}
model=${MODEL:-examples/round-bale-feeder.step}
python=/usr/bin/python3

"$python" -c 'import reportlab' 2>/dev/null || { echo "run.sh: python3-reportlab is missing (scripts/setup installs it)" >&2; exit 1; }
command -v pdftotext >/dev/null || { echo "run.sh: pdftotext is missing (scripts/setup installs poppler-utils)" >&2; exit 1; }
# A folder without build.ninja holds binaries saved earlier (figures before a change).
[ -f "$build/build.ninja" ] && ninja -C "$build" shop_documents_bench >/dev/null
. bench/lib/app.sh
bench_scratch
SERVER_CPUS=$server_cpus start_app_with_session "$build" "$model"

ours() { taskset -c "$server_cpus" "$1/bench/shop_documents/shop_documents_bench" "$engine" "$token" "$id" "$2" "$iterations"; }
quote_route() {
  taskset -c "$client_cpus" curl -s -X POST -H 'Content-Type: application/json' -d '{}' "$@" "$app/process/$id/quote.pdf"
}
traveler_route() { taskset -c "$client_cpus" curl -s "$@" "$app/process/$id/bom/traveler.pdf"; }

# ---- check: the documents timed are the routes' documents (and the earlier build's)
ours "$build" "$work/ours" >/dev/null
quote_route -o "$work/route-quote.pdf"
traveler_route -o "$work/route-traveler.pdf"
pages() { pdfinfo "$1" | awk '/^Pages:/{print $2}'; }
echo "documents: quote $(pages "$work/ours/quote.pdf") page(s), $(stat -c %s "$work/ours/quote.pdf") bytes; traveler $(pages "$work/ours/traveler.pdf") pages, $(stat -c %s "$work/ours/traveler.pdf") bytes"
# The quote's number and time are those of its making.
text() { pdftotext -layout "$1" - | grep -v -E 'Quote #:|Date:|Valid Until:'; }
for doc in quote traveler; do
  cmp -s <(text "$work/ours/$doc.pdf") <(text "$work/route-$doc.pdf") ||
    { echo "run.sh: the $doc drawn here is not the route's" >&2; exit 1; }
done
if [ -n "${BEFORE:-}" ]; then
  ours "$BEFORE" "$work/before" >/dev/null
  for doc in quote traveler; do
    words() { pdftotext -bbox "$1" - | grep -v -E '>Q-[0-9-]+<'; }
    cmp -s <(words "$work/ours/$doc.pdf") <(words "$work/before/$doc.pdf") ||
      { echo "run.sh: the $doc's words differ from the earlier build's" >&2; exit 1; }
  done
  pdftoppm -r 100 "$work/ours/traveler.pdf" "$work/ours/page"
  pdftoppm -r 100 "$work/before/traveler.pdf" "$work/before/page"
  for p in "$work"/ours/page*.ppm; do
    cmp -s "$p" "$work/before/$(basename "$p")" || { echo "run.sh: traveler $(basename "$p") differs in its pixels" >&2; exit 1; }
  done
  echo "check: same words at the same places as the earlier build's documents, the traveler's pages pixel for pixel"
fi
"$python" bench/shop_documents/peer.py "$work/ours" 1 >/dev/null

# Median of the times (s) of N route calls, in ms.
route_ms() {
  for _ in $(seq "$iterations"); do
    "$@" -o /dev/null -w '%{time_total}\n'
  done | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] * 1000 }'
}

echo "drawn in process on cpus $server_cpus, $iterations drawings a round; routes by curl on cpus $client_cpus; $rounds interleaved rounds"
for _ in $(seq "$rounds"); do
  ours "$build" "$work/ours" >>"$work/ours.ms"
  taskset -c "$server_cpus" "$python" bench/shop_documents/peer.py "$work/ours" "$iterations" >>"$work/peer.ms"
  taskset -c "$server_cpus" "$python" bench/shop_documents/peer.py "$work/ours" "$iterations" --core-fonts >>"$work/core.ms"
  echo "$(route_ms quote_route) $(route_ms traveler_route)" >>"$work/route.ms"
done
paste -d' ' "$work/ours.ms" "$work/peer.ms" "$work/core.ms" | awk '{ print $1 / $3, $2 / $4, $1 / $5, $2 / $6 }' >"$work/ratio"

for k in 1 2; do
  name=$([ "$k" = 1 ] && echo "quote PDF" || echo "traveler PDF")
  echo "$name drawn: spindrake $(median_spread "$work/ours.ms" "$k") ms; reportlab, same faces embedded $(median_spread "$work/peer.ms" "$k") ms; reportlab, core fonts $(median_spread "$work/core.ms" "$k") ms"
  echo "  ratio spindrake / reportlab: $(median_spread "$work/ratio" "$k") (embedded faces), $(median_spread "$work/ratio" $((k + 2))) (core fonts)"
done
echo "routes (engine calls included): quote.pdf $(median_spread "$work/route.ms" 1) ms; traveler.pdf $(median_spread "$work/route.ms" 2) ms"
echo "goal: each document drawn at least as fast as reportlab draws it (ratio at most 1)"
