// Share links of the benchmarks' nodes: one of five kinds by the node's
// number (vless over TLS and WebSocket, trojan, shadowsocks, vless with
// REALITY, vmess over TLS and WebSocket), each with a host of its own.
#pragma once

#include <string>
#include <string_view>

namespace korb::bench {

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes, then pads
// a remainder of one or two bytes with '='. Empty input gives an empty string. nodeLink uses it
// for the vmess body.
inline std::string base64Of(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i rather than subtracting from size() keeps the unsigned arithmetic from wrapping on
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned char casts, a byte of 0x80 or more could sign-extend and overwrite its
    // neighbours' bits.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string nodeLink(int i) {
  const std::string n = std::to_string(i);
  const std::string host = "n" + n + ".example.com";
  // The offset keeps the last group at twelve digits: node 7 ends in 100000000007.
  const std::string uuid = "0b4f8f6e-1c2d-4e5f-8a9b-" + std::to_string(100000000000 + i);
  switch (i % 5) {
    case 0:
      return "vless://" + uuid + "@" + host + ":443?encryption=none&security=tls&sni=" + host +
             "&fp=chrome&type=ws&host=" + host + "&path=%2Fws";
    case 1:
      return "trojan://secret" + n + "@" + host + ":443?security=tls&sni=" + host;
    case 2:
      return "ss://YWVzLTI1Ni1nY206c2VjcmV0@" + host + ":8388#ss" + n;
    case 3:
      return "vless://" + uuid + "@" + host +
             ":443?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk=abcdefghijklmnop&sid=01&type=tcp";
    default:
      // The values go into the JSON unescaped, which holds because host and uuid contain only
      // letters, digits, dots and hyphens.
      return "vmess://" + base64Of(R"({"v":"2","ps":"vm)" + n + R"(","add":")" + host + R"(","port":"443","id":")" +
                                   uuid + R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" + host +
                                   R"(","path":"/vm","tls":"tls","sni":")" + host + R"(","alpn":"","fp":"chrome"})");
  }
}

}  // namespace korb::bench
