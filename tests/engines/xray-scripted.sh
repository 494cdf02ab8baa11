#!/bin/bash
# A scripted xray for the failures a real core cannot be made to show on
# demand. XRAY_SCRIPT_MODE chooses what "run -config FILE" does:
#   geo-missing   prints xray's refusal of a missing geosite category
#                 (XRAY_SCRIPT_CATEGORY, default "Netflix") and exits 23
#   exit-early    prints a line and exits with status 3
#   listen-fails  prints xray's words for a loaded file whose listener
#                 cannot open (a port taken) and exits with -1 (255)
#   killed        dies by SIGKILL before it listens, as the OOM killer
#                 ends an engine
#   never-listen  stays up without ever listening
#   udp-taken-once
#                 the first run (while the file XRAY_SCRIPT_STATE is
#                 missing; it makes it) finds its first inbound's port
#                 taken for UDP, as when a UDP flow got the port between
#                 its choice and the bind, so that the real engine fails
#                 to start on it; every run then goes on as the stand-in
#                 (xray-standin.sh)
#   refuse-outbound
#                 refuses, as xray refuses a file over an outbound it
#                 cannot build, a file holding an outbound whose server is
#                 XRAY_SCRIPT_REFUSE_ADDRESS or whose tag is
#                 XRAY_SCRIPT_REFUSE_TAG (cause: XRAY_SCRIPT_REFUSE_REASON),
#                 naming the outbound's tag, and exits 23. Like every
#                 Xray since 26.1.31 it also refuses an outbound whose TLS
#                 settings ask to skip the certificate check
#                 ("allowInsecure"), with Xray's own message chain. Any
#                 other file runs on the stand-in (xray-standin.sh), with
#                 hysteria outbounds, which v2ray does not speak, standing
#                 in as blackholes of the same tag
# "version" answers like xray. Each "run" appends "PID run -config FILE" to
# XRAY_STANDIN_SPAWNS when that is set, then waits XRAY_SCRIPT_DELAY
# seconds (none when unset), as an engine that loads a large file on a slow
# router does.
set -u
case "${1:-}" in
version)
  echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.) Custom (go1.24 linux/amd64)"
  exit 0
  ;;
run)
  [ -n "${XRAY_STANDIN_SPAWNS:-}" ] && echo "$$ $*" >>"$XRAY_STANDIN_SPAWNS"
  [ -n "${XRAY_SCRIPT_DELAY:-}" ] && sleep "$XRAY_SCRIPT_DELAY"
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
  listen-fails)
    echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.)"
    echo "Failed to start: app/proxyman/inbound: failed to listen TCP on 10810 > transport/internet: failed to listen on address: 127.0.0.1:10810 > listen tcp 127.0.0.1:10810: bind: address already in use"
    exit 255
    ;;
  killed)
    echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.)"
    kill -KILL $$
    ;;
  never-listen)
    exec sleep 600
    ;;
  udp-taken-once)
    standin="$(dirname "$(readlink -f "$0")")/xray-standin.sh"
    # Recorded once, above.
    if [ -e "${XRAY_SCRIPT_STATE:?}" ]; then
      XRAY_STANDIN_SPAWNS='' exec "$standin" "$@"
    fi
    : >"$XRAY_SCRIPT_STATE"
    # The socket goes on to the engine, which then finds its own port taken.
    XRAY_STANDIN_SPAWNS='' exec python3 - "$3" "$standin" "$@" <<'PY'
import json, os, socket, sys
port = json.load(open(sys.argv[1], encoding="utf-8"))["inbounds"][0]["port"]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
os.set_inheritable(s.fileno(), True)
os.execv(sys.argv[2], sys.argv[2:])
PY
    ;;
  refuse-outbound)
    # xray builds the outbounds in order and stops at the first it cannot.
    # Prints "refuse", the outbound's protocol and tag and, when it is not
    # the scripted one, the cause in Xray's words (tab-separated); else
    # "run" and, when v2ray needs a document of its own, that document.
    verdict=$(python3 - "$3" <<'PY'
import json, os, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
address = os.environ.get("XRAY_SCRIPT_REFUSE_ADDRESS", "")
tag = os.environ.get("XRAY_SCRIPT_REFUSE_TAG", "")
# infra/conf transport_security.go TLSConfig.Build, through
# StreamConfig.Build and OutboundDetourConfig.Build.
INSECURE = ('infra/conf: Failed to build TLS config. > common/errors: The feature "allowInsecure" has been '
            'removed and migrated to "pinnedPeerCertSha256"(pcs) and "verifyPeerCertByName"(vcn). Please '
            'update your config(s) according to release note and documentation.')
outbounds = doc.get("outbounds") or []
for ob in outbounds:
    settings = ob.get("settings") or {}
    servers = settings.get("vnext") or settings.get("servers") or [settings]
    addresses = {s.get("address") for s in servers if isinstance(s, dict)}
    tls = (ob.get("streamSettings") or {}).get("tlsSettings") or {}
    if (address and address in addresses) or (tag and ob.get("tag") == tag):
        print("refuse\t%s\t%s\t" % (ob.get("protocol", ""), ob.get("tag", "")))
        sys.exit()
    if tls.get("allowInsecure") is True:
        print("refuse\t%s\t%s\t%s" % (ob.get("protocol", ""), ob.get("tag", ""), INSECURE))
        sys.exit()
if not any(ob.get("protocol") == "hysteria" for ob in outbounds):
    print("run")
    sys.exit()
for i, ob in enumerate(outbounds):
    if ob.get("protocol") == "hysteria":
        outbounds[i] = {"tag": ob.get("tag", ""), "protocol": "blackhole"}
print("run\t" + json.dumps(doc, ensure_ascii=False))
PY
) || exit 23
    IFS=$'\t' read -r what protocol tag cause <<<"$verdict"
    if [ "$what" = refuse ]; then
      [ -n "$cause" ] || cause="infra/conf: failed to build outbound handler for protocol $protocol > ${XRAY_SCRIPT_REFUSE_REASON:-infra/conf: failed to build TLS config > json: cannot unmarshal number into Go struct field TLSConfig.serverName of type string}"
      echo "Xray ${XRAY_STANDIN_VERSION:-26.1.23} (Xray, Penetrates Everything.)"
      echo "Failed to start: main: failed to load config files: [$3] > infra/conf: failed to build outbound config with tag $tag > $cause" >&2
      exit 23
    fi
    standin="$(dirname "$(readlink -f "$0")")/xray-standin.sh"
    # Recorded once, above.
    [ "$verdict" = run ] && XRAY_STANDIN_SPAWNS='' exec "$standin" "$@"
    XRAY_STANDIN_SPAWNS='' exec "$standin" run -config /dev/stdin <<<"${verdict#run$'\t'}"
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
