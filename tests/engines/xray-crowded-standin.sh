#!/bin/bash
# The xray stand-in (xray-standin.sh) with a child that holds many
# descriptors, as an engine does whose proxy LAN devices keep idle
# connections to: the service's descendants then hold that many.
# Environment for tests:
#   XRAY_CROWD_DESCRIPTORS  how many (copies of /dev/null), or as many as its
#                           hard limit allows; none when unset
#   XRAY_CROWD_READY        a file that gets how many it holds, once it does
# The child ends when the engine does.
set -u

here=$(dirname "$(readlink -f "$0")")

if [ "${1:-}" = run ] && [ -n "${XRAY_CROWD_DESCRIPTORS:-}" ]; then
  python3 -c '
import os, resource, sys, time
n = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
n = min(n, hard - 16)  # a few left to write with
# Those it holds already, less the one the listing itself opens.
already = len(os.listdir("/proc/self/fd")) - 1
held = []
try:
    while already + len(held) < n:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    # As many as the limit lets it hold, less a few to write with.
    for fd in held[-16:]:
        os.close(fd)
    del held[-16:]
with open(sys.argv[2], "w") as f:
    f.write("%d\n" % (already + len(held)))
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)
' "$XRAY_CROWD_DESCRIPTORS" "${XRAY_CROWD_READY:-/dev/null}" </dev/null >/dev/null 2>&1 &
fi
exec "$here/xray-standin.sh" "$@"
