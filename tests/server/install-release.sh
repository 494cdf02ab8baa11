#!/bin/bash
[ "$1" = install ] || exit 2
touch /usr/local/standin/installer-ran
# As the pinned installer does: a new configuration directory gets a file
# that serves nothing.
if [ ! -d /usr/local/etc/xray ]; then
  install -d /usr/local/etc/xray
  echo "{}" >/usr/local/etc/xray/config.json
fi
echo "info: Xray v26.3.27 is installed."
