#!/usr/bin/env python3
"""Writes small geoip.dat and geosite.dat files for the sandbox run.

They hold the categories the built-in policies name, in the protobuf layout
the engines read, plus what the service looks for in the enhanced edition
(FACEBOOK in geoip.dat, GEOLOCATION-!CN in geosite.dat, more than 6 MiB), so
it neither downloads nor refuses them:
  GeoIPList   { repeated GeoIP entry = 1 }    GeoIP   { string country_code = 1; repeated CIDR cidr = 2 }
  CIDR        { bytes ip = 1; uint32 prefix = 2 }
  GeoSiteList { repeated GeoSite entry = 1 }  GeoSite { string country_code = 1; repeated Domain domain = 2 }
  Domain      { Type type = 1; string value = 2 }  (Plain=0, Regex=1, Domain=2, Full=3)
Usage: make-geodata.py DIR
"""
import ipaddress
import os
import sys

DOMAIN, FULL = 2, 3

GEOIP = [
    ("PRIVATE", ["10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
                 "fc00::/7", "fe80::/10", "::1/128"]),
    ("CN", ["1.0.1.0/24", "1.0.2.0/23"]),
    ("FACEBOOK", ["31.13.24.0/21"]),
]

GEOSITE = [
    ("CN", [(DOMAIN, "cn")]),
    ("PRIVATE", [(FULL, "localhost.localdomain"), (DOMAIN, "lan")]),
    ("CATEGORY-ADS-ALL", [(DOMAIN, "ads.example")]),
    ("GEOLOCATION-!CN", [(DOMAIN, "example.com")]),
    ("GFW", [(DOMAIN, "example.org")]),
]

PADDING = 6 << 20


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field_bytes(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def field_int(field, v):
    return varint(field << 3) + varint(v)


def cidr(text):
    net = ipaddress.ip_network(text)
    return field_bytes(1, net.network_address.packed) + field_int(2, net.prefixlen)


def geoip():
    out = b""
    for code, cidrs in GEOIP:
        entry = field_bytes(1, code.encode()) + b"".join(field_bytes(2, cidr(c)) for c in cidrs)
        out += field_bytes(1, entry)
    # One padding entry takes the file past the size the service expects of
    # the enhanced edition; engines read it cheaply.
    pad = field_bytes(1, b"ZZ-PADDING") + field_bytes(2, field_bytes(1, b"p" * PADDING))
    return out + field_bytes(1, pad)


def geosite():
    out = b""
    for code, domains in GEOSITE:
        entry = field_bytes(1, code.encode())
        for kind, value in domains:
            entry += field_bytes(2, field_int(1, kind) + field_bytes(2, value.encode()))
        out += field_bytes(1, entry)
    pad = field_bytes(1, b"ZZ-PADDING") + field_bytes(2, field_bytes(2, b"p" * PADDING))
    return out + field_bytes(1, pad)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-geodata.py DIR")
    target = sys.argv[1]
    os.makedirs(target, exist_ok=True)
    write(os.path.join(target, "geoip.dat"), geoip())
    write(os.path.join(target, "geosite.dat"), geosite())


if __name__ == "__main__":
    main()
