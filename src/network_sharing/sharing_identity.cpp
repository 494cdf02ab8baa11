/*
 * Derives the router's device ID from a hardware or machine identifier, and falls back to a stored
 * random one. The text from sharingIdentitySource goes into sharingDeviceID, which hashes it
 * through sharingUUIDv5; the file is used only when that text is empty. The derived ID is thus
 * computed anew each time and needs no storage.
 */
#include "network_sharing/sharing_identity.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "network_sharing/network_sharing_service.h"

namespace korb {

namespace {

// 6ba7b811-9dad-11d1-80b4-00c04fd430c8
constexpr uint8_t kURLNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

constexpr const char* kFallbackFile = "network-sharing-device";

// Groups the 32 hex digits as 8-4-4-4-12.
std::string uuidText(const uint8_t* b) {
  const std::string hex = hexText(b, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

std::string sharingUUIDv5(std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kURLNamespace, sizeof kURLNamespace) == 1 &&
                  EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  // Reached on failure too; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  // Only an allocation failure stops SHA-1; there is no identity without it.
  if (!ok || len < 16) return "";
  // Marks version 5 and the RFC variant: 0xa7 in byte 6 becomes 0x57, and 0xe3 in byte 8 becomes
  // 0xa3. The last four of SHA-1's 20 bytes go unused.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
  return uuidText(digest);
}

std::string sharingIdentitySource(std::string_view mac, const std::string& machineIdPath) {
  if (!mac.empty() && mac != "00:00:00:00:00:00") return std::string(mac);
  auto id = readFile(machineIdPath);
  return id ? std::string(trimSpace(*id)) : std::string();
}

// Also guards the stored fallback, so a damaged or empty file leads to a new ID.
bool validSharingDeviceID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!isASCIILetter(c) && !isASCIIDigit(c) && c != '-') return false;
  }
  return true;
}

SharingDeviceID sharingDeviceID(std::string_view source, const std::string& dir) {
  // The prefix is part of the hashed name: changing it, or the spelling of the MAC address,
  // changes the router's ID.
  if (!source.empty()) return {sharingUUIDv5("korb-router-device:" + std::string(source))};
  const std::string path = dir + "/" + kFallbackFile;
  sweepStaleTempFiles(path);
  if (auto stored = readFile(path)) {
    const std::string id(trimSpace(*stored));
    if (validSharingDeviceID(id)) return {id};
  }
  SharingDeviceID out;
  auto fresh = randomSelfHostedUUID();
  if (!fresh) {
    out.saveFailed = true;
    return out;
  }
  out.id = *fresh;
  // A failed save still returns the ID. When no random UUID could be made, saveFailed is set and
  // the ID stays empty, so callers must check both.
  out.saveFailed = !makeDirs(dir, 0700) || !writeFileAtomic(path, out.id, 0600);
  return out;
}

}  // namespace korb
