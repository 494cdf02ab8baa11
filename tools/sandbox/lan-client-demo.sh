#!/usr/bin/env bash
# Shows the sandbox router doing its job: a LAN client's traffic goes through
# a proxy node. Run it while `./setup.sh run` is running (root or sudo):
#
#   tools/sandbox/lan-client-demo.sh [NAMESPACE]
#
# NAMESPACE is the sandbox router's namespace that `./setup.sh run` printed
# (the only tandu-run-* one when left out). The script gives the router an
# upstream network (203.0.113.0/24, its default route) with a vmess server and
# a web server on 203.0.113.1, attaches a client namespace (192.168.77.50) to
# the router's br-lan, adds the vmess server as a node and a device group for
# the client through the API, applies, and fetches a page from the client.
# The web server answers with the address the request came from: the vmess
# server's own 203.0.113.1 shows that the request went through the node (the
# router does not forward packets, so nothing reaches the upstream any other
# way). Everything it made goes when it ends; the node and the group stay in
# the sandbox's data.
set -euo pipefail

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

router=${1:-}
if [ -z "$router" ]; then
  router=$($sudo ip netns list | awk '$1 ~ /^tandu-run-/ { print $1 }' | head -n1)
fi
[ -n "$router" ] || { echo "demo: no sandbox router is running (start ./setup.sh run first)" >&2; exit 1; }

up="tandu-up-$$" client="tandu-lan-$$"
uuid=6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  $sudo ip -n "$router" route del default via 203.0.113.1 2>/dev/null || true
  $sudo ip netns del "$up" 2>/dev/null || true
  $sudo ip netns del "$client" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The router's address on this machine's side and its API port, from br-lan.
lanip=$($sudo ip -n "$router" -4 -o addr show dev br-lan | awk '$4 ~ /^169\.254\./ { sub(/\/.*/, "", $4); print $4 }' | head -n1)
[ -n "$lanip" ] || { echo "demo: $router has no link-local address on br-lan" >&2; exit 1; }
port=${TANDU_API_PORT:-9080}
api="http://$lanip:$port"
call() { # METHOD PATH [BODY]: a request as the LuCI pages send it
  curl -sS -m 120 -X "$1" -H 'X-LuCI-Request: 1' -H "Origin: $api" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "$api$2"
}

echo "demo: upstream network 203.0.113.0/24 with a vmess server and a web server on 203.0.113.1"
$sudo ip netns add "$up"
$sudo ip -n "$up" link set lo up
$sudo ip link add "tdu$$" netns "$up" type veth peer name "wan$$" netns "$router"
$sudo ip -n "$up" addr add 203.0.113.1/24 dev "tdu$$"
$sudo ip -n "$up" link set "tdu$$" up
$sudo ip -n "$router" addr add 203.0.113.2/24 dev "wan$$"
$sudo ip -n "$router" link set "wan$$" up
$sudo ip -n "$router" route add default via 203.0.113.1

cat >"$work/server.json" <<JSON
{"inbounds": [{"listen": "203.0.113.1", "port": 10086, "protocol": "vmess",
               "settings": {"clients": [{"id": "$uuid", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
$sudo ip netns exec "$up" v2ray -config "$work/server.json" >"$work/v2ray.log" 2>&1 &
pids+=($!)
cat >"$work/web.py" <<'PY'
import http.server
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("hello from the upstream; your request came from %s\n" % self.client_address[0]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("203.0.113.1", 8080), Echo).serve_forever()
PY
$sudo ip netns exec "$up" python3 "$work/web.py" &
pids+=($!)

echo "demo: LAN client namespace $client at 192.168.77.50 on the router's br-lan"
$sudo ip netns add "$client"
$sudo ip -n "$client" link set lo up
$sudo ip link add "tdc$$" netns "$client" type veth peer name "lan$$" netns "$router"
$sudo ip -n "$router" link set "lan$$" master br-lan
$sudo ip -n "$router" link set "lan$$" up
$sudo ip -n "$client" addr add 192.168.77.50/24 dev "tdc$$"
$sudo ip -n "$client" link set "tdc$$" up
$sudo ip -n "$client" route add default via 192.168.77.1

link="vmess://$(printf '{"v":"2","ps":"demo","add":"203.0.113.1","port":"10086","id":"%s","aid":"0","net":"tcp","type":"none","tls":""}' "$uuid" | base64 -w0)"
echo "demo: adding the vmess server as a node"
answer=$(call POST /api/nodes "{\"name\":\"上游演示节点\",\"link\":\"$link\"}")
echo "  $answer"
id=$(printf '%s' "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
echo "demo: a device group for the client, through that node, all traffic proxied (policy 2)"
call POST /api/groups "{\"name\":\"演示客户端\",\"outbound_tag\":\"proxy-$id\",\"policy_id\":2,\"enabled\":true,\"members\":[{\"ip\":\"192.168.77.50\"}]}"
echo "demo: applying (POST /api/reload)"
call POST /api/reload
echo "demo: the client fetches http://203.0.113.1:8080/"
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if out=$($sudo ip netns exec "$client" curl -sS -m 5 http://203.0.113.1:8080/ 2>&1); then break; fi
  sleep 1
done
echo "  $out"
case "$out" in
*"came from 203.0.113.1"*) echo "demo: ✓ the request went through the node" ;;
*) echo "demo: the request did not go through the node" >&2; exit 1 ;;
esac
