// The one dial of self-hosted operations: a route that takes the server is
// used, one that declines leaves the direct dial; and the host-key pin,
// which a record gets once and keeps.
#include <gtest/gtest.h>

#include "base/files.h"
#include "core/store/store.h"
#include "self_hosted/self_hosted_dial.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

class FixedRoute : public SelfHostedSSHRoute {
 public:
  explicit FixedRoute(bool takes) : takes_(takes) {}
  std::optional<SelfHostedSSHDial> dial(const SelfHostedServer& s, const StopSignal*) override {
    seen.push_back(s.id);
    if (!takes_) return std::nullopt;
    SelfHostedSSHDial d;
    d.fingerprint = "SHA256:routed";
    d.error = Error("through the route");
    return d;
  }
  std::vector<int32_t> seen;

 private:
  bool takes_;
};

TEST(SelfHostedDial, ARouteThatTakesTheServerIsUsedElseTheDirectDial) {
  SelfHostedServer s;
  s.id = 4;
  s.host = "127.0.0.1";
  s.sshPort = 1;  // nothing listens there
  s.sshUser = "root";
  s.sshPassword = "x";
  FixedRoute takes(true);
  SelfHostedSSHDial d = dialSelfHosted(s, &takes);
  EXPECT_EQ(takes.seen, std::vector<int32_t>{4});
  EXPECT_EQ(d.fingerprint, "SHA256:routed");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(), "through the route");

  FixedRoute declines(false);
  d = dialSelfHosted(s, &declines);
  EXPECT_EQ(declines.seen, std::vector<int32_t>{4});
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << d.error->message();
  EXPECT_EQ(d.fingerprint, "");
  d = dialSelfHosted(s, nullptr);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << d.error->message();
}

TEST(SelfHostedDial, TheFirstFingerprintIsPinnedAndKept) {
  testing::TempDir dir;
  const std::string path = dir.file("data.json");
  auto store = NewStore(path);
  SelfHostedServer s;
  s.name = "a";
  const int32_t id = testing::edit(*store, &StoreEdit::AddSelfHostedServer, s);
  ASSERT_TRUE(store->Save());
  const Time stamped = store->GetSelfHostedServer(id)->updatedAt;

  EXPECT_TRUE(rememberSelfHostedFingerprint(*store, id, ""));
  EXPECT_EQ(store->GetSelfHostedServer(id)->hostKeyFingerprint, "");
  EXPECT_TRUE(rememberSelfHostedFingerprint(*store, id, "SHA256:first"));
  EXPECT_TRUE(rememberSelfHostedFingerprint(*store, id, "SHA256:second"));
  EXPECT_EQ(store->GetSelfHostedServer(id)->hostKeyFingerprint, "SHA256:first");
  EXPECT_TRUE(rememberSelfHostedFingerprint(*store, 999, "SHA256:nobody"));

  // The pin is on disk.
  Store reread(path, systemClock());
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.GetSelfHostedServer(id)->hostKeyFingerprint, "SHA256:first");
  EXPECT_NE(reread.GetSelfHostedServer(id)->updatedAt, stamped);

  // A failing disk is the caller's to hear about; the pin holds in memory.
  bool diskFull = false;
  auto broken =
      NewStore(dir.file("b.json"), systemClock(), [&](const std::string& p, const std::string& text) -> Status {
        return diskFull ? fail("disk full") : writeStoreFile(p, text);
      });
  const int32_t other = testing::edit(*broken, &StoreEdit::AddSelfHostedServer, s);
  diskFull = true;
  auto st = rememberSelfHostedFingerprint(*broken, other, "SHA256:k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(broken->GetSelfHostedServer(other)->hostKeyFingerprint, "SHA256:k");
}

}  // namespace
}  // namespace korb
