#!/bin/bash
# A real OpenSSH server for trying self-hosted servers without one: the SSH
# tests start it on loopback, tools/sandbox/own-server.sh in a server
# namespace. Everything it needs lives in one directory; the machine's
# accounts, logs and run directory stay untouched, because the server runs
# in a mount namespace of its own where that directory's passwd, shadow and
# PAM file are bound over the machine's (a throwaway account with a known
# password exists only there) and tmpfs lies over /run and /var/log.
#
#   test-sshd.sh prepare DIR --port N --user NAME --password TEXT
#                [--listen ADDRESS]... [--pam 'AUTH LINE'] [--no-password-auth]
#                [--kbd-interactive] [--tree]
#       writes the host key, the account files and sshd_config into DIR.
#       --listen defaults to 127.0.0.1. --tree makes DIR/usr-local and
#       DIR/units, which the sessions see as /usr/local and
#       /etc/systemd/system (stand-ins of the server's tools go into
#       usr-local/bin, ahead of /usr/bin on a session's path).
#   unshare -m test-sshd.sh launch DIR [tree] [CA-BUNDLE]
#       binds the files over the machine's inside that mount namespace and
#       becomes sshd. With a CA bundle, the sessions' curl trusts it in
#       place of the machine's authorities.
set -euo pipefail

prepare() {
  local dir=$1 port="" user="" password="" pam="auth required pam_unix.so"
  local use_pam=no password_auth=yes kbd=no tree=""
  local listen=()
  shift
  while [ $# -gt 0 ]; do
    case $1 in
    --port) port=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --password) password=$2; shift 2 ;;
    --listen) listen+=("$2"); shift 2 ;;
    --pam) use_pam=yes; pam=$2; shift 2 ;;
    --no-password-auth) password_auth=no; shift ;;
    --kbd-interactive) kbd=yes; shift ;;
    --tree) tree=1; shift ;;
    *) echo "test-sshd: unknown option $1" >&2; exit 2 ;;
    esac
  done
  if [ -z "$port" ] || [ -z "$user" ] || [ -z "$password" ]; then
    echo "test-sshd: prepare needs --port, --user and --password" >&2
    exit 2
  fi
  [ ${#listen[@]} -gt 0 ] || listen=(127.0.0.1)

  umask 022
  chmod 0755 "$dir"
  mkdir -p "$dir/home"
  rm -f "$dir/host_key" "$dir/host_key.pub"
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$dir/host_key"
  local hash
  hash=$(openssl passwd -6 -salt tandutst "$password")
  # uid 0: a server's account for this system is root.
  { cat /etc/passwd; echo "$user:x:0:0:test:$dir/home:/bin/sh"; } >"$dir/passwd"
  chmod 0644 "$dir/passwd"
  (umask 077 && { cat /etc/shadow; echo "$user:$hash:19000:0:99999:7:::"; } >"$dir/shadow")
  printf '%s\naccount required pam_permit.so\nsession required pam_permit.so\npassword required pam_deny.so\n' \
    "$pam" >"$dir/pam-sshd"
  (umask 077 && : >"$dir/authorized_keys")
  if [ -n "$tree" ]; then mkdir -p "$dir/usr-local/bin" "$dir/units"; fi
  {
    echo "Port $port"
    printf 'ListenAddress %s\n' "${listen[@]}"
    echo "HostKey $dir/host_key"
    echo "PidFile $dir/sshd.pid"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "StrictModes no"
    echo "PermitRootLogin yes"
    echo "UsePAM $use_pam"
    echo "PasswordAuthentication $password_auth"
    echo "KbdInteractiveAuthentication $kbd"
    echo "PubkeyAuthentication yes"
    echo "PrintMotd no"
    echo "PrintLastLog no"
    echo "UseDNS no"
    echo "MaxStartups 50"
    echo "LogLevel ERROR"
  } >"$dir/sshd_config"
}

launch() {
  local dir=$1 tree=${2:-} ca=${3:-}
  mount --make-rprivate /
  mount --bind "$dir/passwd" /etc/passwd
  mount --bind "$dir/shadow" /etc/shadow
  mount --bind "$dir/pam-sshd" /etc/pam.d/sshd
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -m 0755 /run/sshd
  mount -t tmpfs -o mode=0755 tmpfs /var/log
  if [ "$tree" = tree ]; then
    mount --bind "$dir/usr-local" /usr/local
    if [ -d /etc/systemd/system ]; then mount --bind "$dir/units" /etc/systemd/system; fi
    mkdir -p /run/systemd/system
  fi
  if [ -n "$ca" ] && [ -e /etc/ssl/certs/ca-certificates.crt ]; then
    mount --bind "$ca" /etc/ssl/certs/ca-certificates.crt
  fi
  exec /usr/sbin/sshd -D -e -f "$dir/sshd_config"
}

case "${1:-}" in
prepare) shift; prepare "$@" ;;
launch) shift; launch "$@" ;;
*) echo "usage: $0 prepare DIR … | launch DIR [tree] [CA-BUNDLE]" >&2; exit 2 ;;
esac
