#!/usr/bin/env bash
# Load on the web API of the real service: a sandbox with the 2,000-node
# store, then wrk (10 s, 32 connections) against GET /api/status and GET
# /api/nodes on loopback. Prints wrk's reports with their latency
# distributions (requests/s and p99).
#
#   bench/api_wrk.sh [BUILD_DIR]     default: build-bench (Release)
# The service and wrk run in a network namespace of their own: the service
# sets up and clears firewall rules, which must not reach this machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
if [ -z "${TANDU_WRK_INSIDE:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDU_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j "${JOBS:-6}" tandu-proxy large_store_file >/dev/null
  exec unshare -n env TANDU_WRK_INSIDE=1 "$0" "$BUILD"
fi
ip link set lo up

SANDBOX=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

# A free loopback port with its neighbour (the phone listener) free too.
PORT=$(python3 -c 'import socket
for _ in range(50):
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError: pass
    finally: a.close(); b.close()')
mkdir -p "$SANDBOX/etc/tandu-proxy" "$SANDBOX/var/log"
echo "{\"api_port\": $PORT}" > "$SANDBOX/etc/tandu-proxy/config.json"
"$BUILD/large_store_file" "$SANDBOX/etc/tandu-proxy/data.json"

TANDU_ROOT="$SANDBOX" TANDU_PUBLIC_IP_SERVICES="" "$BUILD/tandu-proxy" 2>"$SANDBOX/service.log" &
PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/api/mobile/status" && break
  sleep 0.1
done

HEADERS=(-H "X-LuCI-Request: 1" -H "Origin: http://127.0.0.1:$PORT")
for path in /api/status /api/nodes; do
  echo "== GET $path"
  curl -s -o /dev/null -w "status %{http_code}, %{size_download} bytes\n" "${HEADERS[@]}" "http://127.0.0.1:$PORT$path"
  wrk -t 4 -c 32 -d 10s --timeout 5s --latency "${HEADERS[@]}" "http://127.0.0.1:$PORT$path"
done
