#!/usr/bin/env python3
"""Peers for the transparent-proxy test, each telling whom it saw.

  tproxy_peers.py serve ADDR TCP_PORT UDP_PORT DNS_PORT
      TCP and UDP servers that answer with the sender's address, and a DNS
      stub that answers every A query with the sender's address. Stops on
      SIGTERM or after ten minutes.
  tproxy_peers.py ask ADDR TCP_PORT UDP_PORT DNS_PORT
      Asks each server once (two-second limits) and prints
      "tcp=<addr> udp=<addr> dns=<addr>", "-" where no answer came.
"""
import signal
import socket
import struct
import sys
import threading


def tcp_server(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(16)
    while True:
        c, peer = s.accept()
        try:
            c.sendall(peer[0].encode())
        finally:
            c.close()


def udp_server(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        _, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)


def dns_server(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    while True:
        q, peer = s.recvfrom(2048)
        if len(q) < 12:
            continue
        end = 12
        while end < len(q) and q[end] != 0:
            end += q[end] + 1
        question = q[12:end + 5]
        header = q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0)
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(peer[0])
        s.sendto(header + question + answer, peer)


def serve(addr, tcp, udp, dns):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for fn, port in ((tcp_server, tcp), (udp_server, udp), (dns_server, dns)):
        threading.Thread(target=fn, args=(addr, port), daemon=True).start()
    print("ready", file=sys.stderr, flush=True)
    threading.Event().wait(600)


# Long beside a loaded machine's delays: a path that does not carry waits
# this long for nothing, which only a test that expects that pays.
ASK_TIMEOUT = 10


def ask_tcp(addr, port):
    with socket.create_connection((addr, port), timeout=ASK_TIMEOUT) as c:
        return c.recv(64).decode()


def ask_udp(addr, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(ASK_TIMEOUT)
        s.sendto(b"who", (addr, port))
        return s.recvfrom(64)[0].decode()


def ask_dns(addr, port):
    q = b"\x12\x34\x01\x00" + struct.pack(">HHHH", 1, 0, 0, 0)
    q += b"\x07example\x04test\x00" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(ASK_TIMEOUT)
        s.sendto(q, (addr, port))
        r = s.recvfrom(512)[0]
        return socket.inet_ntoa(r[-4:])


def ask(addr, tcp, udp, dns):
    out = []
    for name, fn, port in (("tcp", ask_tcp, tcp), ("udp", ask_udp, udp), ("dns", ask_dns, dns)):
        try:
            out.append("%s=%s" % (name, fn(addr, port)))
        except OSError:
            out.append("%s=-" % name)
    print(" ".join(out))


if __name__ == "__main__":
    mode, addr = sys.argv[1], sys.argv[2]
    ports = [int(p) for p in sys.argv[3:6]]
    (serve if mode == "serve" else ask)(addr, *ports)
