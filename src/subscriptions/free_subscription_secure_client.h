// The signed, encrypted exchange through which the center serves its free
// subscriptions (the catalogue, and the content of each free subscription)
// to genuine clients only. Each call makes a fresh session: a signed POST
// gives a short-lived token, a GET signed with a key derived from it gives
// the payload, sealed with AES-256-GCM under a key derived once more and
// bound to that GET's canonical string. Every failure, whatever its cause,
// is the same one error, and nothing here logs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_client.h"
#include "core/engine/kernel.h"
#include "subscriptions/subscription_service.h"

namespace korb {

inline constexpr const char* kFreeAuthUnavailable = "free subscription authorization unavailable";

// The identifier of the client key the installation was provisioned with,
// unless config.json names another.
inline constexpr std::string_view kDefaultFreeSubscriptionKeyId = "mais-78928620-gksdclx";

// Values shared with the center deployment: the labels of the canonical
// string and of the two key derivations, and the host names that serve
// free subscriptions. They must equal what the center expects.
inline constexpr std::string_view kFreeExchangeVersionLabel = "korb-free-1";
inline constexpr std::string_view kFreeExchangeSessionLabel = "korb-free-session-v1";
inline constexpr std::string_view kFreeExchangeResponseLabel = "korb-free-response-1";
std::span<const std::string_view> builtInFreeSubscriptionHosts();

// The largest answer either step accepts (12 MiB).
inline constexpr int64_t kFreeExchangeMaxBody = int64_t{12} << 20;

// The detail on the exchange's one error when the payload was longer than
// the caller takes: the caller may say so in its own words.
struct FreePayloadTooLarge {};

// The longest payload answer that can seal a payload of at most
// payloadBytes: the ciphertext and its tag in unpadded base64, and room
// for the answer's other members. Never above kFreeExchangeMaxBody.
int64_t sealedAnswerBound(int64_t payloadBytes);

// The built-in hosts, unless TANDU_FREE_SUBSCRIPTION_HOSTS names others
// (comma-separated): for a private center, or a test's stand-in.
FreeExchangeOptions freeExchangeOptionsFromEnvironment();

// Whether the URL is one of the center's free-subscription addresses, whose
// content comes only through the exchange: exactly "https", no user
// information, query or fragment, no port, one of the hosts (any letter
// case), and one of the two free-subscription paths.
bool isManagedFreeURI(std::string_view url, const FreeExchangeOptions& opts = {});

// One whole exchange with the center at baseURL (scheme and host of a
// free-subscription host, path "" or "/api") for kind "catalog" or
// "verified", signed with the client key (43 characters of unpadded
// URL-safe base64) named by keyId. The client's transport, proxy and time-out
// are used; redirects are never followed. ctx cuts it short at shut-down.
// A payload longer than maxPayload fails (with FreePayloadTooLarge), and
// an answer too long to seal one of that size is cut off as it arrives, so
// a refused payload never costs more memory than an accepted one.
Result<std::string> freeSecureFetch(const CallContext& ctx, const HttpClient& client, std::string_view baseURL,
                                    std::string_view kind, std::string_view keyId, std::string_view clientKey,
                                    const FreeExchangeOptions& opts = {}, int64_t maxPayload = kFreeExchangeMaxBody);

}  // namespace korb
