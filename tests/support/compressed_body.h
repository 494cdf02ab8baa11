// Answer bodies as a provider that compresses sends them: gzip or the
// zlib-wrapped deflate of HTTP's "Content-Encoding", and a gzip bomb made
// without ever holding what it expands to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korb::testing {

enum class BodyEncoding { Gzip, Deflate };

std::string compressBody(std::string_view text, BodyEncoding encoding);

// The gzip form of `bytes` zero bytes (about a thousandth of them).
std::string gzipOfZeros(int64_t bytes);

}  // namespace korb::testing
