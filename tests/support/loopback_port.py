"""A loopback TCP port for a listener a stand-in engine opens.

The kernel hands out ports from the ephemeral range to bind(0) and to
outgoing connections alike; on a machine busy with tests a port bind(0)
picked a moment ago may be another test's connection by the time the engine
binds it. Ports below that range are never taken by connections, so the
port is picked there, as the C++ test support does, and claimed as it claims
its own: no test process picks it again while this one lives.
"""
import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


_claims = []


def _claim(port):
    """Claims the port by the name the C++ test support asks first (see
    freePortRun there), for as long as this process lives."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind("\0tandu-test-port-%d" % port)
    except OSError:
        s.close()
        return False
    _claims.append(s)
    return True


def free_port():
    low = _ephemeral_low()
    span = (21000, low - 1) if low > 23000 else (20000, 64000)
    pick = random.Random()  # seeded from the system, so copies started together differ
    for _ in range(200):
        port = pick.randint(*span)
        if _bindable(port) and _claim(port):
            return port
    raise RuntimeError("no free loopback port")
