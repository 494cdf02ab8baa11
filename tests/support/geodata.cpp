/*
 * Encodes geoip.dat and geosite.dat by hand, without a protobuf library. varint, bytesField and
 * intField append wire format to a string, and messages are built from the inside out, since a
 * nested one needs its length written ahead of it. The write functions create the directory,
 * encode both lists and throw on failure. The enhanced files are the default categories plus one
 * large padding entry.
 */
#include "support/geodata.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "base/files.h"

namespace korb::testing {

namespace {

// Seven bits a byte, lowest first, with the high bit set on each byte but the last: 300 becomes AC
// 02.
void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Wire type 2, a length and then the bytes, serves strings, byte fields and nested messages alike.
// Field 1 has the key 0A, field 2 has 12.
void bytesField(std::string& out, int field, const std::string& payload) {
  varint(out, static_cast<uint64_t>(field) << 3 | 2);
  varint(out, payload.size());
  out += payload;
}

// Wire type 0, a bare varint: field 2 has the key 10.
void intField(std::string& out, int field, uint64_t v) {
  varint(out, static_cast<uint64_t>(field) << 3);
  varint(out, v);
}

std::string cidrMessage(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("CIDR without prefix: " + cidr);
  std::string addr = cidr.substr(0, slash);
  int prefix = std::stoi(cidr.substr(slash + 1));
  std::string ip;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 4);
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    ip.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    throw std::invalid_argument("bad address: " + cidr);
  }
  std::string m;
  bytesField(m, 1, ip);
  intField(m, 2, static_cast<uint64_t>(prefix));
  return m;
}

}  // namespace

std::string encodeGeoIPList(const std::vector<GeoIPCategory>& categories) {
  std::string list;
  for (const auto& c : categories) {
    std::string entry;
    bytesField(entry, 1, c.code);
    for (const auto& cidr : c.cidrs) bytesField(entry, 2, cidrMessage(cidr));
    // A repeated field is just its entries one after another, with no count in front, so encoded
    // lists can be joined end to end.
    bytesField(list, 1, entry);
  }
  return list;
}

std::string encodeGeoSiteList(const std::vector<GeoSiteCategory>& categories) {
  std::string list;
  for (const auto& c : categories) {
    std::string entry;
    bytesField(entry, 1, c.code);
    for (const auto& d : c.domains) {
      std::string dom;
      // Plain is 0, the protobuf default, so it is left out and a reader takes the missing field
      // as Plain.
      if (d.type != GeoSiteDomain::Plain) intField(dom, 1, static_cast<uint64_t>(d.type));
      bytesField(dom, 2, d.value);
      bytesField(entry, 2, dom);
    }
    bytesField(list, 1, entry);
  }
  return list;
}

void writeGeoData(const std::string& dir, const std::vector<GeoIPCategory>& geoip,
                  const std::vector<GeoSiteCategory>& geosite) {
  if (!makeDirs(dir)) throw std::runtime_error("mkdir failed: " + dir);
  if (!writeFile(dir + "/geoip.dat", encodeGeoIPList(geoip), 0644) ||
      !writeFile(dir + "/geosite.dat", encodeGeoSiteList(geosite), 0644)) {
    throw std::runtime_error("cannot write geodata into " + dir);
  }
}

namespace {

std::vector<GeoIPCategory> defaultGeoIP() {
  return {{"PRIVATE", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}},
          {"CN", {"1.0.1.0/24", "1.0.2.0/23"}}};
}

std::vector<GeoSiteCategory> defaultGeoSite() {
  return {{"CN", {{GeoSiteDomain::Domain, "cn"}, {GeoSiteDomain::Full, "www.example.cn"}}},
          {"PRIVATE", {{GeoSiteDomain::Full, "localhost.localdomain"}}},
          {"CATEGORY-ADS-ALL", {{GeoSiteDomain::Domain, "ads.example"}}},
          {"GEOLOCATION-!CN", {{GeoSiteDomain::Domain, "example.com"}}}};
}

// One list entry "ZZ-PADDING" holding one item (a CIDR or a domain, field 2
// of the entry) whose bytes field innerField is 6 MiB long: cheap for the
// engines to parse, yet past the size threshold.
std::string paddingEntry(int innerField) {
  std::string entry;
  bytesField(entry, 1, "ZZ-PADDING");
  std::string inner;
  // 6u << 20 is 6291456 bytes, so this one field alone brings the file past 6 MiB.
  bytesField(inner, innerField, std::string(6u << 20, 'p'));
  bytesField(entry, 2, inner);
  std::string list;
  bytesField(list, 1, entry);
  return list;
}

}  // namespace

void writeDefaultGeoData(const std::string& dir) { writeGeoData(dir, defaultGeoIP(), defaultGeoSite()); }

std::string enhancedGeoIP(const std::string& tag) {
  // Static, so the large text is built once and then copied into each result. Appending it to the
  // encoded list adds one more entry.
  static const std::string padding = paddingEntry(1);  // CIDR.ip
  auto cats = defaultGeoIP();
  cats.push_back({"FACEBOOK", {"31.13.24.0/21"}});
  if (!tag.empty()) cats.push_back({tag, {"198.51.100.0/24"}});
  return encodeGeoIPList(cats) + padding;
}

std::string enhancedGeoSite(const std::string& tag) {
  // The filler sits in the domain's value here, and the type is left out, so it reads as Plain.
  static const std::string padding = paddingEntry(2);  // Domain.value
  auto cats = defaultGeoSite();
  if (!tag.empty()) cats.push_back({tag, {{GeoSiteDomain::Domain, "tag.example"}}});
  return encodeGeoSiteList(cats) + padding;
}

void writeEnhancedGeoData(const std::string& dir) {
  if (!makeDirs(dir)) throw std::runtime_error("mkdir failed: " + dir);
  if (!writeFile(dir + "/geoip.dat", enhancedGeoIP(), 0644) ||
      !writeFile(dir + "/geosite.dat", enhancedGeoSite(), 0644)) {
    throw std::runtime_error("cannot write geodata into " + dir);
  }
}

}  // namespace korb::testing
