# shellcheck shell=sh
# Reports this server's Xray configuration for the routers that manage it.
#
#   sh -c "$(cat snapshot_read.sh)" sh
#
# Prints, one per line: KORB_REMOTE_V1; the state (active, inactive or
# invalid); the file's SHA-256; the file in base64 on one line; the TLS mode
# of the certificate script (or nothing); the current certificate's SHA-256
# fingerprint and its first DNS or IP name in base64 (or two empty lines);
# KORB_REMOTE_END. Without a configuration file: KORB_REMOTE_V1 and missing.
# Reads share the lock that applies take exclusively, so a report never
# shows a file halfway through a change. Exit 32: the file is too large;
# any other failure exits with the failing command's status.
set -eu
dir=/usr/local/etc/xray
config=$dir/config.json
tls=$dir/korb-tls

if [ ! -e "$config" ]; then
  printf 'KORB_REMOTE_V1\nmissing\n'
  exit 0
fi

exec 9>"$dir/.korb.lock"
flock -s -w 30 9

size=$(wc -c <"$config")
if [ "$size" -gt 2097152 ]; then
  echo "Deployment configuration is too large" >&2
  exit 32
fi

state=inactive
if systemctl is-active --quiet xray; then
  state=active
fi
xray=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray)
if ! "$xray" run -test -format json -config "$config" >/dev/null 2>&1; then
  state=invalid
fi
hash=$(sha256sum <"$config" | cut -d' ' -f1)

mode=$(cat "$tls/mode" 2>/dev/null || true)
case $mode in
selfsigned | acme | existing) ;;
*) mode= ;;
esac

fingerprint=
name=
if [ -e "$tls/current/cert.pem" ]; then
  fingerprint=$(openssl x509 -in "$tls/current/cert.pem" -noout -fingerprint -sha256 2>/dev/null || true)
  fingerprint=$(printf '%s' "${fingerprint#*=}" | tr -d ':' | tr 'A-F' 'a-f')
  name=$(openssl x509 -in "$tls/current/cert.pem" -noout -ext subjectAltName 2>/dev/null | tail -n +2 |
    tr ',' '\n' | sed -n -e 's/^[[:space:]]*DNS://p' -e 's/^[[:space:]]*IP Address://p' | head -n 1 |
    tr -d '\n' | base64 | tr -d '\n')
fi

printf 'KORB_REMOTE_V1\n%s\n%s\n' "$state" "$hash"
base64 <"$config" | tr -d '\n'
printf '\n%s\n%s\n%s\nKORB_REMOTE_END\n' "$mode" "$fingerprint" "$name"
