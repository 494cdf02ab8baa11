// Small geoip.dat and geosite.dat files for tests, in the protobuf layout the
// engines read:
//   GeoIPList   { repeated GeoIP entry = 1 }    GeoIP   { string country_code = 1; repeated CIDR cidr = 2 }
//   CIDR        { bytes ip = 1; uint32 prefix = 2 }
//   GeoSiteList { repeated GeoSite entry = 1 }  GeoSite { string country_code = 1; repeated Domain domain = 2 }
//   Domain      { Type type = 1; string value = 2 }  (Plain=0, Regex=1, Domain=2, Full=3)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korb::testing {

struct GeoIPCategory {
  std::string code;                // "CN", "PRIVATE"; engines match it ignoring case
  std::vector<std::string> cidrs;  // "10.0.0.0/8", "fc00::/7"
};

struct GeoSiteDomain {
  enum Type { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  Type type = Domain;
  std::string value;
};

struct GeoSiteCategory {
  std::string code;
  std::vector<GeoSiteDomain> domains;
};

std::string encodeGeoIPList(const std::vector<GeoIPCategory>& categories);
std::string encodeGeoSiteList(const std::vector<GeoSiteCategory>& categories);

// Writes dir/geoip.dat and dir/geosite.dat (creating dir); throws on failure.
void writeGeoData(const std::string& dir, const std::vector<GeoIPCategory>& geoip,
                  const std::vector<GeoSiteCategory>& geosite);

// A pair of files with the categories an ordinary router policy names:
// geoip "private" and "cn", geosite "cn", "private", "category-ads-all",
// "geolocation-!cn" (addresses outside 127.0.0.0/8, so loopback tests are not
// routed direct by them).
void writeDefaultGeoData(const std::string& dir);

// The enhanced edition of the default pair, as the service insists on it:
// the same categories plus the markers ("FACEBOOK" in geoip.dat,
// "GEOLOCATION-!CN" in geosite.dat) and a padding category that takes each
// file past 6 MiB. A non-empty tag adds a category of that name, so two
// builds can differ in content.
std::string enhancedGeoIP(const std::string& tag = "");
std::string enhancedGeoSite(const std::string& tag = "");
void writeEnhancedGeoData(const std::string& dir);

}  // namespace korb::testing
