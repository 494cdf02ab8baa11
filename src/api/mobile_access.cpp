/*
 * Hashes and compares secrets through OpenSSL, and edits the stored mobile access record within a
 * store update.
 */
#include "api/mobile_access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/strings.h"
#include "core/store/store.h"

namespace korb {

std::string hashPassword(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return hexText(digest, len);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Hashing first gives equal lengths, so even the length stays hidden.
  std::string ha = hashPassword(a), hb = hashPassword(b);
  // A failed digest gives an empty text; without the emptiness test, two failures would count as a
  // match.
  return ha.size() == hb.size() && !ha.empty() && CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

Result<MobileAccess> changeMobileAccess(Store& store, const std::function<Status(MobileAccess&)>& change) {
  MobileAccess after;
  Status saved = store.update([&](StoreEdit& e) -> Status {
    // The change works on a copy, so a refusal midway leaves the stored record untouched.
    MobileAccess next = e.data().mobileAccess;
    if (auto st = change(next); !st) return st;
    after = next;
    e.SetMobileAccess(next);
    return {};
  });
  // after may already be filled when saving fails, so the status decides what is returned.
  if (!saved) return fail(saved.error());
  return after;
}

}  // namespace korb
