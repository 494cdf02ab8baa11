#include "integration/server_standins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"

namespace korb::testing {

const char* const kXrayStandIn = R"sh(#!/bin/bash
S=/usr/local/standin
{
  printf 'xray'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$S/calls.log"
case "$1" in
version)
  echo "Xray 26.3.27 (stand-in)"
  exit 0
  ;;
x25519)
  echo "PrivateKey: 8AmR3vrDozfAEO5KhlMoL2ceh0qnlsEp04AINUDpgEs"
  echo "Password: 0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s"
  echo "Hash32: stand-in"
  exit 0
  ;;
run)
  [ "$2" = -test ] || exit 2
  config=${*: -1}
  if [ -e "$S/fail-test" ]; then
    echo "stand-in: configuration refused" >&2
    exit 23
  fi
  python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if isinstance(d, dict) and isinstance(d.get("inbounds", []), list) else 1)' "$config" 2>/dev/null || {
    echo "Failed to start: invalid configuration $config"
    exit 23
  }
  echo "Configuration OK."
  ;;
*) exit 2 ;;
esac
)sh";

const char* const kSystemctlStandIn = R"sh(#!/bin/bash
S=/usr/local/standin
{
  printf 'systemctl'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$S/calls.log"
config=/usr/local/etc/xray/config.json
case "$1" in
is-active)
  [ -e "$S/xray-active" ] && exit 0
  [ "$2" = --quiet ] || echo inactive
  exit 3
  ;;
restart)
  rm -f "$S/xray-active"
  [ -e "$S/fail-restart" ] && exit 1
  /usr/local/bin/xray run -test -format json -config "$config" >/dev/null || exit 1
  grep -q '"refuseStart": true' "$config" && exit 1
  cp "$config" "$S/running.json"
  touch "$S/xray-active"
  ;;
enable)
  # The session that runs this ends as a dropped connection would end it:
  # its sshd goes, the command itself runs on.
  if [ -e "$S/cut-session" ]; then
    rm -f "$S/cut-session"
    p=$PPID
    while [ "$p" -gt 1 ]; do
      case $(cat "/proc/$p/comm") in sshd*)
        kill -9 "$p"
        break
        ;;
      esac
      p=$(cut -d' ' -f4 "/proc/$p/stat")
    done
  fi
  ;;
show) ;;
*) ;;
esac
exit 0
)sh";

const char* const kFirewallCmdStandIn = R"sh(#!/bin/bash
S=/usr/local/standin
{
  printf 'firewall-cmd'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$S/calls.log"
case "$1" in
--state)
  [ -e "$S/firewalld-running" ] || {
    echo "not running"
    exit 252
  }
  echo running
  ;;
--permanent)
  if [ -e "$S/firewall-fail" ]; then
    echo "Error: INVALID_PORT: ${2#--add-port=}"
    exit 1
  fi
  echo success
  ;;
*) echo success ;;
esac
)sh";

const char* const kUfwStandIn = R"sh(#!/bin/bash
{
  printf 'ufw'
  printf ' [%s]' "$@"
  printf '\n'
} >>/usr/local/standin/calls.log
echo "Rule added"
)sh";

const char* const kCertbotStandIn = R"sh(#!/bin/bash
{
  printf 'certbot'
  printf ' [%s]' "$@"
  printf '\n'
} >>/usr/local/standin/calls.log
[ "$1" = certonly ] || exit 0
for a in "$@"; do
  case $a in
  --config-dir=*) dir=${a#*=} ;;
  --domains=*) name=${a#*=} ;;
  esac
done
mkdir -p "$dir/live/korb"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 90 -subj /CN=acme \
  -addext "subjectAltName=DNS:$name" -keyout "$dir/live/korb/privkey.pem" -out "$dir/live/korb/fullchain.pem" 2>/dev/null
)sh";

const char* const kAptGetStandIn = R"sh(#!/bin/bash
S=/usr/local/standin
{
  printf 'apt-get'
  printf ' [%s]' "$@"
  printf '\n'
} >>"$S/calls.log"
[ -e "$S/slow-packages" ] && sleep "$(cat "$S/slow-packages")"
exit 0
)sh";

const char* const kInstallerFixture = R"sh(#!/bin/bash
[ "$1" = install ] || exit 2
touch /usr/local/standin/installer-ran
# As the pinned installer does: a new configuration directory gets a file
# that serves nothing.
if [ ! -d /usr/local/etc/xray ]; then
  install -d /usr/local/etc/xray
  echo "{}" >/usr/local/etc/xray/config.json
fi
echo "info: Xray v26.3.27 is installed."
)sh";

const char* const kNonRootIdStandIn = R"sh(#!/bin/bash
if [ "${1:-}" = -u ]; then
  echo 1000
  exit 0
fi
exec /usr/bin/id "$@"
)sh";

void installServerStandIns(const TestSshd& sshd, bool firewalls, bool certbot) {
  ::mkdir(sshd.serverPath("/usr/local/standin").c_str(), 0755);
  sshd.installTool("xray", kXrayStandIn);
  sshd.installTool("systemctl", kSystemctlStandIn);
  if (firewalls) {
    sshd.installTool("firewall-cmd", kFirewallCmdStandIn);
    sshd.installTool("ufw", kUfwStandIn);
  }
  if (certbot) sshd.installTool("certbot", kCertbotStandIn);
}

std::string standInCalls(const TestSshd& sshd) {
  return readFile(sshd.serverPath("/usr/local/standin/calls.log")).value_or("");
}

void setStandInFlag(const TestSshd& sshd, const std::string& name, bool on) {
  const std::string path = sshd.serverPath("/usr/local/standin/" + name);
  if (on) {
    std::ofstream(path).flush();
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace korb::testing
