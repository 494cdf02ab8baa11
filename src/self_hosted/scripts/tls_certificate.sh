# Publishes the TLS certificate pair that Xray reads from
# /usr/local/etc/xray/korb-tls/current/{cert,key}.pem.
#
#   bash -c "$(cat tls_certificate.sh)" -- MODE NAME EMAIL CERT_PATH KEY_PATH EXPECTED_SHA256
#
# MODE is selfsigned, acme, existing or upload (the pair arrives on standard
# input: a line of base64 certificate chain, then a line of base64 key).
# Every value arrives as an argument or on standard input; none is ever part
# of this text. Failures print an English message to standard error and
# exit with status 31. The last line of output names the published
# certificate: KORB_TLS_SHA256=<64 hex digits>.
set -euo pipefail
export LC_ALL=C
umask 077

mode=$1
name=$2
email=$3
cert_path=$4
key_path=$5
expected=$6

TLS_ROOT=/usr/local/etc/xray/korb-tls
ACME_DIR=/usr/local/etc/korb-acme
UNIT_DIR=/etc/systemd/system
TIMER=korb-acme-renew.timer

fail() {
  printf '%s\n' "$1" >&2
  exit 31
}

case $mode in
selfsigned | acme | existing | upload) ;;
*) fail "Unknown TLS certificate mode" ;;
esac

# The name goes into an openssl extension value and a certbot domain list:
# only the characters of a host name or an IP address may reach them.
case $name in
'' | *[!A-Za-z0-9.:-]*) fail "Invalid TLS name" ;;
esac

mkdir -p "$TLS_ROOT"
chmod 755 "$TLS_ROOT"
work=$(mktemp -d "$TLS_ROOT/.work-XXXXXX")
trap 'rm -rf -- "$work"' EXIT

fingerprint() {
  local out
  out=$(openssl x509 -in "$1" -noout -fingerprint -sha256)
  out=${out#*=}
  out=${out//:/}
  printf '%s\n' "$out" | tr 'A-F' 'a-f'
}

is_ip() {
  case $1 in
  *:*) return 0 ;;
  esac
  [[ $1 =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]
}

# The certificate is valid now, covers the name and belongs to the key.
check_pair() {
  local cert=$1 key=$2 out
  openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 || fail "TLS certificate expired or invalid"
  if is_ip "$name"; then
    out=$(openssl x509 -in "$cert" -noout -checkip "$name" 2>/dev/null || true)
    [[ $out == *"does match certificate"* ]] || fail "Certificate does not cover the server IP"
  else
    out=$(openssl x509 -in "$cert" -noout -checkhost "$name" 2>/dev/null || true)
    [[ $out == *"does match certificate"* ]] || fail "Certificate does not cover the TLS hostname"
  fi
  openssl x509 -in "$cert" -noout -pubkey 2>/dev/null | openssl pkey -pubin -outform DER -out "$work/cert.pub" 2>/dev/null ||
    fail "TLS certificate and key do not match"
  openssl pkey -in "$key" -passin pass: -pubout -outform DER -out "$work/key.pub" 2>/dev/null ||
    fail "TLS certificate and key do not match"
  cmp -s "$work/cert.pub" "$work/key.pub" || fail "TLS certificate and key do not match"
  rm -f "$work/cert.pub" "$work/key.pub"
}

selfsigned() {
  local digest src
  digest=$(printf '%s' "$name" | sha256sum | cut -d' ' -f1)
  src=$TLS_ROOT/selfsigned-$digest
  if [ ! -f "$src/cert.pem" ] || [ ! -f "$src/key.pem" ]; then
    # A certificate that links already pin is never replaced by a new one.
    [ -z "$expected" ] ||
      fail "Saved self-signed certificate is missing; restore it from the server backup to keep existing links valid"
    [ ! -e "$src" ] || fail "Incomplete self-signed certificate directory; restore or remove it before retrying"
    local san="DNS:$name"
    if is_ip "$name"; then san="IP:$name"; fi
    mkdir "$work/selfsigned"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -days 3650 -nodes \
      -subj /CN=Korb -addext "subjectAltName=$san" \
      -keyout "$work/selfsigned/key.pem" -out "$work/selfsigned/cert.pem" >/dev/null 2>&1 ||
      fail "Could not create the self-signed certificate"
    mv -T "$work/selfsigned" "$src"
  fi
  cert=$src/cert.pem
  key=$src/key.pem
  check_pair "$cert" "$key"
  if [ -n "$expected" ] && [ "$(fingerprint "$cert")" != "$expected" ]; then
    fail "Self-signed certificate fingerprint changed; restore the original certificate"
  fi
}

install_certbot() {
  command -v certbot >/dev/null 2>&1 && return 0
  export DEBIAN_FRONTEND=noninteractive
  if command -v apt-get >/dev/null 2>&1; then
    apt-get update -y && apt-get install -y certbot
  elif command -v dnf >/dev/null 2>&1; then
    dnf install -y certbot
  elif command -v yum >/dev/null 2>&1; then
    yum install -y certbot
  else
    fail "Install certbot on this server before using ACME"
  fi
}

open_port_80() {
  if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
    firewall-cmd --permanent --add-port=80/tcp && firewall-cmd --reload
  elif command -v ufw >/dev/null 2>&1; then
    ufw allow 80/tcp
  fi
}

acme() {
  install_certbot
  mkdir -p "$ACME_DIR"
  chmod 700 "$ACME_DIR"
  open_port_80
  certbot certonly --non-interactive --agree-tos --email="$email" \
    --server=https://acme-v02.api.letsencrypt.org/directory \
    --config-dir="$ACME_DIR/config" --work-dir="$ACME_DIR/work" --logs-dir="$ACME_DIR/logs" \
    --standalone --preferred-challenges=http --cert-name=korb --domains="$name" --keep-until-expiring ||
    fail "ACME failed: point the domain DNS to this server and allow inbound TCP 80; port 80 must be free for issuance and renewal"
  cert=$ACME_DIR/config/live/korb/fullchain.pem
  key=$ACME_DIR/config/live/korb/privkey.pem
  check_pair "$cert" "$key"
}

upload() {
  local cert_b64='' key_b64=''
  IFS= read -r cert_b64 || true
  [ -n "$cert_b64" ] || fail "Missing uploaded TLS certificate"
  IFS= read -r key_b64 || true
  [ -n "$key_b64" ] || fail "Missing uploaded TLS private key"
  printf '%s' "$cert_b64" | base64 -d >"$work/upload-cert.pem" 2>/dev/null || fail "Invalid certificate upload"
  printf '%s' "$key_b64" | base64 -d >"$work/upload-key.pem" 2>/dev/null || fail "Invalid private key upload"
  cert_b64=''
  key_b64=''
  cert=$work/upload-cert.pem
  key=$work/upload-key.pem
  check_pair "$cert" "$key"
}

xray_group() {
  local user group
  user=$(systemctl show xray -p User --value 2>/dev/null || true)
  [ -n "$user" ] || user=root
  group=$(systemctl show xray -p Group --value 2>/dev/null || true)
  [ -n "$group" ] || group=$(id -gn "$user")
  printf '%s\n' "$group"
}

write_renewal() {
  local certbot_bin
  certbot_bin=$(command -v certbot)
  cat >"$ACME_DIR/deploy.sh" <<'HOOK'
#!/bin/bash
# Moves a renewed ACME certificate into use; rolls back when Xray does not
# come up with it.
set -euo pipefail
umask 077
TLS_ROOT=/usr/local/etc/xray/korb-tls
LIVE=/usr/local/etc/korb-acme/config/live/korb
[ "$(cat "$TLS_ROOT/mode" 2>/dev/null || true)" = acme ] || exit 0
openssl x509 -in "$LIVE/fullchain.pem" -noout -checkend 0 >/dev/null
if cmp -s "$LIVE/fullchain.pem" "$TLS_ROOT/current/cert.pem" && cmp -s "$LIVE/privkey.pem" "$TLS_ROOT/current/key.pem"; then
  exit 0
fi
user=$(systemctl show xray -p User --value 2>/dev/null || true)
[ -n "$user" ] || user=root
group=$(systemctl show xray -p Group --value 2>/dev/null || true)
[ -n "$group" ] || group=$(id -gn "$user")
gen=$(mktemp -d "$TLS_ROOT/certificate-XXXXXX")
chmod 750 "$gen"
chown "root:$group" "$gen"
install -m 640 -o root -g "$group" "$LIVE/fullchain.pem" "$gen/cert.pem"
install -m 640 -o root -g "$group" "$LIVE/privkey.pem" "$gen/key.pem"
cert_pub=$(mktemp)
key_pub=$(mktemp)
trap 'rm -f "$cert_pub" "$key_pub"' EXIT
openssl x509 -in "$gen/cert.pem" -noout -pubkey | openssl pkey -pubin -outform DER -out "$cert_pub"
openssl pkey -in "$gen/key.pem" -passin pass: -pubout -outform DER -out "$key_pub"
cmp -s "$cert_pub" "$key_pub"
rm -f "$cert_pub" "$key_pub"
previous=$(readlink "$TLS_ROOT/current" || true)
switch_to() {
  ln -sfn "$1" "$TLS_ROOT/.current-next"
  mv -T "$TLS_ROOT/.current-next" "$TLS_ROOT/current"
}
switch_to "$gen"
xray_bin=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray)
if "$xray_bin" run -test -format json -config /usr/local/etc/xray/config.json >/dev/null 2>&1 &&
  systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then exit 0; fi
fi
if [ -n "$previous" ]; then switch_to "$previous"; fi
systemctl restart xray || true
echo "Certificate renewal deployment failed; previous certificate restored" >&2
exit 32
HOOK
  chmod 700 "$ACME_DIR/deploy.sh"
  cat >"$UNIT_DIR/korb-acme-renew.service" <<UNIT
[Unit]
Description=Korb TLS certificate renewal
After=network-online.target
Wants=network-online.target

[Service]
Type=oneshot
ExecStart=$certbot_bin renew --non-interactive --config-dir $ACME_DIR/config --work-dir $ACME_DIR/work --logs-dir $ACME_DIR/logs
ExecStart=$ACME_DIR/deploy.sh
UNIT
  cat >"$UNIT_DIR/$TIMER" <<'UNIT'
[Unit]
Description=Check Korb TLS certificate renewal twice daily

[Timer]
OnCalendar=*-*-* 00,12:00:00
RandomizedDelaySec=3600
Persistent=true

[Install]
WantedBy=timers.target
UNIT
  chmod 644 "$UNIT_DIR/korb-acme-renew.service" "$UNIT_DIR/$TIMER"
  systemctl daemon-reload
  systemctl enable --now "$TIMER"
}

publish() {
  local group gen
  group=$(xray_group)
  gen=$(mktemp -d "$TLS_ROOT/certificate-XXXXXX")
  chmod 750 "$gen"
  chown "root:$group" "$gen"
  install -m 640 -o root -g "$group" "$cert" "$gen/cert.pem"
  install -m 640 -o root -g "$group" "$key" "$gen/key.pem"
  # Certificate and key change together: one rename replaces the link.
  ln -s "$gen" "$work/current"
  mv -T "$work/current" "$TLS_ROOT/current"
  printf '%s\n' "$published_mode" >"$TLS_ROOT/mode"
}

cert=
key=
published_mode=$mode
case $mode in
selfsigned) selfsigned ;;
acme) acme ;;
existing)
  cert=$cert_path
  key=$key_path
  check_pair "$cert" "$key"
  ;;
upload)
  upload
  published_mode=existing
  ;;
esac

publish

if [ "$mode" = acme ]; then
  write_renewal
elif [ -f "$UNIT_DIR/$TIMER" ]; then
  systemctl disable --now "$TIMER"
fi

printf 'KORB_TLS_SHA256=%s\n' "$(fingerprint "$TLS_ROOT/current/cert.pem")"
