#include "api/mobile_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/strings.h"
#include "core/store/store.h"

namespace korb {

namespace {

// The first save error's text marks the record to restore.
constexpr const char* kNotSaved = "mobile access restore";

}  // namespace

std::string hashPassword(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return hexText(digest, len);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing first gives equal lengths, so even the length stays hidden.
  std::string ha = hashPassword(a), hb = hashPassword(b);
  return ha.size() == hb.size() && !ha.empty() && CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

Result<MobileAccess> changeMobileAccess(Store& store, const std::function<Status(MobileAccess&)>& change) {
  MobileAccess before, after;
  Status saved = store.ChangeAndSave([&](StoreData& d) -> Status {
    before = d.mobileAccess;
    MobileAccess next = d.mobileAccess;
    if (auto st = change(next); !st) return st;
    after = next;
    d.mobileAccess = std::move(next);
    return {};
  });
  if (saved) return after;
  if (!(store.GetMobileAccess() == after)) return fail(saved.error());  // refused by change, or replaced since
  // The write failed with the change in memory: take it back. The store
  // offers no undo, so this is a second mutation that refuses to save.
  (void)store.ChangeAndSave([&](StoreData& d) -> Status {
    if (d.mobileAccess == after) d.mobileAccess = before;
    return fail(kNotSaved);
  });
  return fail(Error("保存失败").setCause(saved.error()));
}

}  // namespace korb
