// The router's identity as network sharing shows it to servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "network_sharing/network_sharing_service.h"
#include "network_sharing/sharing_identity.h"
#include "support/test_support.h"

namespace korb {
namespace {

// Values from Python's uuid.uuid5(uuid.NAMESPACE_URL, name); the integration
// tests ask Python itself for more.
TEST(SharingIdentity, NameBasedUUIDs) {
  // The expected IDs pin the text that gets hashed, prefix included, so a changed prefix or hash
  // would give existing routers a new ID. An empty name part still yields a valid ID, and the
  // Chinese name is hashed as its UTF-8 bytes.
  struct Case {
    const char* name;
    const char* uuid;
  } cases[] = {
      {"korb-router-device:aa:bb:cc:dd:ee:ff", "34c1c475-7005-5d98-98ff-582fc559a655"},
      {"korb-router-device:0123456789abcdef0123456789abcdef", "d135fc3d-5286-5791-a8f3-2e2f02bcc34b"},
      {"korb-share-probe:3f1c2a4e-0000-4000-8000-000000000001", "ea974115-1b98-58ec-969d-ff6bb004a5c0"},
      {"korb-router-device:", "be775c17-d7c6-5098-b2b2-3f52ba8e3e3e"},
      {"korb-router-device:路由器", "87e9fccf-bb45-53d8-bccb-64e5b93f1876"},
  };
  for (const auto& c : cases) EXPECT_EQ(sharingUUIDv5(c.name), c.uuid) << c.name;
}

// The MAC wins over the machine ID file, and the file is used only when there is no usable MAC. An
// empty MAC and the all-zero one both count as missing, and with no file either the source is the
// empty string.
TEST(SharingIdentity, SourceOfTheID) {
  testing::TempDir dir;
  const std::string machineId = dir.file("machine-id");
  EXPECT_EQ(sharingIdentitySource("AA:BB:CC:DD:EE:FF", machineId), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(sharingIdentitySource("00:00:00:00:00:00", machineId), "");  // no machine ID either
  // The blank and newline around the machine ID must be trimmed before hashing, or the ID would
  // depend on how the file was written.
  ASSERT_TRUE(writeFile(machineId, " 0123456789abcdef0123456789abcdef\n", 0444));
  EXPECT_EQ(sharingIdentitySource("00:00:00:00:00:00", machineId), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sharingIdentitySource("", machineId), "0123456789abcdef0123456789abcdef");

  // The same source gives the same ID, whatever the directory holds.
  EXPECT_EQ(sharingDeviceID("aa:bb:cc:dd:ee:ff", dir.path()).id, "34c1c475-7005-5d98-98ff-582fc559a655");
  // An ID derived from hardware is recomputed at need, so no fallback file may appear for it.
  EXPECT_FALSE(fileExists(dir.file("network-sharing-device")));
}

TEST(SharingIdentity, FallbackIDIsMadeOnceAndKept) {
  testing::TempDir dir;
  // Neither directory level exists yet, so sharingDeviceID has to create both before it can store
  // the ID.
  const std::string data = dir.file("etc/tandu-proxy");
  const std::string file = data + "/network-sharing-device";
  SharingDeviceID first = sharingDeviceID("", data);
  EXPECT_FALSE(first.saveFailed);
  EXPECT_TRUE(validSharingDeviceID(first.id));
  EXPECT_EQ(first.id.size(), 36u);
  // The first two groups and their hyphens take 8+1+4+1 characters, so index 14 is the version
  // digit.
  EXPECT_EQ(first.id[14], '4');  // a random version-4 UUID
  EXPECT_EQ(*readFile(file), first.id);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(sharingDeviceID("", data).id, first.id);

  // A stored ID need not be a UUID: whatever passes validSharingDeviceID after trimming is kept.
  ASSERT_TRUE(writeFile(file, "  router-7\n", 0600));
  EXPECT_EQ(sharingDeviceID("", data).id, "router-7");
  ASSERT_TRUE(writeFile(file, "router 7", 0600));  // not a device ID: replaced
  SharingDeviceID replaced = sharingDeviceID("", data);
  EXPECT_NE(replaced.id, "router 7");
  EXPECT_EQ(*readFile(file), replaced.id);
}

TEST(SharingIdentity, AnUnwritableFallbackIsReported) {
  testing::TempDir dir;
  // A file where the directory should be stops even root.
  ASSERT_TRUE(writeFile(dir.file("blocked"), "", 0600));
  // The parent of "etc" is a regular file, so creating the directory fails whatever the
  // permissions are.
  SharingDeviceID id = sharingDeviceID("", dir.file("blocked/etc"));
  EXPECT_TRUE(id.saveFailed);
  EXPECT_TRUE(validSharingDeviceID(id.id));  // used for this run
}

TEST(SharingIdentity, DeviceIDPattern) {
  EXPECT_TRUE(validSharingDeviceID("a"));
  // 64 characters is the longest accepted ID and 65 the first refused.
  EXPECT_TRUE(validSharingDeviceID(std::string(64, 'A')));
  EXPECT_FALSE(validSharingDeviceID(std::string(65, 'A')));
  EXPECT_FALSE(validSharingDeviceID(""));
  EXPECT_FALSE(validSharingDeviceID("a_b"));
  EXPECT_FALSE(validSharingDeviceID("a.b"));
}

}  // namespace
}  // namespace korb
