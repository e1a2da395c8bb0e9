#!/usr/bin/env bash
# The layering check on small trees of its own: a tree that keeps to the
# rules passes; each kind of wrong include fails with the file, the line and
# the header named.
set -uo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

expect() {  # expect <want-status> <want-text> <what>
  local out status
  out=$(bash "$check" "$tmp" 2>&1)
  status=$?
  if [ "$status" -ne "$1" ] || [[ "$out" != *"$2"* ]]; then
    echo "FAIL: $3: status $status, output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

mkdir -p "$tmp/src/server/sessions" "$tmp/src/app" "$tmp/src/base" "$tmp/tools/engine_standin"
cat > "$tmp/src/server/sessions/handlers.cpp" <<'CPP'
#include "server/sessions/session_handlers.h"

#include <httplib.h>
#include <string>

#include "app/session_workflows.h"
#include "base/error.h"
#include "fmt/format.h"
#include "web/template/template.h"
CPP
printf '#include "sessionmeta/store.h"\n#include "shopconfig/store.h"\n' > "$tmp/src/app/workflow.cpp"
printf '#include <string>\n' > "$tmp/src/base/text.h"
printf '#include "spindrake/v1/session.pb.h"\n#include "base/error.h"\n' > "$tmp/tools/engine_standin/calls.cpp"
printf '#include "desktop/start_up.h"\n' > "$tmp/src/main.cpp"
expect 0 "every include is one its module may use" "a tree that keeps to the rules"

printf '#include "base/error.h"\n#include "sessionmeta/store.h"\n' > "$tmp/src/server/sessions/store_access.cpp"
expect 1 "src/server/sessions/store_access.cpp:2: server may not include sessionmeta/store.h" "a store header in the server"
rm "$tmp/src/server/sessions/store_access.cpp"

printf '#include <spindrake/v1/session.pb.h>\n' > "$tmp/src/server/progress.cpp"
expect 1 "src/server/progress.cpp:1: server may not include spindrake/v1/session.pb.h" "generated protocol types in the server"
rm "$tmp/src/server/progress.cpp"

printf '#include "vexoapi/records_session.h"\n#include "vexoapi/api_error.h"\n#include "vexoapi/client.h"\n' \
  > "$tmp/src/server/sessions/engine_call.cpp"
expect 1 "src/server/sessions/engine_call.cpp:3: server may include only" "the engine client in the server"
out=$(bash "$check" "$tmp" 2>&1)
if [[ "$out" == *"engine_call.cpp:1"* || "$out" == *"engine_call.cpp:2"* ]]; then
  echo "FAIL: the engine's records and errors in the server are refused: $out"
  failures=$((failures + 1))
fi
rm "$tmp/src/server/sessions/engine_call.cpp"
printf '#include "vexoapi/records_session.h"\n#include "vexoapi/client.h"\n' > "$tmp/src/app/workflow.h"
expect 0 "every include is one its module may use" "the engine client in the application"
rm "$tmp/src/app/workflow.h"

printf '  #  include "server/server.h"\n' > "$tmp/src/app/upward.h"
expect 1 "src/app/upward.h:1: app may not include server/server.h" "an include against the direction"
rm "$tmp/src/app/upward.h"

printf '#include "vexoapi/client.h"\n' > "$tmp/tools/engine_standin/client.cpp"
expect 1 "engine_standin may not include vexoapi/client.h" "the stand-in engine on our client"
rm "$tmp/tools/engine_standin/client.cpp"

mkdir -p "$tmp/src/newmodule"
printf '#include "base/error.h"\n' > "$tmp/src/newmodule/x.cpp"
expect 1 "module newmodule has no layering rule" "a module without a rule"
rm -r "$tmp/src/newmodule"

expect 0 "every include is one its module may use" "the tree once mended"
exit $((failures > 0))
