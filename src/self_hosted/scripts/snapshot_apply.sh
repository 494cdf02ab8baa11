# shellcheck shell=sh
# Replaces this server's Xray configuration with the one on standard input,
# only while the file is still the one its caller read.
#
#   sh -c "$(cat snapshot_apply.sh)" sh EXPECTED_SHA256 METADATA_ONLY
#
# EXPECTED_SHA256 is the SHA-256 of the file the new one was derived from,
# or "missing" for no file. METADATA_ONLY 1 replaces the file without
# restarting Xray (for changes of the management record alone). The new
# file is tested by Xray first, then moved over the old one in one step;
# Xray is restarted and, when it does not come up, the old file is put back.
# Exit 33: the file changed since it was read (nothing was touched); exit
# 30: Xray did not start with the new file (the old one is back, and Xray
# runs it, or there was none); exit 34: the old file is back but Xray did
# not start with it either; exit 31:
# Xray did not start and the old file could not be put back (the new one
# stays); exit 32: the new file is larger than reads accept (nothing was
# touched); a failure before the move leaves the live file untouched and
# exits with the failing command's status, below 128. From the move on the
# script ignores HUP, INT, PIPE and TERM and runs to its end even when the
# session that started it is gone, so Xray ends up running the new file or
# the old one; its temporary files (the backup holds the server's private
# key) go on every exit.
set -eu
umask 077
expected=$1
metadata_only=$2
dir=/usr/local/etc/xray
config=$dir/config.json

mkdir -p "$dir"
exec 9>"$dir/.korb.lock"
flock -x -w 30 9
# What an apply killed outright left behind: under the exclusive lock no
# other apply is using it.
rm -f -- "$dir"/.korb-?????? "$dir"/.korb-backup-??????

if [ -n "$expected" ]; then
  actual=missing
  if [ -e "$config" ]; then
    actual=$(sha256sum <"$config" | cut -d' ' -f1)
  fi
  if [ "$actual" != "$expected" ]; then
    echo "Server configuration changed; test the connection and retry"
    exit 33
  fi
fi

new=
backup=
trap 'rm -f -- "$new" "$backup"' EXIT
# dash runs no EXIT trap when a signal ends it: each signal ends the script
# through exit instead. A lost session brings HUP or PIPE.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM
new=$(mktemp "$dir/.korb-XXXXXX")
backup=$(mktemp "$dir/.korb-backup-XXXXXX")
cat >"$new"
# A file larger than the reads accept would lock every router out.
if [ "$(wc -c <"$new")" -gt 2097152 ]; then
  echo "Deployment configuration is too large" >&2
  exit 32
fi

xray=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray)
"$xray" run -test -format json -config "$new"

existed=0
if [ -e "$config" ]; then
  existed=1
  cp -p "$config" "$backup"
  # The first file this system ever replaced is kept, once, for the owner.
  if [ ! -e "$config.tandu-backup" ]; then
    cp -p "$config" "$config.tandu-backup"
  fi
fi

user=$(systemctl show xray -p User --value 2>/dev/null || true)
[ -n "$user" ] || user=root
group=$(systemctl show xray -p Group --value 2>/dev/null || true)
[ -n "$group" ] || group=$(id -gn "$user")
chown "$user:$group" "$new"
chmod 600 "$new"
# From the move on, the restart and a roll-back must not stop half way: a
# signal that ended the script here would leave the new file live with Xray
# still running the old one, and an exit status that reads as "kept". The
# signals are ignored before the move, as one that came during it would be
# taken only once it is done.
trap '' HUP INT PIPE TERM
mv -f "$new" "$config"
set +e

if [ "$metadata_only" = 1 ]; then
  echo "metadata-updated" || true
  exit 0
fi

if systemctl enable xray >/dev/null 2>&1 && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then
    echo "active" || true
    exit 0
  fi
fi

if [ "$existed" = 1 ]; then
  if ! mv -f "$backup" "$config"; then
    echo "Xray failed to start; the previous configuration could not be put back" || true
    exit 31
  fi
  # The old file is only half of what the owner is told: Xray must run it.
  if ! systemctl restart xray || ! sleep 2 || ! systemctl is-active --quiet xray; then
    echo "Xray failed to start; previous configuration restored, but Xray is not running" || true
    exit 34
  fi
elif ! rm -f "$config"; then
  echo "Xray failed to start; the new configuration could not be removed" || true
  exit 31
fi
echo "Xray failed to start; previous configuration restored" || true
exit 30
