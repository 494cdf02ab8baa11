# shellcheck shell=bash
# What the sandbox's demo scripts share: the sandbox router they work beside
# (a running `./setup.sh run`), its service's root and API, and the lab
# around it, which stays until that run ends (its exit removes it):
#
#   tandu-up-ID   the upstream network, 203.0.113.0/24, the router's default
#                 route: a vmess server and a web server on 203.0.113.1;
#                 the web server answers with the address a request came
#                 from
#   tandu-lan-ID  a LAN client, 192.168.77.50 on the router's br-lan
#   tandu-srv-ID  an own server, 198.51.100.1, reached through the upstream
#                 (tools/sandbox/own-server.sh)
#
# ID is the number of the router's namespace tandu-run-ID. The lab's files
# and logs go into the sandbox's lab/ directory.

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
LAB_UUID=6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d

lab_fail() {
  echo "$LAB_NAME: $*" >&2
  exit 1
}

# lab_router [NAMESPACE]: the router, its service's root and API address.
lab_router() {
  router=${1:-}
  if [ -z "$router" ]; then
    local running
    running=$($sudo ip netns list | awk '$1 ~ /^tandu-run-[0-9]+$/ { print $1 }')
    [ -n "$running" ] || lab_fail "no sandbox router is running (start ./setup.sh run first)"
    [ "$(wc -l <<<"$running")" -eq 1 ] ||
      lab_fail "several sandbox routers run ($(tr '\n' ' ' <<<"$running")): name the one whose run printed it"
    router=$running
  fi
  [[ $router =~ ^tandu-run-[0-9]+$ ]] || lab_fail "$router is not a sandbox router's namespace (tandu-run-…)"
  $sudo ip netns list | grep -q "^$router\b" || lab_fail "no namespace $router (is its run still going?)"
  local id=${router#tandu-run-}
  # shellcheck disable=SC2034 # own-server.sh uses srv
  up="tandu-up-$id" client="tandu-lan-$id" srv="tandu-srv-$id" lab_id=$id

  # The service's own root, from its environment: where the lab's files go.
  root=""
  local pid
  for pid in $($sudo ip netns pids "$router"); do
    root=$($sudo cat "/proc/$pid/environ" 2>/dev/null | tr '\0' '\n' | sed -n 's/^TANDU_ROOT=//p' | head -n1)
    [ -n "$root" ] && break
  done
  [ -n "$root" ] || lab_fail "the service in $router is not running"
  lab="$root/lab"
  $sudo mkdir -p "$lab"

  # The API as the router itself reaches it, on its loopback and the port
  # config.json names: inside the run's own namespace, so no other run can
  # answer in its place.
  local port=""
  if [ -f "$root/etc/tandu-proxy/config.json" ]; then
    port=$($sudo sed -n 's/.*"api_port"[[:space:]]*:[[:space:]]*\([1-9][0-9]*\).*/\1/p' "$root/etc/tandu-proxy/config.json" | head -n1)
  fi
  api="http://127.0.0.1:${port:-9080}"
}

# call METHOD PATH [BODY]: a request as the LuCI pages send it; the answer's
# body, and a failure for an answer that is not 2xx.
call() {
  $sudo ip netns exec "$router" curl -sS -m 120 --fail-with-body -X "$1" -H 'X-LuCI-Request: 1' -H "Origin: $api" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "$api$2"
}

# json EXPRESSION: evaluates a Python expression over the JSON document on
# standard input, bound to d.
json() { python3 -c "import json, sys; d = json.load(sys.stdin); print($1)"; }

# lab_start NAME LOG COMMAND…: a lab process in the background, in a session
# of its own, so that it outlives the script; the run's exit ends it.
lab_start() {
  local ns=$1 log=$2
  shift 2
  # The log is opened with the lab's rights, which may be root's.
  # shellcheck disable=SC2016 # expands in the inner shell
  $sudo ip netns exec "$ns" setsid bash -c 'exec "$@" >"$0" 2>&1 </dev/null' "$log" "$@" &
}

# The upstream network, unless it is there already, and its two servers,
# started again when they are gone (a rerun of a demo mends a lab whose
# server died).
lab_upstream() {
  if ! $sudo ip netns list | grep -q "^$up\b"; then lab_upstream_net; fi
  if ! lab_port_open "$up" 203.0.113.1 10086; then
    echo "$LAB_NAME: starting the vmess server on 203.0.113.1:10086"
    lab_start "$up" "$lab/vmess-server.log" v2ray -config "$lab/vmess-server.json"
  fi
  if ! lab_port_open "$up" 203.0.113.1 8080; then
    echo "$LAB_NAME: starting the web server on 203.0.113.1:8080"
    lab_start "$up" "$lab/web.log" python3 "$lab/web.py"
  fi
  lab_wait_port "$up" 203.0.113.1 8080 || lab_fail "the upstream web server did not start: $($sudo cat "$lab/web.log")"
  lab_wait_port "$up" 203.0.113.1 10086 || lab_fail "the vmess server did not start: $($sudo cat "$lab/vmess-server.log")"
}

lab_upstream_net() {
  echo "$LAB_NAME: upstream network 203.0.113.0/24 ($up) with a vmess server and a web server on 203.0.113.1"
  $sudo ip netns add "$up"
  $sudo ip -n "$up" link set lo up
  $sudo ip link add "tdu$lab_id" netns "$up" type veth peer name "wan$lab_id" netns "$router"
  $sudo ip -n "$up" addr add 203.0.113.1/24 dev "tdu$lab_id"
  $sudo ip -n "$up" link set "tdu$lab_id" up
  $sudo ip -n "$router" addr add 203.0.113.2/24 dev "wan$lab_id"
  $sudo ip -n "$router" link set "wan$lab_id" up
  $sudo ip -n "$router" route replace default via 203.0.113.1
  # It routes between the router and an own server, as the Internet would.
  $sudo ip netns exec "$up" sysctl -qw net.ipv4.ip_forward=1

  $sudo tee "$lab/vmess-server.json" >/dev/null <<JSON
{"inbounds": [{"listen": "203.0.113.1", "port": 10086, "protocol": "vmess",
               "settings": {"clients": [{"id": "$LAB_UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  $sudo tee "$lab/web.py" >/dev/null <<'PY'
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
}

# The LAN client, unless it is there already.
lab_client() {
  if $sudo ip netns list | grep -q "^$client\b"; then return; fi
  echo "$LAB_NAME: LAN client namespace $client at 192.168.77.50 on the router's br-lan"
  $sudo ip netns add "$client"
  $sudo ip -n "$client" link set lo up
  $sudo ip link add "tdc$lab_id" netns "$client" type veth peer name "lan$lab_id" netns "$router"
  $sudo ip -n "$router" link set "lan$lab_id" master br-lan
  $sudo ip -n "$router" link set "lan$lab_id" up
  $sudo ip -n "$client" addr add 192.168.77.50/24 dev "tdc$lab_id"
  $sudo ip -n "$client" link set "tdc$lab_id" up
  $sudo ip -n "$client" route add default via 192.168.77.1
}

# lab_port_open NAMESPACE ADDRESS PORT: whether something listens there now.
lab_port_open() {
  $sudo ip netns exec "$1" timeout 2 bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null
}

# lab_wait_port NAMESPACE ADDRESS PORT: whether something listens there
# within 10 s.
lab_wait_port() {
  local _
  for _ in $(seq 50); do
    if lab_port_open "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# lab_fetch URL: the page as the LAN client gets it (a few tries while the
# engine comes up, each said on standard error as it fails).
lab_fetch() {
  local out i tries=10
  for i in $(seq "$tries"); do
    if out=$($sudo ip netns exec "$client" curl -sS -m 5 "$1" 2>&1); then break; fi
    echo "$LAB_NAME: no page yet (try $i of $tries): $out" >&2
    [ "$i" -eq "$tries" ] || sleep 1
  done
  printf '%s\n' "$out"
}
