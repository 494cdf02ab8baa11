// The destinations a proxy inbound open to other hosts must never relay a
// client to: the router itself. A client that could name them would reach
// every port the router keeps for its own use (the API, the engines'
// controllers and statistics, the sharing workers) as if it were the router.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/records.h"

namespace korb {

// The router's own addresses on every interface, both families, each once in
// canonical text; IPv6 link-local ones are left out (relayRefusedRanges
// refuses fe80::/10 whole). Empty when the kernel cannot be asked.
std::vector<std::string> listOwnAddresses();

// The ranges that lead to the router: loopback and the unspecified address
// in both families (a connect to 0.0.0.0 or :: reaches the host itself),
// IPv6 link-local, then each own address as a single-address range.
std::vector<std::string> relayRefusedRanges(const std::vector<std::string>& ownAddresses);

// Whether two listings of addresses hold the same ones, in any order.
bool sameAddresses(std::vector<std::string> a, std::vector<std::string> b);

// The own addresses that the engine document last written refuses to relay
// to; none while that document refuses none (no LAN proxy, or one on
// loopback only). The documents are written when an engine starts, and the
// address watch compares the router's addresses with this to learn whether
// the running engine's refusals still hold every one.
class RefusedOwnAddresses {
 public:
  void set(std::optional<std::vector<std::string>> addresses) {
    std::lock_guard lk(mu_);
    addresses_ = std::move(addresses);
  }
  std::optional<std::vector<std::string>> get() const {
    std::lock_guard lk(mu_);
    return addresses_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> addresses_;
};

// The process's one record: one network namespace and one engine document
// in force at a time.
RefusedOwnAddresses& refusedOwnAddresses();

// Whether a listener on this address takes only the router's own clients
// (a loopback address, bracketed or not).
bool listensOnLoopbackOnly(std::string_view listen);

// Whether the setting runs a LAN HTTP proxy that other hosts reach (one on
// loopback only is the router's own): the engines then give it the marked
// direct exit, and it opens only where the kernel's guard stands.
bool lanProxyOpenToOthers(const HttpProxy& proxy);
// Where the setting's LAN HTTP proxy listens, as "host:port" (the
// unspecified address for an empty one); "" for none.
std::string lanProxyListenText(const std::optional<HttpProxy>& proxy);

// Names that every resolver answers with a loopback address, in the suffix
// form both engines' rules read ("localhost" and each name below it).
inline constexpr const char* kLoopbackNameSuffix = "localhost";

}  // namespace korb
