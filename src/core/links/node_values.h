// Values of a node that both engines read with the same rule, taken from a
// share link as it came. Each engine refuses its whole document over one
// value it cannot read, so its builder checks them with these before a node
// goes in: what the engine's own code accepts, and nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korb {

// A REALITY public key: the unpadded URL-safe base64 of an X25519 key of
// 32 bytes (Xray's REALITY client and mihomo's both decode it so).
bool isRealityPublicKey(std::string_view key);

// A REALITY short ID: hex digits of whole bytes, at most 8 bytes; the empty
// ID is one the servers may list.
bool isRealityShortId(std::string_view id);

// A hysteria2 bandwidth as links write it, in bits per second: digits with
// a unit ("100 mbps", "20Mbps", "500 kbps"; bps, kbps, mbps, gbps and tbps
// in any letter case) or digits alone, which the hysteria clients read as
// Mbps. Nothing for any other text or a rate that does not fit.
std::optional<uint64_t> hysteriaBandwidthBps(std::string_view text);

// The least rate the brutal congestion control takes: 65536 bytes a second.
inline constexpr uint64_t kMinBrutalBps = 65536 * 8;

// Whether password is a key a shadowsocks 2022 method takes: one or more
// standard base64 keys joined by ":", each of at least the method's key
// length (16 bytes for the AES-128 methods, 32 for the rest). True for
// every password of the other methods.
bool isShadowsocksKeyFor(std::string_view method, std::string_view password);

}  // namespace korb
