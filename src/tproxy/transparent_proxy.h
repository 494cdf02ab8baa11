// The transparent-proxy firewall controller: it picks nftables or iptables
// once, and on every Enable rebuilds the rules that hand the selected LAN
// devices' TCP, UDP and DNS to the running engine, plus the policy routing
// that delivers TPROXY-marked packets locally. The rules live in the kernel;
// nothing of them is kept here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.h"
#include "base/env.h"
#include "base/error.h"
#include "core/app/shared_config.h"
#include "core/engine/kernel.h"
#include "tproxy/device_selection.h"
#include "tproxy/firewall_contract.h"
#include "tproxy/ipt_rules.h"

namespace korb {

class TransparentProxy : public ProxyController {
 public:
  // The LAN interfaces that bound the rules; the kernel's own view unless a
  // caller aims the controller at another network namespace.
  using LANInterfaces = std::function<std::vector<std::string>()>;
  // Whether the kernel has IPv6 at all; unless a caller says otherwise,
  // whether it lists its IPv6 addresses (/proc/net/if_inet6).
  using IPv6Present = std::function<bool()>;

  TransparentProxy(const SharedConfig& cfg, EnvPtr env, LANInterfaces lan = {}, IPv6Present ipv6 = {});

  // "nft", "ipt" or "" (logged); never fails.
  std::string detectEngine();
  void setEngine(std::string_view e);
  // The backend in force; status queries read it while an apply changes it.
  std::string engine() const;

  Status Enable(const std::vector<DeviceGroup>& groups) override;
  void Disable() override;
  bool IsEnabled() override;
  Status EnsureLanGuard() override;
  void RemoveLanGuard() override;

  GroupSelection parseGroups(const std::vector<DeviceGroup>& groups) const { return korb::parseGroups(groups); }

 private:
  enum class Backend : uint8_t { None, Nft, Ipt };
  static const char* backendName(Backend b);

  Status enableNft(const GroupSelection& sel, const firewall::Ports& ports);
  Status enableNftIPv6(const GroupSelection& sel, const firewall::Ports& ports, const std::vector<std::string>& lan);
  struct NftLoad {
    enum Stage { Loaded, WriteFailed, LoadFailed } stage = Loaded;
    Error error;
    std::string output;  // what nft printed
  };
  NftLoad loadNftFile(const char* fixedPath, const std::string& text);
  Status enableIpt(const GroupSelection& sel, const firewall::Ports& ports);
  Status enableIpt6(const GroupSelection& sel, const firewall::Ports& ports, const std::vector<std::string>& lan);
  // The IPv4 and then the IPv6 chain removal, run inside the clean-up
  // scripts; the IPv6 part alone is disableIpt6.
  static std::vector<std::string> iptCleanupLines();
  void disableIpt6();

  // The LAN guard in one backend's tables, left as it is when it stands
  // and put right otherwise: true when something was loaded, an error when
  // any part the kernel needs could not be.
  Result<bool> ensureNftGuard();
  Result<bool> ensureIptGuard();
  Result<bool> ensureIptGuardFamily(bool v6);

  std::vector<std::string> lanInterfaces(bool log);
  void ensureRpFilter();
  // The rule and the local route that deliver TPROXY-marked packets of one
  // family to the engine; an error when either could not be added.
  Status addPolicyRouting(bool v6);
  // Fixed maintenance commands through `sh -c`, run as one script; their
  // own failures are expected (absent rules) and ignored.
  void runShell(const std::vector<std::string>& lines);
  // A command carrying values, as an argument list; output collected.
  Result<CommandResult> runArgs(const Argv& argv, std::optional<std::string> input = std::nullopt);
  bool hasCommand(const std::string& name);

  const SharedConfig& cfg_;
  EnvPtr env_;
  LANInterfaces lan_;
  IPv6Present hasIPv6_;
  std::atomic<Backend> backend_{Backend::None};

  // What this process saw of the LAN guard. The lock keeps two checks
  // from both finding it missing and both adding a jump; its callers hold
  // the application's lifecycle lock already, so it never waits.
  struct GuardState {
    Backend standing = Backend::None;  // whose guard this process saw standing
    bool failing = false;              // this failing spell was logged
    bool ipv4OnlyTold = false;         // a kernel without IPv6 was logged
  };
  std::mutex guardMu_;
  GuardState guard_;
};

}  // namespace korb
