#!/usr/bin/env bash
# Load on the web API of the real service: a sandbox with the 2,000-node
# store, then wrk (10 s, WRK_CONNECTIONS connections, 12 by default: no
# more than the listener allows one address) on loopback against
# - GET /api/nodes (the 1.27 MB node list), beside one nginx worker
#   (worker_processes 1, sendfile) serving the same bytes as a file;
# - GET /api/status;
# - GET /api/nodes again while ten subscription sources of 2,000 nodes are
#   refreshed without pause, each by a client of its own address.
# Then, on a second sandbox whose engine runs (the Xray stand-in, Debian's
# v2ray), APPLY_SERIES series of 8 back-to-back POST /api/reload beside the
# proxy watch's 10-second supervision step, counting the refused ones; and
# 25 wrong phone logins from 25 WAN addresses followed by the owner's
# right one from the router's own side.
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

# Starts the service on the sandbox root $1, its log in $1/service.log; PID
# is the service's.
start_service() {
  TANDU_ROOT="$1" TANDU_PUBLIC_IP_SERVICES="" "$BUILD/tandu-proxy" 2>"$1/service.log" &
  PID=$!
}
# Waits (20 s at most) until the service on the sandbox root $1 has finished
# its start-up.
wait_started() {
  for _ in $(seq 200); do
    grep -q "启动完成" "$1/service.log" && break
    sleep 0.1
  done
}
mkdir -p "$SANDBOX/etc/tandu-proxy" "$SANDBOX/var/log" "$SANDBOX/www"
echo "{\"api_port\": $PORT}" > "$SANDBOX/etc/tandu-proxy/config.json"
"$BUILD/large_store_file" "$SANDBOX/etc/tandu-proxy/data.json"

start_service "$SANDBOX"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/mobile/status" && break
  sleep 0.1
done
# The first apply runs beside the API; idle means after it.
wait_started "$SANDBOX"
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

# A client address holds 16 connections at most: more would count refused
# connections as read errors.
WRK_CONNECTIONS=${WRK_CONNECTIONS:-12}

# wrk's report, then "requests/s p99" on the last line of the summary.
run_wrk() {
  local name=$1 url=$2
  shift 2
  echo "== $name"
  curl -s -o /dev/null -w "status %{http_code}, %{size_download} bytes\n" "$@" "$url"
  wrk -t 4 -c "$WRK_CONNECTIONS" -d 10s --timeout 5s --latency "$@" "$url" | tee "$SANDBOX/wrk.out"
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
# Each refreshing client has an address of its own (wrk's connections hold
# a share of the listener for 127.0.0.1).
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

kill "$PID" 2>/dev/null || true
wait "$PID" 2>/dev/null || true
PID=""

# ---- applies beside the supervision step ----
# A second sandbox whose engine runs: one trojan node (its server need not
# exist for the engine to start) for all devices.
APPLY_SERIES=${APPLY_SERIES:-5}
if command -v v2ray >/dev/null; then
  SANDBOX2="$SANDBOX/run2"
  mkdir -p "$SANDBOX2/etc/tandu-proxy" "$SANDBOX2/var/log" "$SANDBOX2/tmp"
  install -D -m 0755 tests/engines/xray-standin.sh "$SANDBOX2/usr/bin/xray"
  python3 tools/sandbox/make-geodata.py "$SANDBOX2/usr/share/tandu-proxy/geodata" >/dev/null
  PORT2=$(free_port_pair)
  echo "{\"api_port\": $PORT2}" > "$SANDBOX2/etc/tandu-proxy/config.json"
  start_service "$SANDBOX2"
  wait_started "$SANDBOX2"
  H2=(-H "X-LuCI-Request: 1" -H "Origin: http://127.0.0.1:$PORT2" -H "Content-Type: application/json")
  API2="http://127.0.0.1:$PORT2"
  curl -s "${H2[@]}" -o /dev/null -d '{"name":"n","link":"trojan://secret@203.0.113.1:443?security=tls&sni=example.com"}' "$API2/api/nodes"
  curl -s "${H2[@]}" -o /dev/null -d '{"name":"all","outbound_tag":"proxy-1","policy_id":2,"enabled":true,"all_devices":true}' "$API2/api/groups"
  curl -s "${H2[@]}" -o /dev/null -X POST "$API2/api/reload"
  running=$(curl -s "${H2[@]}" "$API2/api/status" | grep -o '"engine_running":[a-z]*')
  echo "== applies: engine $running"
  refused=0
  total=0
  for series in $(seq "$APPLY_SERIES"); do
    line=""
    for _ in $(seq 8); do
      code=$(curl -s "${H2[@]}" -o "$SANDBOX2/reload.out" -w '%{http_code}' -X POST "$API2/api/reload")
      total=$((total + 1))
      if [ "$code" != 200 ]; then
        refused=$((refused + 1))
        line+=" $code:$(cat "$SANDBOX2/reload.out")"
      else
        line+=" 200"
      fi
    done
    echo "series $series:$line"
  done
  SUMMARY+=("$(printf '%-26s %d of %d refused' "applies beside the watch" "$refused" "$total")")
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
else
  echo "== applies: skipped, v2ray is missing (./setup.sh installs it)"
fi

# ---- the login throttle ----
# Strangers on a WAN side (a namespace behind an interface that holds the
# default route) fail 25 logins from 25 addresses; then the owner, on the
# router's own side, logs in with the right password.
SANDBOX3="$SANDBOX/run3"
mkdir -p "$SANDBOX3/etc/tandu-proxy" "$SANDBOX3/var/log" "$SANDBOX3/tmp"
PORT3=$(free_port_pair)
echo "{\"api_port\": $PORT3}" > "$SANDBOX3/etc/tandu-proxy/config.json"
WANNS="tandu-wrk-wan-$$"
ip netns add "$WANNS"
trap 'ip netns del "$WANNS" 2>/dev/null || true; kill "$SUB_PID" 2>/dev/null || true; cleanup' EXIT
ip link add wan type veth peer name up0 netns "$WANNS"
ip addr add 100.64.0.2/24 dev wan
ip link set wan up
ip route add default via 100.64.0.1
ip -n "$WANNS" addr add 100.64.0.1/24 dev up0
for i in $(seq 25); do ip -n "$WANNS" addr add "100.64.1.$i/32" dev up0; done
ip -n "$WANNS" link set up0 up
ip -n "$WANNS" link set lo up
start_service "$SANDBOX3"
wait_started "$SANDBOX3"
sleep 1.5
H3=(-H "X-LuCI-Request: 1" -H "Origin: http://127.0.0.1:$PORT3" -H "Content-Type: application/json")
curl -s "${H3[@]}" -o /dev/null -d '{"username":"owner","password":"a-long-secret"}' "http://127.0.0.1:$PORT3/api/mobile/enable"
began=$(date +%s.%N)
LOGIN_PIDS=()
for i in $(seq 25); do
  ip netns exec "$WANNS" curl -s -o /dev/null --interface "100.64.1.$i" -H "Content-Type: application/json" \
    -d '{"username":"owner","password":"guess"}' "http://100.64.0.2:$PORT3/api/mobile/login" &
  LOGIN_PIDS+=($!)
done
wait "${LOGIN_PIDS[@]}" || true
took=$(echo "$(date +%s.%N) - $began" | bc)
owner=$(curl -s -o "$SANDBOX3/owner.out" -w '%{http_code}' -H "Content-Type: application/json" \
  -d '{"username":"owner","password":"a-long-secret"}' "http://127.0.0.1:$PORT3/api/mobile/login")
echo "== throttle: 25 wrong logins from 25 WAN addresses in ${took}s; the owner's right login: $owner $(head -c 120 "$SANDBOX3/owner.out")"
SUMMARY+=("$(printf '%-26s %s' "owner login after 25 WAN" "$owner")")

echo "== summary"
printf '%s\n' "${SUMMARY[@]}"
