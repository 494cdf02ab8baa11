#!/usr/bin/env bash
# Load on the web API of the real service: a sandbox with the 2,000-node
# store, then wrk (10 s, 32 connections) on loopback against
# - GET /api/nodes (the 1.27 MB node list), beside one nginx worker
#   (worker_processes 1, sendfile) serving the same bytes as a file;
# - GET /api/status;
# - GET /api/nodes again while ten subscription sources of 2,000 nodes are
#   refreshed without pause.
# Prints wrk's reports with their latency distributions (requests/s and
# p99), a one-line summary of each, and the service's resident memory and
# thread count at idle (after start-up) and after the load.
#
#   bench/api_wrk.sh [BUILD_DIR]     default: build-bench (Release)
#
# BUILD_DIR may hold another build of the service (an older commit, say);
# it needs tandu-proxy and large_store_file. The service, nginx and wrk run
# in a network namespace of their own: the service sets up and clears
# firewall rules, which must not reach this machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
if [ -z "${TANDU_WRK_INSIDE:-}" ]; then
  # A build of this tree is brought up to date; another one is used as it is.
  if ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)" "$BUILD/CMakeCache.txt" 2>/dev/null &&
    [ -x "$BUILD/tandu-proxy" ] && [ -x "$BUILD/large_store_file" ]; then
    :
  else
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDU_TESTS=OFF >/dev/null
    ninja -C "$BUILD" -j "${JOBS:-6}" tandu-proxy large_store_file >/dev/null
  fi
  command -v nginx >/dev/null || { echo "nginx is missing (./setup.sh installs nginx-light)" >&2; exit 1; }
  exec unshare -n env TANDU_WRK_INSIDE=1 "$0" "$BUILD"
fi
ip link set lo up

# Under the project, never in the machine's /tmp.
mkdir -p bench/.run
SANDBOX=$(mktemp -d "$(pwd)/bench/.run/sandbox.XXXXXX")
PID=""
NGINX_PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

# A free loopback port with its neighbour (the phone listener) free too.
free_port_pair() {
  python3 -c 'import socket
for _ in range(50):
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError: pass
    finally: a.close(); b.close()'
}
PORT=$(free_port_pair)
NGINX_PORT=$(free_port_pair)
mkdir -p "$SANDBOX/etc/tandu-proxy" "$SANDBOX/var/log" "$SANDBOX/www"
echo "{\"api_port\": $PORT}" > "$SANDBOX/etc/tandu-proxy/config.json"
"$BUILD/large_store_file" "$SANDBOX/etc/tandu-proxy/data.json"

TANDU_ROOT="$SANDBOX" TANDU_PUBLIC_IP_SERVICES="" "$BUILD/tandu-proxy" 2>"$SANDBOX/service.log" &
PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/mobile/status" && break
  sleep 0.1
done
# The first apply runs beside the API; idle means after it.
for _ in $(seq 200); do
  grep -q "启动完成" "$SANDBOX/service.log" && break
  sleep 0.1
done
sleep 2

proc_figures() {
  awk '/^VmRSS|^VmHWM|^Threads/ { printf "%s %s %s  ", $1, $2, $3 } END { print "" }' "/proc/$PID/status"
}
echo "== service at idle: $(proc_figures)"

HEADERS=(-H "X-LuCI-Request: 1" -H "Origin: http://127.0.0.1:$PORT")
curl -s "${HEADERS[@]}" -o "$SANDBOX/www/nodes.json" "http://127.0.0.1:$PORT/api/nodes"
# nginx's worker runs as an unprivileged user.
chmod 755 "$SANDBOX" "$SANDBOX/www"
chmod 644 "$SANDBOX/www/nodes.json"

cat >"$SANDBOX/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $SANDBOX/nginx.pid;
error_log $SANDBOX/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/json;
  client_body_temp_path $SANDBOX/nginx-tmp;
  proxy_temp_path $SANDBOX/nginx-tmp;
  fastcgi_temp_path $SANDBOX/nginx-tmp;
  uwsgi_temp_path $SANDBOX/nginx-tmp;
  scgi_temp_path $SANDBOX/nginx-tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $SANDBOX/www;
    location = /api/nodes { try_files /nodes.json =404; }
  }
}
EOF
mkdir -p "$SANDBOX/nginx-tmp"
nginx -c "$SANDBOX/nginx.conf" -p "$SANDBOX" &
NGINX_PID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/api/nodes" && break
  sleep 0.1
done

# wrk's report, then "requests/s p99" on the last line of the summary.
run_wrk() {
  local name=$1 url=$2
  shift 2
  echo "== $name"
  curl -s -o /dev/null -w "status %{http_code}, %{size_download} bytes\n" "$@" "$url"
  wrk -t 4 -c 32 -d 10s --timeout 5s --latency "$@" "$url" | tee "$SANDBOX/wrk.out"
  local rps p99
  rps=$(awk '/^Requests\/sec/ { print $2 }' "$SANDBOX/wrk.out")
  p99=$(awk '$1 == "99%" { print $2 }' "$SANDBOX/wrk.out")
  SUMMARY+=("$(printf '%-26s %10s req/s  p99 %s' "$name" "$rps" "$p99")")
}

SUMMARY=()
run_wrk "service GET /api/nodes" "http://127.0.0.1:$PORT/api/nodes" "${HEADERS[@]}"
run_wrk "nginx same bytes" "http://127.0.0.1:$NGINX_PORT/api/nodes"
run_wrk "service GET /api/status" "http://127.0.0.1:$PORT/api/status" "${HEADERS[@]}"
echo "== service after the load: $(proc_figures)"

# GET /api/nodes again while ten subscription sources of 2,000 nodes each are
# refreshed over and over (download, parse, ping on loopback, save of the
# whole data file), each source by a client of its own.
SUBS="$SANDBOX/subs"
mkdir -p "$SUBS"
python3 - "$SUBS" <<'PY'
import base64, sys
for s in range(1, 11):
    links = "\n".join(
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:%d?encryption=none#s%d-%d" % (10000 + n, s, n)
        for n in range(2000))
    with open("%s/sub%d.txt" % (sys.argv[1], s), "w") as f:
        f.write(base64.b64encode(links.encode()).decode())
PY
SUB_PORT=$(free_port_pair)
python3 -m http.server --bind 127.0.0.1 --directory "$SUBS" "$SUB_PORT" >/dev/null 2>&1 &
SUB_PID=$!
trap 'kill "$SUB_PID" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$SUB_PORT/sub1.txt" && break
  sleep 0.1
done
SOURCE_IDS=()
for s in $(seq 10); do
  answer=$(curl -s "${HEADERS[@]}" -X POST --data "{\"url\":\"http://127.0.0.1:$SUB_PORT/sub$s.txt\"}" \
    "http://127.0.0.1:$PORT/api/sub-sources")
  SOURCE_IDS+=("$(echo "$answer" | grep -o '"id":[0-9]*' | cut -d: -f2)")
done
echo "== sources: $(curl -s "${HEADERS[@]}" "http://127.0.0.1:$PORT/api/sub-sources" | grep -o '"link"' | wc -l) nodes"
# Each refreshing client has an address of its own (wrk's 32 connections
# fill the listener's share for 127.0.0.1).
REFRESH_PIDS=()
for s in $(seq 10); do
  (
    n=0
    while [ ! -e "$SANDBOX/stop-refresh" ]; do
      code=$(curl -s --interface "127.0.0.$((s + 1))" "${HEADERS[@]}" -o /dev/null -w '%{http_code}' -X POST \
        --data "{\"id\":${SOURCE_IDS[$((s - 1))]}}" "http://127.0.0.1:$PORT/api/sub-sources/refresh" || true)
      if [ "$code" = 200 ]; then n=$((n + 1)); else sleep 0.1; fi
    done
    echo "$n" >"$SANDBOX/refreshes.$s"
  ) &
  REFRESH_PIDS+=($!)
done
sleep 1
run_wrk "GET /api/nodes, refreshing" "http://127.0.0.1:$PORT/api/nodes" "${HEADERS[@]}"
touch "$SANDBOX/stop-refresh"
wait "${REFRESH_PIDS[@]}"
echo "== refreshes during the load: $(cat "$SANDBOX"/refreshes.* | paste -sd+ | bc) (ten sources of 2,000 nodes)"
echo "== service after the refreshes: $(proc_figures)"

echo "== summary"
printf '%s\n' "${SUMMARY[@]}"
