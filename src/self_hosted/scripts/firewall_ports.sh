# shellcheck shell=sh
# Opens ports in the server's host firewall: firewalld when it runs, else
# ufw when it is installed, else nothing (and that is no failure).
#
#   sh -c "$(cat firewall_ports.sh)" sh ENTRY...
#
# Each ENTRY is a port number and its transport, PORT/tcp or PORT/udp,
# opened in the order given. The first command that fails ends the script
# with its status; the ports opened before it stay open.
set -eu

for entry in "$@"; do
  case $entry in
  */tcp | */udp) port=${entry%/*} ;;
  *) port= ;;
  esac
  case $port in
  '' | *[!0-9]*)
    echo "Invalid port entry" >&2
    exit 2
    ;;
  esac
done

for entry in "$@"; do
  if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
    # Each port is made permanent, then loaded into the running firewall.
    firewall-cmd --permanent --add-port="$entry"
    firewall-cmd --reload
  elif command -v ufw >/dev/null 2>&1; then
    # Adds the rule only: whether ufw is enabled stays the owner's choice.
    ufw allow "$entry"
  fi
done
