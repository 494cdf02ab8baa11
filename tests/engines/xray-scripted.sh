#!/bin/bash
# A scripted xray for the failures a real core cannot be made to show on
# demand. XRAY_SCRIPT_MODE chooses what "run -config FILE" does:
#   geo-missing   prints xray's refusal of a missing geosite category
#                 (XRAY_SCRIPT_CATEGORY, default "Netflix") and exits 23
#   exit-early    prints a line and exits with status 3
#   never-listen  stays up without ever listening
# "version" answers like xray. Each "run" appends "PID run -config FILE" to
# XRAY_STANDIN_SPAWNS when that is set.
set -u
case "${1:-}" in
version)
  echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.) Custom (go1.24 linux/amd64)"
  exit 0
  ;;
run)
  [ -n "${XRAY_STANDIN_SPAWNS:-}" ] && echo "$$ $*" >>"$XRAY_STANDIN_SPAWNS"
  case "${XRAY_SCRIPT_MODE:-}" in
  geo-missing)
    c=${XRAY_SCRIPT_CATEGORY:-Netflix}
    echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.)"
    echo "Failed to start: main: failed to load config files: [$3] > infra/conf: failed to build routing configuration > infra/conf: failed to parse domain rule: geosite:$c > infra/conf: failed to load geosite: $c > infra/conf: list not found in geosite.dat: $c" >&2
    exit 23
    ;;
  exit-early)
    echo "scripted xray: giving up at once" >&2
    exit 3
    ;;
  never-listen)
    exec sleep 600
    ;;
  *)
    echo "scripted xray: XRAY_SCRIPT_MODE not set" >&2
    exit 2
    ;;
  esac
  ;;
*)
  exit 2
  ;;
esac
