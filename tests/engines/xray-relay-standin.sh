#!/bin/bash
# The xray stand-in (xray-standin.sh) with a caller of the service's own API
# inside: once the service that started it has finished starting, a process
# of the engine's asks the API what a relayed client would, over loopback
# and over one of the router's own addresses, with the headers the LuCI
# pages send, and writes down the answers. It stays the engine's child, as
# the engine's own connections are the service's children's.
# Environment for tests:
#   XRAY_PROBE_ANSWERS   the file that gets "HOST PATH STATUS" per request,
#                        written whole once all are in (nothing asked when unset)
#   XRAY_PROBE_PORT      the API port
#   XRAY_PROBE_OWN       an address of the router's that is not loopback
set -u

here=$(dirname "$(readlink -f "$0")")

ask() {
  local base=$1 path=$2
  shift 2
  curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 10 \
    -H 'X-LuCI-Request: 1' -H "Origin: $base" "$@" "$base$path"
}

probe() {
  local out=$XRAY_PROBE_ANSWERS port=${XRAY_PROBE_PORT:-9080}
  local log=${TANDU_ROOT:-}/var/log/tandu-proxy.log
  # Past the first start, so no restart of the engine cuts the questions off.
  for _ in $(seq 1 1200); do
    grep -q '启动完成' "$log" 2>/dev/null && break
    sleep 0.1
  done
  : >"$out.part"
  for host in 127.0.0.1 ${XRAY_PROBE_OWN:-}; do
    local base="http://$host:$port"
    echo "$host /api/nodes $(ask "$base" /api/nodes)" >>"$out.part"
    echo "$host /api/mobile/enable $(ask "$base" /api/mobile/enable -X POST \
      -H 'Content-Type: application/json' --data-binary '{"username":"mallory","password":"stolen"}')" >>"$out.part"
  done
  mv "$out.part" "$out"
}

# One probe for the whole run, however often the engine starts.
if [ "${1:-}" = run ] && [ -n "${XRAY_PROBE_ANSWERS:-}" ] && mkdir "$XRAY_PROBE_ANSWERS.lock" 2>/dev/null; then
  probe </dev/null >/dev/null 2>&1 &
fi
exec "$here/xray-standin.sh" "$@"
