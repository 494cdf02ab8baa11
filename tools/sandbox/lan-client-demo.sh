#!/usr/bin/env bash
# Shows the sandbox router doing its job: a LAN client's traffic goes through
# a proxy node. Run it while `./setup.sh run` is running (root or sudo):
#
#   tools/sandbox/lan-client-demo.sh [NAMESPACE]
#
# NAMESPACE is the sandbox router's namespace that `./setup.sh run` printed
# (tandu-run-ID); it may be left out while only one run is going. The script
# gives the router an upstream network (203.0.113.0/24, its default route)
# with a vmess server and a web server on 203.0.113.1, attaches a client
# namespace (192.168.77.50) to the router's br-lan, adds the vmess server as
# a node and a device group for the client through the API, puts that group
# first (groups are tried in list order, and the built-in "所有设备" sends
# every device through the default node), applies, and fetches a page from
# the client. The web server answers with the address the request came from:
# the vmess server's own 203.0.113.1 shows that the request went through the
# node (the router does not forward packets, so nothing reaches the upstream
# any other way). The upstream and the client stay until the run ends (see
# tools/sandbox/lab.sh); the node and the group stay in the sandbox's data,
# and a second run of the script uses them again, starting the upstream's
# servers again when they are gone.
set -euo pipefail

LAB_NAME=demo
# shellcheck source=tools/sandbox/lab.sh
. "$(dirname "$0")/lab.sh"

lab_router "${1:-}"
lab_upstream
lab_client

link="vmess://$(printf '{"v":"2","ps":"demo","add":"203.0.113.1","port":"10086","id":"%s","aid":"0","net":"tcp","type":"none","tls":""}' "$LAB_UUID" | base64 -w0)"
node=$(call GET /api/nodes | LINK=$link json 'next((n["id"] for n in d["nodes"] if n.get("link") == __import__("os").environ["LINK"]), "")')
if [ -z "$node" ]; then
  echo "demo: adding the vmess server as a node"
  answer=$(call POST /api/nodes "{\"name\":\"上游演示节点\",\"link\":\"$link\"}")
  echo "  $answer"
  node=$(json 'd["id"]' <<<"$answer")
else
  echo "demo: the vmess server is node $node already"
fi

group=$(call GET /api/groups | json 'next((g["id"] for g in d["groups"] if g["name"] == "演示客户端"), "")')
body="{\"name\":\"演示客户端\",\"outbound_tag\":\"proxy-$node\",\"policy_id\":2,\"enabled\":true,\"members\":[{\"ip\":\"192.168.77.50\"}]}"
if [ -z "$group" ]; then
  echo "demo: a device group for the client, through that node, all traffic proxied (policy 2)"
  answer=$(call POST /api/groups "$body")
  echo "  $answer"
  group=$(json 'd["id"]' <<<"$answer")
else
  echo "demo: device group $group for the client, through that node, all traffic proxied (policy 2)"
  call PUT /api/groups "{\"id\":$group,${body#\{}" >/dev/null
fi
echo "demo: that group first: groups are tried in list order, and \"所有设备\" covers every device"
order=$(call GET /api/groups | GROUP=$group json '[int(__import__("os").environ["GROUP"])] + [g["id"] for g in d["groups"] if g["id"] != int(__import__("os").environ["GROUP"])]')
call PUT /api/groups/order "{\"group_ids\":$order}" >/dev/null
echo "demo: applying (POST /api/reload): the engine starts and the firewall rules go in, a few seconds"
call POST /api/reload
echo
echo "demo: the client fetches http://203.0.113.1:8080/ (up to 10 tries while the engine comes up)"
out=$(lab_fetch http://203.0.113.1:8080/)
echo "  $out"
case "$out" in
*"came from 203.0.113.1"*)
  echo "demo: ✓ the request went through the node"
  exit 0
  ;;
esac

# Why not: the group that takes the client's traffic, and the engine.
echo "demo: the request did not go through the node" >&2
{
  call GET /api/groups
  echo
  call GET /api/status
} | python3 -c '
import json, sys
docs = [json.loads(line) for line in sys.stdin.read().splitlines() if line.strip()]
groups, status = docs[0]["groups"], docs[1]
for g in groups:
    if g.get("enabled") and (g.get("all_devices") or any(m.get("ip") == "192.168.77.50" for m in g.get("members") or [])):
        exit_ = g.get("outbound_tag") or ("node group %d" % g["node_group_id"] if g.get("node_group_id") else
                 "subscription source %d" % g["sub_source_id"] if g.get("sub_source_id") else "the default node")
        print("demo: the client matches device group %d \"%s\" first, whose exit is %s%s" % (g["id"], g["name"], exit_,
              "" if g["id"] == int(sys.argv[1]) else "; the demo group comes later, so it never applies"), file=sys.stderr)
        break
else:
    print("demo: no enabled device group covers the client, so the firewall leaves it alone", file=sys.stderr)
print("demo: the engine is %s%s" % (status.get("engine_status", "?"),
      ": " + status["engine_error"] if status.get("engine_error") else ""), file=sys.stderr)
' "$group" || true
for server in "the vmess server:10086" "the web server:8080"; do
  if ! lab_port_open "$router" 203.0.113.1 "${server##*:}"; then
    echo "demo: ${server%:*} 203.0.113.1:${server##*:} does not answer the router; running this demo again starts it again" >&2
  fi
done
echo "demo: the vmess server's log ($lab/vmess-server.log) and the service's log tell more;" \
  "when the sandbox itself is broken, stop the run (Ctrl-C) and start ./setup.sh run again" >&2
exit 1
