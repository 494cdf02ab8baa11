#!/bin/bash
# A stand-in for the xray binary, carried out by Debian's v2ray 4.34 and
# v2ctl. It accepts the command lines the service gives xray and answers in
# xray's forms:
#   xray version                                   -> "Xray <v> (...)" first line
#   xray run -config FILE                          -> v2ray serving FILE
#   xray api statsquery --server=HOST:PORT         -> xray's JSON counters
# What it cannot check: v2ray refuses "quic" in sniffing destOverride, so it
# is dropped here (with jq or python3); REALITY, flow, xhttp and hysteria2 are unknown
# to v2ray, so documents with them fail to start.
# Environment for tests: XRAY_STANDIN_VERSION (default 26.1.23) and
# XRAY_STANDIN_SPAWNS, a file that gets one line per "run": the PID, the
# arguments, and the configuration file's permission bits.
set -u

version=${XRAY_STANDIN_VERSION:-26.1.23}

case "${1:-}" in
version)
  echo "Xray ${version} (Xray, Penetrates Everything.) Custom (go1.19.8 linux/amd64)"
  echo "A unified platform for anti-censorship."
  exit 0
  ;;
run)
  shift
  config=""
  while [ $# -gt 0 ]; do
    case "$1" in
    -config | -c) config="${2:-}"; shift 2 ;;
    -config=* | -c=*) config="${1#*=}"; shift ;;
    *) echo "xray: unknown argument: $1" >&2; exit 2 ;;
    esac
  done
  [ -n "$config" ] || { echo "xray: no -config given" >&2; exit 2; }
  [ -n "${XRAY_STANDIN_SPAWNS:-}" ] && echo "$$ run -config $config $(stat -c %a "$config")" >>"$XRAY_STANDIN_SPAWNS"
  [ -n "${XRAY_LOCATION_ASSET:-}" ] && export V2RAY_LOCATION_ASSET="$XRAY_LOCATION_ASSET"
  if command -v jq >/dev/null 2>&1; then
    doc=$(jq 'walk(if type == "object" and (.destOverride | type) == "array"
                   then .destOverride |= map(select(. != "quic")) else . end)' "$config") || exit 23
  elif command -v python3 >/dev/null 2>&1; then
    doc=$(python3 -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        if isinstance(v.get("destOverride"), list):
            v["destOverride"] = [p for p in v["destOverride"] if p != "quic"]
        for x in v.values(): walk(x)
    elif isinstance(v, list):
        for x in v: walk(x)
doc = json.load(open(sys.argv[1]))
walk(doc)
print(json.dumps(doc, ensure_ascii=False))' "$config") || exit 23
  else
    doc=$(cat "$config") || exit 23
  fi
  # Check first so that a refusal reads as xray words it (the missing geo
  # category markers the service looks for).
  if ! out=$(v2ray -test -config stdin: <<<"$doc" 2>&1); then
    printf '%s\n' "$out" | sed -e 's/country not found in geoip\.dat: /code not found in geoip.dat: /' \
      -e 's#v2ray\.com/core#github.com/xtls/xray-core#g'
    exit 23
  fi
  exec v2ray -config stdin: <<<"$doc"
  ;;
api)
  [ "${2:-}" = statsquery ] || { echo "xray: unknown api command: ${2:-}" >&2; exit 2; }
  server=127.0.0.1:8080
  for a in "${@:3}"; do
    case "$a" in --server=*) server="${a#--server=}" ;; -s=*) server="${a#-s=}" ;; esac
  done
  text=$(v2ctl api --server="$server" StatsService.QueryStats 'pattern: "" reset: false' 2>&1) || {
    printf '%s\n' "$text" >&2
    exit 1
  }
  # v2ctl prints protobuf text ("stat: < name: "…" value: 98 >", no value
  # line for zero); xray prints JSON and leaves zero values out too.
  printf '%s\n' "$text" | awk '
    BEGIN { printf "{\n    \"stat\": ["; n = 0 }
    /^stat: </ { name = ""; value = ""; next }
    /^  name: / { name = substr($0, index($0, "\"")); next }
    /^  value: / { value = $2; next }
    /^>/ {
      printf "%s\n        {\n            \"name\": %s", (n++ ? "," : ""), name
      if (value != "") printf ",\n            \"value\": %s", value
      printf "\n        }"
    }
    END { printf (n ? "\n    ]\n}\n" : "]\n}\n") }'
  ;;
*)
  echo "xray: unknown command: ${1:-}" >&2
  exit 2
  ;;
esac
