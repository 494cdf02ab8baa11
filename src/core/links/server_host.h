// The server host of a node as the engines may dial, resolve and match it.
// A node comes from outside (a subscription, a pasted link), and its host
// ends up in rules that act on every device's traffic: the direct rule for
// the proxy servers and the domestic resolver's names. So there is one
// reader of it, and it lets through a DNS name or an IP literal and nothing
// else: no matcher prefix, no list separator, no brackets around a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korb {

struct ServerHost {
  // A name: lower case, each label in its ASCII form (an internationalised
  // label as "xn--…"), no trailing dot. An IP: the address without brackets.
  std::string text;
  bool ip = false;
  bool operator==(const ServerHost&) const = default;
};

// The host as written in a link (blanks around it ignored; an IPv6 address
// in brackets or without them), or none when it is neither a DNS name
// (letters, digits and hyphens in labels of 1 to 63 bytes, 253 bytes in
// all, a last label that is not all digits) nor an IP address.
std::optional<ServerHost> readServerHost(std::string_view host);

// One label of an internationalised name in its ASCII form ("xn--" and the
// Punycode of the label), or none when the label holds a character that no
// host name may hold. An ASCII label is checked and given in lower case.
std::optional<std::string> asciiLabel(std::string_view label);

}  // namespace korb
