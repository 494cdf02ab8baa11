# shellcheck shell=sh
# Installs or updates Xray with the upstream installer, which runs as root:
# so only the one installer whose SHA-256 the router pinned is ever run.
#
#   sh -c "$(cat deploy_install.sh)" sh URL SHA256
#
# The installer is fetched over HTTPS with the server's certificate checks.
# Exit 21 when its digest is not SHA256 (nothing was run); otherwise the
# status of the first step that failed. Prints the installed "xray version"
# last.
set -eu
url=$1
want=$2
script=$(mktemp)
trap 'rm -f -- "$script"' EXIT
curl -fsSL --proto '=https' --connect-timeout 20 --max-time 180 --retry 2 -o "$script" -- "$url"
got=$(sha256sum <"$script" | cut -d' ' -f1)
if [ "$got" != "$want" ]; then
  echo "Installer digest mismatch: expected $want, got $got; nothing was run" >&2
  exit 21
fi
bash "$script" install
xray=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray)
"$xray" version
