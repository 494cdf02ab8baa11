// The LAN ranges a tunnel may reach, the korb-share version rule and the
// names derived from a share.
#include <gtest/gtest.h>

#include "network_sharing/network_sharing_service.h"
#include "network_sharing/sharing_networks.h"

namespace korb {
namespace {

TEST(SharingNetworks, PrivateRangesOnly) {
  auto list = parseSharingNetworks("192.168.1.5/24, 192.168.1.0/24;10.1.0.0/16\tfd00:1::/64\n172.16.5.0/24");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"192.168.1.0/24", "10.1.0.0/16", "fd00:1::/64", "172.16.5.0/24"}));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"10.0.0.0/7", "仅允许明确的私有局域网网段"},
      {"0.0.0.0/0", "仅允许明确的私有局域网网段"},
      {"100.64.0.0/10", "仅允许明确的私有局域网网段"},
      {"8.8.8.0/24", "仅允许明确的私有局域网网段"},
      {"::ffff:10.0.0.0/104", "仅允许明确的私有局域网网段"},
      {"192.168.1.1", "局域网网段必须是私有 CIDR，例如 192.168.8.0/24"},
      {"192.168.1.0/33", "局域网网段必须是私有 CIDR，例如 192.168.8.0/24"},
      {"192.168.1.0/024", "局域网网段必须是私有 CIDR，例如 192.168.8.0/24"},
      {"10.0.0.0/8\r\n192.168.1.0/24", "局域网网段必须是私有 CIDR，例如 192.168.8.0/24"},
      {"", "请填写 1–32 个私有局域网网段"},
      {" ,; ", "请填写 1–32 个私有局域网网段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseSharingNetworks(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  std::string many, manyWithRepeats;
  for (int i = 0; i < 33; ++i) many += "10.0." + std::to_string(i) + ".0/24 ";
  for (int i = 0; i < 31; ++i) manyWithRepeats += "10.0." + std::to_string(i) + ".0/24 ";
  manyWithRepeats += "10.0.0.0/24 10.0.1.7/24";
  EXPECT_EQ(parseSharingNetworks(many).error().message(), "请填写 1–32 个私有局域网网段");
  EXPECT_EQ(parseSharingNetworks(manyWithRepeats)->size(), 31u);
}

// 26.3.27 is the lowest accepted version. The name must be Xray and all three numbers present, but
// the version line need not come first in the output.
TEST(SharingNetworks, KorbShareVersions) {
  EXPECT_FALSE(supportsSharingVersion("Xray 26.3.26 (Xray, Penetrates Everything.)"));
  EXPECT_TRUE(supportsSharingVersion("Xray 26.3.27 (Xray, Penetrates Everything.)"));
  EXPECT_TRUE(supportsSharingVersion("Xray 27.0.0"));
  EXPECT_TRUE(supportsSharingVersion("something\nXray 26.4.0 Custom"));
  EXPECT_FALSE(supportsSharingVersion("V2Ray 26.4.0"));
  EXPECT_FALSE(supportsSharingVersion("Xray 26.4"));
  EXPECT_FALSE(supportsSharingVersion(""));
}

TEST(SharingNetworks, NamesOfAShare) {
  SelfHostedNetworkShare share{.deviceId = "dev-1", .uuid = "3f1c2a4e-0000-4000-8000-000000000001"};
  EXPECT_EQ(sharingOutboundTag(share), "korb-share-out-dev-1");
  EXPECT_EQ(sharingProbeEmail(share), "korb-share-probeuser-dev-1");
  EXPECT_EQ(sharingProbeTag(share), "korb-share-probe-dev-1");
  // The probe has its own UUID, the name-based one of "korb-share-probe:" followed by the share's
  // UUID, so both ends can compute it without exchanging it.
  EXPECT_EQ(sharingProbeUUID(share), "ea974115-1b98-58ec-969d-ff6bb004a5c0");
  const std::string health = sharingHealthDomain(share);
  EXPECT_EQ(health.rfind("dev-1.", 0), 0u);
  // The .invalid top-level domain is reserved, so public DNS never resolves this name.
  EXPECT_TRUE(health.ends_with(".invalid"));
}

}  // namespace
}  // namespace korb
