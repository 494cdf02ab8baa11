/*
 * Builds each name from the share's device ID or UUID alone, so the same share gives the same
 * names on each call and none of them has to be stored.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>

#include "network_sharing/network_sharing_service.h"
#include "network_sharing/sharing_identity.h"

namespace korb {

namespace {

constexpr std::string_view kHealthSuffix = ".health.korb-share.invalid";

// Version parts beyond this are as new as any real release.
int64_t versionPart(const std::string& digits) {
  constexpr int64_t kCap = 1'000'000'000;
  int64_t n = 0;
  // Clamping after each digit keeps n * 10 + 9 below about 10^10, so a digit run of any length
  // cannot overflow.
  for (char c : digits) n = std::min(kCap, n * 10 + (c - '0'));
  return n;
}

}  // namespace

std::string sharingOutboundTag(const SelfHostedNetworkShare& share) { return "korb-share-out-" + share.deviceId; }
std::string sharingProbeEmail(const SelfHostedNetworkShare& share) { return "korb-share-probeuser-" + share.deviceId; }
std::string sharingProbeTag(const SelfHostedNetworkShare& share) { return "korb-share-probe-" + share.deviceId; }
std::string sharingProbeUUID(const SelfHostedNetworkShare& share) {
  return sharingUUIDv5("korb-share-probe:" + share.uuid);
}
std::string sharingHealthDomain(const SelfHostedNetworkShare& share) {
  return share.deviceId + std::string(kHealthSuffix);
}

bool supportsSharingVersion(std::string_view versionText) {
  static const RE2 pattern(R"(Xray (\d+)\.(\d+)\.(\d+))");
  std::string x, y, z;
  if (!RE2::PartialMatch(versionText, pattern, &x, &y, &z)) return false;
  // 26.3.27 gives 260000 + 300 + 27 = 260327, the lowest sum accepted; 26.3.26 gives 260326 and is
  // refused.
  return versionPart(x) * 10000 + versionPart(y) * 100 + versionPart(z) > 260326;
}

}  // namespace korb
