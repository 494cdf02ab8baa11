#include "subscriptions/free_subscription_secure_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_reader.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/links/link_url.h"
#include "subscriptions/capped_body.h"
#include "subscriptions/free_exchange_crypto.h"

namespace korb {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kVerifiedPath = "/api/client/free-subscriptions/verified";
constexpr std::string_view kSecureVerifiedPath = "/api/client/free-subscriptions/secure/verified";
constexpr std::string_view kSecurePathPrefix = "/api/client/free-subscriptions/secure/";
constexpr size_t kMaxTokenBytes = 512;

Error unavailable() { return Error(kFreeAuthUnavailable); }
Error payloadTooLarge() { return Error(kFreeAuthUnavailable).withDetail(FreePayloadTooLarge{}); }

// Room for the payload answer's members besides the ciphertext: a few
// dozen bytes as the center writes them, more when it indents.
constexpr int64_t kSealedAnswerFrame = 4096;
constexpr int64_t kGcmTagBytes = 16;

// A key that is wiped when it goes out of scope.
struct SecretKey {
  FreeExchangeKey bytes{};
  SecretKey() = default;
  explicit SecretKey(const FreeExchangeKey& k) : bytes(k) {}
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { wipeSecret(bytes.data(), bytes.size()); }
  std::string_view view() const { return keyBytes(bytes); }
};

bool isFreeHost(std::string_view host, const FreeExchangeOptions& opts) {
  const std::string lowered = asciiLower(host);
  if (!opts.hosts.empty()) return std::ranges::find(opts.hosts, lowered) != opts.hosts.end();
  return std::ranges::find(builtInFreeSubscriptionHosts(), std::string_view(lowered)) !=
         builtInFreeSubscriptionHosts().end();
}

// A URL with neither user information, nor query (not even a bare "?"),
// nor fragment, with an https scheme and a free-subscription host without
// port; its path is left to the caller.
std::optional<ParsedURL> parseFreeURL(std::string_view url, const FreeExchangeOptions& opts) {
  auto u = parseURL(url);
  if (!u || u->scheme != "https" || u->hasUser || !u->opaque.empty()) return std::nullopt;
  if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (u->host.find(':') != std::string::npos || !isFreeHost(u->host, opts)) return std::nullopt;
  return std::move(*u);
}

int64_t unixNow(const FreeExchangeOptions& opts) {
  const Clock& clock = opts.clock ? *opts.clock : systemClock();
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// One answer of the exchange and the string its request was signed over.
struct SignedAnswer {
  std::string body;
  std::string canonical;
};

struct Exchange {
  const CallContext& ctx;
  HttpClient client;
  std::string origin;
  std::string_view keyId;
  const FreeExchangeOptions& opts;

  // The request step: a signed request, and its answer when it is a 200
  // within the size cap; overCap tells an answer cut off at the cap.
  std::optional<SignedAnswer> request(std::string_view name, std::string_view token, std::string_view signingKey,
                                      std::optional<std::string_view> body, int64_t cap = kFreeExchangeMaxBody,
                                      bool* overCap = nullptr) const {
    uint8_t nonceBytes[16];
    if (!randomBytes(nonceBytes, sizeof nonceBytes)) return std::nullopt;
    const std::string nonce = hexText(nonceBytes, sizeof nonceBytes);
    const int64_t now = unixNow(opts);
    const bool session = name == "session";
    const std::string path = std::string(kSecurePathPrefix) + std::string(name);
    SignedAnswer out;
    out.canonical = canonicalString(kFreeExchangeVersionLabel, {.method = session ? "POST" : "GET",
                                                                .path = path,
                                                                .unixTime = now,
                                                                .nonce = nonce,
                                                                .sessionToken = token,
                                                                .body = body.value_or("")});
    SecretKey signature(hmacSha256(signingKey, out.canonical));

    HttpRequest req;
    req.method = session ? "POST" : "GET";
    req.url = origin + path;
    req.body = std::string(body.value_or(""));
    req.cancel = ctx.cancel;
    req.headers = {
        {"X-Korb-Key-ID", std::string(keyId)},
        {"X-Korb-Time", std::to_string(now)},
        {"X-Korb-Nonce", nonce},
        {"X-Korb-Session", std::string(token)},
        {"X-Korb-Signature", base64RawURLEncode(signature.view())},
    };
    // The HTTP library labels a POST body as a form unless told not to; a
    // blank value removes its header, so the request carries no type.
    if (session) req.headers.emplace_back("Content-Type", " ");
    auto answer = sendCapped(client, req, cap);
    if (!answer && overCap) *overCap = answer.error().find<AnswerTooLarge>() != nullptr;
    if (!answer || answer->status != 200) return std::nullopt;
    out.body = std::move(answer->body);
    return out;
  }
};

// A member of the answer of the JSON type asked for; nothing when it has
// another type. An absent or null member reads as fallback, as an empty
// field of the record would.
template <class T>
std::optional<T> member(const Json& doc, const char* key, T fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<T>();
  }
}

// The session token of a session answer that is version 1 and not expired.
std::optional<std::string> sessionToken(const std::string& body, int64_t now) {
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    return depth > 1 || key == "version" || key == "token" || key == "expires_at";
  };
  auto parsed = jsonf::readText(body, o);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  auto version = member<int64_t>(doc, "version", 0);
  auto token = member<std::string>(doc, "token", "");
  auto expires = member<int64_t>(doc, "expires_at", 0);
  if (!version || !token || !expires || *version != 1) return std::nullopt;
  if (token->empty() || token->size() > kMaxTokenBytes || *expires <= now) return std::nullopt;
  return token;
}

// The nonce and ciphertext of a payload answer of version 1 and algorithm
// A256GCM, decoded.
std::optional<std::pair<std::string, std::string>> sealedPayload(std::string body) {
  jsonf::ReadOptions o;
  o.keep = [](int depth, std::string_view key) {
    return depth > 1 || key == "v" || key == "alg" || key == "iv" || key == "ciphertext";
  };
  auto parsed = jsonf::readText(body, o);
  body = std::string();  // the ciphertext is held once, in the document
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  auto v = member<int64_t>(doc, "v", 0);
  auto alg = member<std::string>(doc, "alg", "");
  auto iv = member<std::string>(doc, "iv", "");
  if (!v || !alg || !iv || *v != 1 || *alg != "A256GCM") return std::nullopt;
  auto ct = doc.find("ciphertext");
  if (ct != doc.end() && !ct->is_null() && !ct->is_string()) return std::nullopt;
  auto nonce = base64RawURLDecode(*iv);
  if (!nonce || nonce->size() != 12) return std::nullopt;
  auto sealed = base64RawURLDecode(ct == doc.end() || ct->is_null() ? "" : ct->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;
  return std::pair{std::move(*nonce), std::move(*sealed)};
}

}  // namespace

FreeExchangeOptions freeExchangeOptionsFromEnvironment() {
  FreeExchangeOptions o;
  const char* hosts = std::getenv("TANDU_FREE_SUBSCRIPTION_HOSTS");
  if (!hosts) return o;
  for (std::string_view h : splitCSV(hosts)) o.hosts.push_back(asciiLower(h));
  return o;
}

std::span<const std::string_view> builtInFreeSubscriptionHosts() {
  static constexpr std::string_view kHosts[] = {
      "free.korb-center.example",
      "free-cdn.korb-center.example",
      "free-backup.korb-center.example",
  };
  return kHosts;
}

int64_t sealedAnswerBound(int64_t payloadBytes) {
  if (payloadBytes < 0 || payloadBytes >= kFreeExchangeMaxBody) return kFreeExchangeMaxBody;
  const int64_t sealed = payloadBytes + kGcmTagBytes;
  const int64_t encoded = sealed / 3 * 4 + (sealed % 3 == 0 ? 0 : sealed % 3 + 1);
  return std::min(encoded + kSealedAnswerFrame, kFreeExchangeMaxBody);
}

bool isManagedFreeURI(std::string_view url, const FreeExchangeOptions& opts) {
  auto u = parseFreeURL(url, opts);
  return u && (u->path == kVerifiedPath || u->path == kSecureVerifiedPath);
}

Result<std::string> freeSecureFetch(const CallContext& ctx, const HttpClient& client, std::string_view baseURL,
                                    std::string_view kind, std::string_view keyId, std::string_view clientKey,
                                    const FreeExchangeOptions& opts, int64_t maxPayload) {
  auto base = parseFreeURL(baseURL, opts);
  if (!base || (!base->path.empty() && base->path != "/api")) return fail(unavailable());
  const std::string origin = "https://" + base->host;
  if (!isManagedFreeURI(origin + std::string(kVerifiedPath), opts)) return fail(unavailable());

  auto decodedKey = base64RawURLDecode(clientKey);
  if (!decodedKey || decodedKey->size() != 32 || keyId.empty() || (kind != "catalog" && kind != "verified")) {
    if (decodedKey) wipeSecret(decodedKey->data(), decodedKey->size());
    return fail(unavailable());
  }
  SecretKey key;
  std::copy(decodedKey->begin(), decodedKey->end(), key.bytes.begin());
  wipeSecret(decodedKey->data(), decodedKey->size());

  HttpClientOptions o = client.options();
  o.followRedirects = false;
  const auto left = ctx.remaining();
  if (o.timeout.count() <= 0 || left < o.timeout) o.timeout = std::max(left, std::chrono::milliseconds(1));
  const Exchange ex{ctx, HttpClient(o), origin, keyId, opts};

  auto session = ex.request("session", "", key.view(), "{}");
  if (!session) return fail(unavailable());
  auto token = sessionToken(session->body, unixNow(opts));
  if (!token) return fail(unavailable());

  SecretKey sessionKey(hmacSha256(key.view(), std::string(kFreeExchangeSessionLabel) + *token));
  bool overCap = false;
  auto payload = ex.request(kind, *token, sessionKey.view(), std::nullopt, sealedAnswerBound(maxPayload), &overCap);
  if (!payload) return fail(overCap ? payloadTooLarge() : unavailable());
  auto sealed = sealedPayload(std::move(payload->body));
  if (!sealed) return fail(unavailable());

  SecretKey responseKey(hmacSha256(sessionKey.view(), kFreeExchangeResponseLabel));
  auto plain = aes256GcmOpen(responseKey.bytes, sealed->first, std::move(sealed->second), payload->canonical);
  if (!plain) return fail(unavailable());
  if (static_cast<int64_t>(plain->size()) > maxPayload) return fail(payloadTooLarge());
  return std::move(*plain);
}

}  // namespace korb
