# shellcheck shell=sh
# Restarts Xray on this server's configuration, only while the file is the
# one its caller uploaded: for an apply that was cut off after its move, when
# nobody heard whether Xray came up with the new file.
#
#   sh -c "$(cat snapshot_restart.sh)" sh UPLOADED_SHA256
#
# Exit 0 and "active": Xray runs the file. Exit 33: the file is another one
# now (nothing was touched). Exit 30: Xray is not active after the restart;
# the file stays, as there is no older one to put back. Any other failure
# exits with the failing command's status.
set -eu
expected=$1
dir=/usr/local/etc/xray
config=$dir/config.json

exec 9>"$dir/.korb.lock"
flock -x -w 30 9

actual=missing
if [ -e "$config" ]; then
  actual=$(sha256sum <"$config" | cut -d' ' -f1)
fi
if [ "$actual" != "$expected" ]; then
  echo "Server configuration changed; test the connection and retry"
  exit 33
fi

# As after an apply's move: the restart runs to its end.
trap '' HUP INT PIPE TERM
set +e
if systemctl enable xray >/dev/null 2>&1 && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then
    echo "active" || true
    exit 0
  fi
fi
echo "Xray is not active with the new configuration" || true
exit 30
