// The exchange's cryptography against values computed on the center's side
// (Python's hmac and the cryptography package's AESGCM), so the signing,
// the key derivations and the opening agree byte for byte with a separate
// implementation, whatever the byte order of the machine.
#include "subscriptions/free_exchange_crypto.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "subscriptions/free_subscription_secure_client.h"

namespace korb {
namespace {

// Follows one exchange from the client key to an opened payload and compares each step with a
// fixed value. The client key signs the session request and, with the session token, gives the
// session key; that key gives the response key, which opens the sealed payload only together with
// the canonical string of the request it answers. A second test covers the unpadded URL-safe
// base64 that carries the key, signature, IV and sealed bytes as text.
std::string hex(const FreeExchangeKey& k) { return hexText(k.data(), k.size()); }

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters and no padding.
const std::string kClientKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

TEST(FreeExchangeCrypto, SignsDerivesAndOpensAsTheCenterDoes) {
  auto key = base64RawURLDecode(kClientKeyText);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>((*key)[31]), 31);

  const std::string session =
      canonicalString(kFreeExchangeVersionLabel, {.method = "POST",
                                                  .path = "/api/client/free-subscriptions/secure/session",
                                                  .unixTime = 1700000000,
                                                  .nonce = "00112233445566778899aabbccddeeff",
                                                  .sessionToken = "",
                                                  .body = "{}"});
  EXPECT_EQ(session,
            "korb-free-1\nPOST\n/api/client/free-subscriptions/secure/session\n1700000000\n"
            "00112233445566778899aabbccddeeff\n\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(base64RawURLEncode(keyBytes(hmacSha256(*key, session))), "_PQuSH_7N68EI519Zv69MshrwIEmNp0RlESSEyYe-DE");

  // Each derived key is the HMAC key for the next step. Nothing of a single request goes into the
  // response key, so what ties a sealed payload to its request is the canonical string passed when
  // opening it.
  const FreeExchangeKey sessionKey = hmacSha256(*key, std::string(kFreeExchangeSessionLabel) + "tok-123");
  EXPECT_EQ(hex(sessionKey), "1d1756332cf47e610dc6b78814a1890c2f43ad55ca8eb5cb7713e181f8f85040");
  const FreeExchangeKey responseKey = hmacSha256(keyBytes(sessionKey), kFreeExchangeResponseLabel);
  EXPECT_EQ(hex(responseKey), "8ff28bfa62b402fa9af43aa1112f2ec3c509c154ab2a359b56729cb0d93605fb");

  // The payload GET: no body, so line 7 is the digest of nothing.
  const std::string payload =
      canonicalString(kFreeExchangeVersionLabel, {.method = "GET",
                                                  .path = "/api/client/free-subscriptions/secure/verified",
                                                  .unixTime = 1700000001,
                                                  .nonce = "ffeeddccbbaa99887766554433221100",
                                                  .sessionToken = "tok-123",
                                                  .body = ""});
  EXPECT_TRUE(payload.ends_with("\ntok-123\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // 16 characters decode to 12 bytes, the usual IV length for GCM.
  const std::string iv = *base64RawURLDecode("AAECAwQFBgcICQoL");
  // 34 bytes: 18 of encrypted text, as long as the link expected below, then the 16-byte tag.
  const std::string sealed = *base64RawURLDecode("aFvK9LuYPvEd6LBv9IP1Tiy8RiRs04iRzMEbTBGn9hWYkQ");
  EXPECT_EQ(aes256GcmOpen(responseKey, iv, sealed, payload), "vless://id@h:443#a");

  // One flipped bit in the first text byte or in the last tag byte must be enough for a refusal,
  // with no partial text given back.
  std::string tamperedText = sealed, tamperedTag = sealed;
  tamperedText[0] ^= 1;
  tamperedTag.back() ^= 1;
  EXPECT_FALSE(aes256GcmOpen(responseKey, iv, tamperedText, payload));
  EXPECT_FALSE(aes256GcmOpen(responseKey, iv, tamperedTag, payload));
  EXPECT_FALSE(aes256GcmOpen(responseKey, iv, sealed, session));  // sealed for another request
  EXPECT_FALSE(aes256GcmOpen(sessionKey, iv, sealed, payload));
  // 15 bytes cannot even hold the tag, so this must fail before a text length is worked out as the
  // size less 16.
  EXPECT_FALSE(aes256GcmOpen(responseKey, iv, sealed.substr(0, 15), payload));
}

TEST(FreeExchangeCrypto, RawURLBase64TakesOnlyItsOwnAlphabet) {
  // Lengths 0 to 4 go through every remainder of a division by 3, and so through each possible
  // length of the last base64 group.
  for (std::string bytes : {"", "a", "ab", "abc", "abcd", "\xfb\xff\xfe"}) {
    auto back = base64RawURLDecode(base64RawURLEncode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  // The bits 111110 111111 111111 111110 are 62, 63, 63, 62, the two values where this alphabet
  // has - and _ in place of + and /.
  EXPECT_EQ(base64RawURLEncode("\xfb\xff\xfe"), "-__-");
  // Padding, the standard alphabet and white space are all refused. So are lengths of 1 and 5,
  // where one character is left over and its 6 bits cannot make a byte.
  for (const char* bad : {"AAA=", "AA==", "+/8", "A", "AAAAA", "AA AA", "AA\nAA"}) {
    EXPECT_FALSE(base64RawURLDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace korb
