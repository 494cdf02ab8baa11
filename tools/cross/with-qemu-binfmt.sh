#!/usr/bin/env bash
# Runs a command in which 32-bit big-endian MIPS programs start through
# qemu-mips, however they are started: a test that runs a copy of its own
# binary, a death test, the engine launcher with its cleared environment.
#
#   tools/cross/with-qemu-binfmt.sh WORK_DIR COMMAND [ARG...]
#
# The handler lives in a private binfmt_misc instance of an unprivileged user
# and mount namespace (Linux 6.7 or newer), so the machine's own binfmt
# settings are neither needed nor touched; it ends with the command. Host
# programs (/bin/sh, sleep) keep running natively. WORK_DIR receives the
# interpreter wrapper. Exits with status 90 when the kernel cannot give the
# namespace its own binfmt_misc.
set -euo pipefail

TRIPLE=mips-linux-gnu
LIBC_ROOT=/usr/$TRIPLE
NO_BINFMT=90

if [ "${1:-}" != --inside ]; then
  [ $# -ge 2 ] || {
    echo "usage: $0 WORK_DIR COMMAND [ARG...]" >&2
    exit 2
  }
  exec unshare --user --map-root-user --mount -- "$0" --inside "$@"
fi
shift
work_dir=$1
shift

qemu=$(command -v qemu-mips) || {
  echo "with-qemu-binfmt: qemu-mips is missing (./setup.sh installs qemu-user)" >&2
  exit 1
}
if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; then
  echo "with-qemu-binfmt: this kernel ($(uname -r)) gives no private binfmt_misc to a user namespace" >&2
  exit $NO_BINFMT
fi

# The engine launcher starts children with an empty environment, so the
# library prefix goes on qemu's command line rather than in QEMU_LD_PREFIX.
mkdir -p "$work_dir"
wrapper=$(cd "$work_dir" && pwd)/qemu-$TRIPLE
case $wrapper in *:*)
  echo "with-qemu-binfmt: the wrapper path must not contain ':': $wrapper" >&2
  exit 1
  ;;
esac
printf '#!/bin/sh\nexec %s -L %s "$@"\n' "$qemu" "$LIBC_ROOT" >"$wrapper"
chmod 0755 "$wrapper"

# ELF, 32-bit, big-endian, any OS ABI, executable or PIE, EM_MIPS.
magic='\x7fELF\x01\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x08'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff'
printf ':%s:M::%s:%s:%s:' "$TRIPLE" "$magic" "$mask" "$wrapper" >/proc/sys/fs/binfmt_misc/register

exec "$@"
