#include "mihomo/proxy_keys.h"

#include <libssh/libssh.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"

namespace korb::mihomo {

namespace {

// An EC key in one DER structure, on a curve Go's crypto/elliptic has.
bool ecKeyDER(std::string_view text, const char* structure, int selection) {
  auto der = base64DecodeStrict(trimSpace(text), Base64Form::Standard);
  if (!der || der->empty()) return false;
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "EC", selection, nullptr, nullptr);
  if (!ctx) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  size_t left = der->size();
  bool ok = OSSL_DECODER_from_data(ctx, &data, &left) == 1 && key != nullptr;
  OSSL_DECODER_CTX_free(ctx);
  if (ok) {
    static constexpr std::array<std::string_view, 4> kCurves = {"prime256v1", "secp384r1", "secp521r1", "secp224r1"};
    char group[64] = {};
    size_t len = 0;
    ok = EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::find(kCurves.begin(), kCurves.end(), std::string_view(group, len)) != kCurves.end();
  }
  EVP_PKEY_free(key);
  return ok;
}

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Gives no passphrase: a key that asks for one does not parse.
int noPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

bool importsAsPrivateKey(const std::string& pem, const char* passphrase) {
  initLibssh();
  ssh_key key = nullptr;
  const bool ok =
      ssh_pki_import_privkey_base64(pem.c_str(), passphrase, noPassphrase, nullptr, &key) == SSH_OK && key != nullptr;
  if (key) ssh_key_free(key);
  return ok;
}

// The PEM block's type ("RSA PRIVATE KEY") and its body, the lines between
// the armour that are no "Name: value" headers, joined.
struct PemBlock {
  std::string type;
  std::string body;
  bool encryptedHeader = false;  // "Proc-Type: 4,ENCRYPTED"
};

std::optional<PemBlock> readPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  const size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  text.remove_prefix(begin + kBegin.size());
  const size_t typeEnd = text.find(kDashes);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  PemBlock out{std::string(text.substr(0, typeEnd)), "", false};
  text.remove_prefix(typeEnd + kDashes.size());
  const size_t end = text.find("-----END " + out.type + std::string(kDashes));
  if (end == std::string_view::npos) return std::nullopt;
  for (std::string_view line : splitOn(text.substr(0, end), '\n')) {
    line = trimSpace(line);
    if (line.find(':') != std::string_view::npos) {
      if (line.starts_with("Proc-Type:") && line.find("ENCRYPTED") != std::string_view::npos) {
        out.encryptedHeader = true;
      }
      continue;
    }
    out.body.append(line);
  }
  return out;
}

// An OpenSSH key file encrypted with a cipher and a key derivation
// (PROTOCOL.key: "openssh-key-v1\0", the cipher's name, the kdf's name).
bool encryptedOpenSSHKey(const std::string& body) {
  auto raw = base64DecodeStrict(body, Base64Form::Standard);
  static constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!raw || !std::string_view(*raw).starts_with(kMagic)) return false;
  std::string_view rest = std::string_view(*raw).substr(kMagic.size());
  const auto nextString = [&rest]() -> std::optional<std::string_view> {
    if (rest.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    const uint32_t len = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
    if (len > rest.size() - 4) return std::nullopt;
    std::string_view s = rest.substr(4, len);
    rest.remove_prefix(4 + len);
    return s;
  };
  auto cipher = nextString();
  auto kdf = nextString();
  return cipher && kdf && *cipher != "none" && *kdf != "none" && !cipher->empty() && !kdf->empty();
}

}  // namespace

bool isMasquePrivateKey(std::string_view text) { return ecKeyDER(text, "type-specific", EVP_PKEY_KEYPAIR); }

bool isMasquePublicKey(std::string_view text) { return ecKeyDER(text, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY); }

bool isSSHAuthorizedKey(std::string_view line) {
  line = trimSpace(line);
  std::vector<std::string_view> fields;
  for (std::string_view f : splitOn(line, ' ')) {
    if (!f.empty()) fields.push_back(f);
  }
  // The type comes first, or after the options.
  for (size_t i = 0; i < 2 && i + 1 < fields.size(); ++i) {
    const std::string type(fields[i]);
    const ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
    if (kind == SSH_KEYTYPE_UNKNOWN) continue;
    initLibssh();
    ssh_key key = nullptr;
    const bool ok =
        ssh_pki_import_pubkey_base64(std::string(fields[i + 1]).c_str(), kind, &key) == SSH_OK && key != nullptr;
    if (key) ssh_key_free(key);
    if (ok) return true;
  }
  return false;
}

bool isSSHPrivateKey(std::string_view text, std::string_view passphrase) {
  // The engine reads a key that does not say "PRIVATE KEY" as a path.
  if (text.find("PRIVATE KEY") == std::string_view::npos) return false;
  auto pem = readPem(text);
  static constexpr std::array<std::string_view, 5> kTypes = {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY",
                                                             "DSA PRIVATE KEY", "OPENSSH PRIVATE KEY"};
  if (!pem || std::find(kTypes.begin(), kTypes.end(), pem->type) == kTypes.end()) return false;
  const std::string whole(text);
  if (passphrase.empty()) return importsAsPrivateKey(whole, nullptr);
  if (pem->type == "OPENSSH PRIVATE KEY") return encryptedOpenSSHKey(pem->body);
  // With a passphrase the engine only takes a key encrypted in the old PEM
  // way, whose key derivation is one round of MD5.
  return pem->encryptedHeader && importsAsPrivateKey(whole, std::string(passphrase).c_str());
}

}  // namespace korb::mihomo
