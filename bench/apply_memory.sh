#!/usr/bin/env bash
# Memory of the real service around its applies, with a store whose nodes
# are all in use (bench/engine_config_store.h): start-up peak (VmHWM) and
# idle VmRSS, then 8 applies through the web API ("/api/reload") with the
# RSS after each, and the peak above idle that the applies reached.
#
#   bench/apply_memory.sh [NODES] [BUILD_DIR]   defaults: 2000, build-bench (Release)
# The engine is a stand-in that is ready at once (it only holds the
# loopback proxy port); the service and its firewall rules run in a
# network namespace of their own, with a br-lan bridge as the LAN.
set -euo pipefail
cd "$(dirname "$0")/.."
NODES=${1:-2000}
BUILD=${2:-build-bench}
if [ -z "${TANDU_APPLY_INSIDE:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDU_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j "${JOBS:-4}" tandu-proxy large_store_file >/dev/null
  exec unshare -n env TANDU_APPLY_INSIDE=1 "$0" "$NODES" "$BUILD"
fi
ip link set lo up
ip link add br-lan type bridge
ip addr add 192.168.77.1/24 dev br-lan
ip link set br-lan up

# Under the project, never in the machine's /tmp.
mkdir -p bench/.run
SANDBOX=$(mktemp -d "$(pwd)/bench/.run/sandbox.XXXXXX")
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket
for _ in range(50):
    a = socket.socket(); a.bind(("127.0.0.1", 0)); p = a.getsockname()[1]
    b = socket.socket()
    try:
        b.bind(("127.0.0.1", p + 1)); print(p); break
    except OSError: pass
    finally: a.close(); b.close()')
mkdir -p "$SANDBOX/etc/tandu-proxy" "$SANDBOX/var/log" "$SANDBOX/tmp" "$SANDBOX/usr/bin"
echo "{\"api_port\": $PORT}" >"$SANDBOX/etc/tandu-proxy/config.json"
"$BUILD/large_store_file" "$SANDBOX/etc/tandu-proxy/data.json" "$NODES" in-use
python3 tools/sandbox/make-geodata.py "$SANDBOX/usr/share/tandu-proxy/geodata" >/dev/null
cat >"$SANDBOX/usr/bin/xray" <<'STANDIN'
#!/bin/sh
# An engine that is ready at once: it holds the loopback proxy port.
case "$1" in
version) echo "Xray 26.1.23 (Xray, Penetrates Everything.) Custom (go1.21 linux/amd64)" ;;
run) exec python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 10810)); s.listen(64)
while True: time.sleep(3600)' ;;
api) echo '{"stat": []}' ;;
esac
STANDIN
chmod 0755 "$SANDBOX/usr/bin/xray"

kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
LOG="$SANDBOX/var/log/tandu-proxy.log"
TANDU_ROOT="$SANDBOX" TANDU_PUBLIC_IP_SERVICES="" "$BUILD/tandu-proxy" 2>"$SANDBOX/service.log" &
PID=$!
for _ in $(seq 600); do
  grep -q "========== 启动完成 ==========" "$LOG" 2>/dev/null && break
  sleep 0.1
done
sleep 2
IDLE=$(kb $PID VmRSS)
HWM=$(kb $PID VmHWM)
echo "nodes $NODES, data.json $(stat -c %s "$SANDBOX/etc/tandu-proxy/data.json") bytes, xray.json $(stat -c %s "$SANDBOX/etc/tandu-proxy/xray.json" 2>/dev/null || echo 0) bytes"
grep -E "✓ 配置已应用|⚠ 应用配置失败" "$LOG" | tail -n 1 || true
echo "start-up: VmHWM $HWM kB, idle VmRSS $IDLE kB, VmHWM - idle $((HWM - IDLE)) kB"

# The applies' own peak: the high-water mark starts again from here.
echo 5 >"/proc/$PID/clear_refs"
HEADERS=(-H "X-LuCI-Request: 1" -H "Origin: http://127.0.0.1:$PORT")
FIRST=""
for i in $(seq "${APPLIES:-8}"); do
  ANSWER=$(curl -s -m 120 -X POST "${HEADERS[@]}" "http://127.0.0.1:$PORT/api/reload")
  sleep 1
  RSS=$(kb $PID VmRSS)
  [ -n "$FIRST" ] || FIRST=$RSS
  echo "apply $i: $ANSWER; VmRSS $RSS kB"
done
echo "after ${APPLIES:-8} applies: VmRSS $RSS kB, $((RSS - FIRST)) kB above the first; peak of the applies $(kb $PID VmHWM) kB, $(($(kb $PID VmHWM) - IDLE)) kB above idle"
