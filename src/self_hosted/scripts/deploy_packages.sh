# shellcheck shell=sh
# Installs what the later deploy steps need on the server, with whichever
# package manager it has.
#
#   sh -c "$(cat deploy_packages.sh)" sh
#
# Exit 20 with "unsupported-package-manager" when it has none of apt-get,
# dnf, yum, apk; otherwise the package manager's own status.
export DEBIAN_FRONTEND=noninteractive
if command -v apt-get >/dev/null 2>&1; then
  apt-get update -y && apt-get install -y bash curl ca-certificates unzip openssl
elif command -v dnf >/dev/null 2>&1; then
  dnf install -y bash curl ca-certificates unzip openssl
elif command -v yum >/dev/null 2>&1; then
  yum install -y bash curl ca-certificates unzip openssl
elif command -v apk >/dev/null 2>&1; then
  apk add --no-cache bash curl ca-certificates unzip openssl
else
  echo unsupported-package-manager
  exit 20
fi
