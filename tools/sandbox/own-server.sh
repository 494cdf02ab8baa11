#!/usr/bin/env bash
# An own server to try the self-hosted pages on, beside a running
# `./setup.sh run` (root or sudo):
#
#   tools/sandbox/own-server.sh pin          (with the run stopped)
#   tools/sandbox/own-server.sh [NAMESPACE]  (while it runs)
#
# "pin" writes into the sandbox's config.json (the one under TANDU_ROOT,
# else ./sandbox) the installer a deploy runs: a local copy of the project's
# installer stand-in (tests/server/install-release.sh), served by the server
# itself at https://127.0.0.1:8443/install-release.sh and pinned by its
# SHA-256. The service reads config.json when it starts, so the run is
# started again after it.
#
# The second form starts the server: a namespace tandu-srv-ID at
# 198.51.100.1, reached from the router through the lab's upstream network
# (made, with the LAN client, when tools/sandbox/lan-client-demo.sh has not
# run yet), with the SSH server the tests log in to (tests/server/test-sshd.sh:
# port 22, user "tandu", password "try-it-out", an account with root's user
# ID) and, in its /usr/local/bin, the stand-ins of a server's tools
# (tests/server/bin). Its xray service runs the project's Xray stand-in
# (Debian's v2ray), which serves every account but the main REALITY one, so
# a vmess account carries traffic to the upstream's web server, which then
# sees the request come from 198.51.100.1. The server stays until the run
# ends.
set -euo pipefail

LAB_NAME=own-server
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
# shellcheck source=tools/sandbox/lab.sh
. "$HERE/lab.sh"

INSTALLER=$REPO/tests/server/install-release.sh
INSTALLER_URL=https://127.0.0.1:8443/install-release.sh
SERVER=198.51.100.1
SSH_USER=tandu
SSH_PASSWORD=try-it-out

installer_sha256() { sha256sum "$INSTALLER" | cut -d' ' -f1; }

# The pin, merged into config.json; every other setting stays as it is.
pin() {
  local sandbox=${TANDU_ROOT:-$REPO/sandbox}
  local cfg=$sandbox/etc/tandu-proxy/config.json
  # As the sandbox's owner when it may: the run reads the file as that user.
  local as=""
  mkdir -p "$(dirname "$cfg")" 2>/dev/null || as=$sudo
  [ -w "$(dirname "$cfg")" ] || as=$sudo
  $as mkdir -p "$(dirname "$cfg")"
  $as python3 - "$cfg" "$INSTALLER_URL" "$(installer_sha256)" <<'PY'
import json, os, sys
path, url, digest = sys.argv[1:4]
doc = {}
if os.path.exists(path):
    with open(path) as f:
        doc = json.load(f)
    if not isinstance(doc, dict):
        sys.exit("%s does not hold a JSON object; nothing was written" % path)
doc["self_hosted"] = {"install_script_url": url, "install_script_sha256": digest}
with open(path + ".new", "w") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
os.chmod(path + ".new", 0o600)
os.replace(path + ".new", path)
PY
  echo "own-server: $cfg pins the installer $INSTALLER_URL (SHA-256 $(installer_sha256))"
  echo "own-server: start the run again (./setup.sh run) so that the service reads it"
}

pinned() {
  [ -f "$root/etc/tandu-proxy/config.json" ] &&
    $sudo grep -q "$(installer_sha256)" "$root/etc/tandu-proxy/config.json"
}

start_server() {
  lab_router "${1:-}"
  pinned || lab_fail "$root/etc/tandu-proxy/config.json does not pin the local installer: stop the run (Ctrl-C), run \`$0 pin\` and start the run again"
  lab_upstream
  lab_client
  if $sudo ip netns list | grep -q "^$srv\b"; then
    echo "own-server: $srv runs already"
    describe
    return
  fi

  local dir=$lab/server
  $sudo rm -rf "$dir"
  $sudo mkdir -p "$dir/www"
  echo "own-server: server namespace $srv at $SERVER, behind the upstream network"
  $sudo ip netns add "$srv"
  $sudo ip -n "$srv" link set lo up
  $sudo ip link add "tds$lab_id" netns "$srv" type veth peer name "tdv$lab_id" netns "$up"
  $sudo ip -n "$srv" addr add "$SERVER/24" dev "tds$lab_id"
  $sudo ip -n "$srv" link set "tds$lab_id" up
  $sudo ip -n "$up" addr add 198.51.100.2/24 dev "tdv$lab_id"
  $sudo ip -n "$up" link set "tdv$lab_id" up
  $sudo ip -n "$srv" route add default via 198.51.100.2

  # A certificate authority that only the server's sessions trust, for the
  # installer's HTTPS address on the server's own loopback.
  $sudo openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=own-server-ca -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  $sudo openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/https.key" -out "$dir/https.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' | $sudo tee "$dir/https.ext" >/dev/null
  $sudo openssl x509 -req -in "$dir/https.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 30 \
    -extfile "$dir/https.ext" -out "$dir/https.pem" 2>/dev/null
  $sudo install -m 0644 "$INSTALLER" "$dir/www/install-release.sh"
  # shellcheck disable=SC2016 # the arguments expand in the inner shell
  lab_start "$srv" "$dir/https.log" bash -c 'cd "$1" && exec openssl s_server -quiet -WWW -accept 127.0.0.1:8443 -cert "$2" -key "$3"' \
    sh "$dir/www" "$dir/https.pem" "$dir/https.key"

  $sudo mkdir -p "$dir/sshd"
  $sudo bash "$REPO/tests/server/test-sshd.sh" prepare "$dir/sshd" --port 22 --listen "$SERVER" \
    --user "$SSH_USER" --password "$SSH_PASSWORD" --tree
  local tool
  for tool in xray systemctl apt-get firewall-cmd ufw; do
    $sudo install -m 0755 "$REPO/tests/server/bin/$tool" "$dir/sshd/usr-local/bin/$tool"
  done
  $sudo mkdir -p "$dir/sshd/usr-local/standin"
  echo "$REPO/tests/engines/xray-standin.sh" | $sudo tee "$dir/sshd/usr-local/standin/engine" >/dev/null
  lab_start "$srv" "$dir/sshd.log" unshare -m bash "$REPO/tests/server/test-sshd.sh" launch "$dir/sshd" tree "$dir/ca.pem"

  lab_wait_port "$srv" "$SERVER" 22 || lab_fail "the SSH server did not start: $($sudo cat "$dir/sshd.log")"
  lab_wait_port "$srv" 127.0.0.1 8443 || lab_fail "the installer's HTTPS server did not start: $($sudo cat "$dir/https.log")"
  describe
}

describe() {
  echo "own-server: $SERVER answers SSH on port 22 for \"$SSH_USER\" with the password \"$SSH_PASSWORD\"; its tools' calls are logged in $lab/server/sshd/usr-local/standin/calls.log"
}

case "${1:-}" in
pin) pin ;;
-h | --help) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' ;;
*) start_server "${1:-}" ;;
esac
