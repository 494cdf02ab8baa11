// ensureGeoData with the geodata directory on a real tmpfs, as on a router,
// mounted by the test in a mount namespace of its own: a copy on disk is
// linked into the tmpfs, a copy that itself lies in RAM is copied rather
// than linked, and a download lands on the tmpfs without leftovers.
#include <gtest/gtest.h>

#include "geodata_rig.h"
#include "support/forked.h"

namespace korb {
namespace {

using testing::GeoRig;
using testing::good;

// Runs fn in the namespace with a fresh tmpfs on each of dirs; its text is
// "" when every check held, else what failed.
void onTmpfs(const std::vector<std::string>& dirs, const std::function<std::string()>& fn) {
  auto out = testing::inMountNamespace([&]() -> std::string {
    for (const auto& d : dirs) {
      if (std::string why = testing::mountTmpfs(d); !why.empty()) return "SKIP " + why;
    }
    return fn();
  });
  if (!out) GTEST_SKIP() << "no mount namespace here: " << out.error().message();
  if (out->starts_with("SKIP ")) GTEST_SKIP() << out->substr(5);
  EXPECT_EQ(*out, "");
}

// "" or the first check that failed.
std::string check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

TEST(GeoDataOnTmpfs, LinksCopiesAndDownloads) {
  GeoRig r;
  r.root.write("/usr/share/v2ray/geosite.dat", good("geosite.dat"));  // on disk
  r.mirror.put("/m1/geoip.dat", good("geoip.dat"));
  const std::string ram = r.root.at("/usr/share/xray");
  onTmpfs({r.dir(), ram}, [&] {
    std::string failed;
    failed += check(!isPersistentGeoFile(r.dir()), "the geodata directory is on tmpfs");
    failed += check(isPersistentGeoFile(r.root.at("/usr/share/v2ray/geosite.dat")), "the disk copy is persistent");
    auto st = r.geo->ensureGeoData(testing::aMinute());
    failed += check(st.has_value(), "ensureGeoData: " + (st ? std::string() : st.error().message()));
    failed += check(r.isLink("geosite.dat"), "geosite.dat links to the disk copy");
    failed += check(!r.isLink("geoip.dat") && r.content("geoip.dat") == good("geoip.dat"), "geoip.dat downloaded");
    failed += check(r.entries() == std::vector<std::string>{"geoip.dat", "geosite.dat"}, "nothing else stays");

    // A copy in RAM costs memory either way: it is copied, not linked.
    ::unlink(r.target("geosite.dat").c_str());
    ::unlink(r.root.at("/usr/share/v2ray/geosite.dat").c_str());
    if (!writeFile(ram + "/geosite.dat", good("geosite.dat"), 0644)) return std::string("cannot write into tmpfs");
    failed += check(!isPersistentGeoFile(ram + "/geosite.dat"), "the RAM copy is not persistent");
    st = r.geo->ensureGeoData(testing::aMinute());
    failed += check(st.has_value(), "second ensureGeoData");
    failed += check(!r.isLink("geosite.dat") && r.content("geosite.dat") == good("geosite.dat"),
                    "geosite.dat copied from RAM");
    failed += check(r.log.contains("[GeoData] geosite.dat ✓ 已从 " + ram + "/geosite.dat 复制到 "), "copy logged");
    return failed;
  });
}

}  // namespace
}  // namespace korb
