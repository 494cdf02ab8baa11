// The client key of the free-subscription exchange comes only from a file
// its owner alone may read; every other case says why without showing the
// key.
#include "subscriptions/free_subscription_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app/config.h"
#include "support/test_support.h"

namespace korb {
namespace {

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(FreeSubscriptionKey, ReadFromAnOwnerOnlyFileUnderTheRoot) {
  testing::TempRoot root;
  Config cfg;
  EXPECT_EQ(FreeSubscriptionKeySource::fromConfig(cfg, *root.env()).keyId, "mais-78928620-gksdclx");
  auto unset = loadFreeSubscriptionCredentials(FreeSubscriptionKeySource::fromConfig(cfg, *root.env()));
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "config.json 未设置 free_subscription.key_file");

  cfg.freeSubscription = {.keyId = "site-key-2", .keyFile = "/etc/tandu-proxy/free.key"};
  const auto source = FreeSubscriptionKeySource::fromConfig(cfg, *root.env());
  EXPECT_EQ(source.keyId, "site-key-2");
  EXPECT_EQ(source.keyFile, root.at("/etc/tandu-proxy/free.key"));
  const std::string path = source.keyFile;

  struct Case {
    std::string content;
    mode_t mode;
    std::string error;  // "" when the key is taken
  } cases[] = {
      {kKey + "\n", 0600, ""},
      {kKey, 0400, ""},
      {kKey, 0640, path + " 的权限为 0640，组或其他用户可读，应为 0600"},
      {kKey, 0604, path + " 的权限为 0604，组或其他用户可读，应为 0600"},
      {"AAAA", 0600, path + " 的内容不是 32 字节的密钥（43 个 URL 安全的 base64 字符）"},
      {kKey + "=", 0600, path + " 的内容不是 32 字节的密钥（43 个 URL 安全的 base64 字符）"},
      {std::string(2000, 'A'), 0600, path + " 过大"},
  };
  for (const auto& c : cases) {
    root.write("/etc/tandu-proxy/free.key", c.content, 0600);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto creds = loadFreeSubscriptionCredentials(source);
    if (c.error.empty()) {
      ASSERT_TRUE(creds) << creds.error().message();
      EXPECT_EQ(creds->clientKey, kKey);
      EXPECT_EQ(creds->keyId, "site-key-2");
    } else {
      ASSERT_FALSE(creds) << c.content;
      EXPECT_EQ(creds.error().message(), c.error);
      EXPECT_EQ(creds.error().message().find(kKey), std::string::npos);
    }
  }
  // A file another user owns is that user's to read, whatever its mode.
  // Only root can hand a file to another user, and not in a user namespace
  // that maps no other user (the emulated MIPS runs).
  root.write("/etc/tandu-proxy/free.key", kKey, 0600);
  if (::chown(path.c_str(), 65534, 65534) == 0) {
    auto foreign = loadFreeSubscriptionCredentials(source);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), path + " 不属于本服务的用户");
  }
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto missing = loadFreeSubscriptionCredentials(source);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto dir = loadFreeSubscriptionCredentials(source);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), path + " 不是普通文件");
}

}  // namespace
}  // namespace korb
