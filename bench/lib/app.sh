# Shared by the shell benchmarks, sourced from the repository root.

# Makes the scratch folder $work; when the script ends, the application is
# stopped and the folder removed.
bench_scratch() {
  work=$(mktemp -d)
  trap 'stop_app; rm -rf "$work"' EXIT
}

# Starts the application from the source folder (as scripts/run does) with
# the stand-in engine as its child, in a scratch home under $work, pinned to
# $SERVER_CPUS. The engine is a peer, not part of the server: with
# $ENGINE_CPUS set it runs there instead of beside the application. Sets
# app_pid, app (its base URL), engine (the stand-in's URL), engine_pid and
# token.
start_app() {
  local build=$1
  token=bench-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    VEXO_ENGINE_TOKEN="$token" taskset -c "${SERVER_CPUS:-2,3}" \
    "$build/src/spindrake" -port 0 -no-browser -no-tray -spawn-engine \
    -engine-bin "$build/tools/engine_standin/spin-drake-engine" -examples-dir examples \
    </dev/null >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  for _ in $(seq 300); do
    grep -q 'Listening on: http://localhost:' "$work/app.out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's|.*Listening on: http://localhost:\([0-9]*\).*|\1|p' "$work/app.out" | head -1)
  engine=$(sed -n 's|.* Connected to Vexo API: \(http://127.0.0.1:[0-9]*\).*|\1|p' "$work/app.out" | head -1)
  if [ -z "$port" ] || [ -z "$engine" ]; then
    echo "bench: the application did not start" >&2
    cat "$work/app.out" "$work/app.err" >&2
    return 1
  fi
  app="http://127.0.0.1:$port"
  engine_pid=$(pgrep -P "$app_pid" -f spin-drake-engine | head -1)
  if [ -n "${ENGINE_CPUS:-}" ]; then
    [ -n "$engine_pid" ] || { echo "bench: the stand-in engine's process was not found" >&2; return 1; }
    taskset -a -p -c "$ENGINE_CPUS" "$engine_pid" >/dev/null
  fi
}

stop_app() {
  if [ -n "${app_pid:-}" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
  fi
}

# Uploads a file; prints the new session's id.
upload_session() {
  local id
  id=$(curl -s -F "file=@$1" "$app/upload" | grep -o 'data-process-id="[^"]*"' | head -1)
  id=${id#data-process-id=\"}
  id=${id%\"}
  [ -n "$id" ] || { echo "bench: the upload of $1 made no session" >&2; return 1; }
  echo "$id"
}

# Builds the application in folder $1 (a folder without build.ninja holds
# binaries saved earlier: figures before a change), starts it on
# $SERVER_CPUS (start_app) and opens one session of the model $2, whose
# page has loaded (saved as $work/page.html). Sets id as well.
start_app_with_session() {
  local build=$1 model=$2
  if [ -f "$build/build.ninja" ]; then
    ninja -C "$build" spindrake spin-drake-engine >/dev/null
  fi
  start_app "$build"
  id=$(upload_session "$model")
  wait_session_done "$id"
  curl -sf -o "$work/page.html" "$app/process/$id" || { echo "bench: the session page did not load" >&2; return 1; }
}

# As start_app_with_session, for a second application (the build before a
# change) in its own home under $work/before, on the same cores. Sets
# before_app, before_id and before_pid; it is stopped with the first.
start_before_app_with_session() {
  local home=$work
  work=$home/before
  mkdir -p "$work"
  SERVER_CPUS=${SERVER_CPUS:-$server_cpus} start_app_with_session "$1" "$2"
  before_app=$app before_id=$id before_pid=$app_pid
  app_pid=""
  work=$home
  trap 'kill "$before_pid" 2>/dev/null; wait "$before_pid" 2>/dev/null; stop_app; rm -rf "$work"' EXIT
}

# Median (min-max) of column $2 of file $1.
median_spread() {
  sort -g -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

# A process's memory figure from /proc (VmRSS, VmHWM) in MiB.
proc_mib() {
  awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# Waits (up to 30 s) until the session's status says it is done.
wait_session_done() {
  for _ in $(seq 300); do
    curl -s "$app/process/$1/status" | grep -q 'data-status="processing"' || return 0
    sleep 0.1
  done
  echo "bench: session $1 did not finish" >&2
  return 1
}

# Starts nginx (nginx_bin) with $2 workers on cpus $3, serving the folder
# $work/www, and waits until it answers the path $1. Sets nginx_pid and
# nginx_port; the caller's EXIT trap stops it.
start_nginx() {
  local probe=$1 workers=$2 cpus=$3
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
  # nginx's workers run as another user when started by root: the folder
  # mktemp made (mode 0700) would answer them 403.
  chmod -R a+rX "$work"
  taskset -c "$cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf "http://127.0.0.1:$nginx_port/$probe" -o /dev/null && break
    sleep 0.1
  done
}
