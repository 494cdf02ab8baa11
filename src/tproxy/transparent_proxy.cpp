#include "tproxy/transparent_proxy.h"

#include "base/files.h"
#include "base/strf.h"
#include "base/strings.h"
#include "core/system/logger.h"
#include "tproxy/lan_network.h"

namespace korb {

namespace {

using namespace std::chrono_literals;

// Every firewall tool gets this long; a hung tool must not hold the apply.
constexpr auto kToolTimeout = 10s;
// The clean-up script runs dozens of tools in one go.
constexpr auto kScriptTimeout = 30s;

const char* const kRpFilterNames[] = {"all", "lo", "br-lan"};

std::vector<std::string> moduleLoads(bool nft) {
  std::vector<std::string> mods = nft ? std::vector<std::string>{"nft_tproxy", "nft_socket"}
                                      : std::vector<std::string>{"xt_TPROXY", "xt_socket", "xt_mac", "ip6table_nat"};
  std::vector<std::string> out;
  for (const auto& m : mods) out.push_back(strf("modprobe %s 2>/dev/null || true", m));
  return out;
}

std::vector<std::string> nftTableDeletes(bool keepCurrent) {
  // A table of family inet is what older releases made; it is only ever
  // removed. The current tables are replaced inside their own load
  // transaction when keepCurrent is set.
  std::vector<std::string> out = {strf("nft delete table inet %s 2>/dev/null", firewall::kTable4)};
  if (!keepCurrent) {
    out.push_back(strf("nft delete table ip %s 2>/dev/null", firewall::kTable4));
    out.push_back(strf("nft delete table ip6 %s 2>/dev/null", firewall::kTable6));
  }
  return out;
}

// Removes every copy of the rule, should earlier releases have left several.
std::vector<std::string> routingRemoval() {
  using namespace firewall;
  return {
      strf("while ip rule del fwmark %d table %d 2>/dev/null; do :; done", kTProxyMark, kRouteTable4),
      strf("ip route del local 0.0.0.0/0 dev lo table %d 2>/dev/null", kRouteTable4),
      strf("while ip -6 rule del fwmark %d table %d 2>/dev/null; do :; done", kTProxyMark, kRouteTable6),
      strf("ip -6 route del local ::/0 dev lo table %d 2>/dev/null", kRouteTable6),
  };
}

}  // namespace

TransparentProxy::TransparentProxy(const SharedConfig& cfg, EnvPtr env, LANInterfaces lan, IPv6Present ipv6)
    : cfg_(cfg),
      env_(env ? std::move(env) : Env::process()),
      lan_(lan ? std::move(lan) : detectLANInterfaces),
      hasIPv6_(ipv6 ? std::move(ipv6) : [e = env_] { return fileExists(e->system("/proc/net/if_inet6")); }) {}

const char* TransparentProxy::backendName(Backend b) {
  switch (b) {
    case Backend::Nft:
      return "nft";
    case Backend::Ipt:
      return "ipt";
    case Backend::None:
      break;
  }
  return "";
}

std::string TransparentProxy::engine() const { return backendName(backend_.load()); }

void TransparentProxy::setEngine(std::string_view e) {
  backend_.store(e == "nft" ? Backend::Nft : e == "ipt" ? Backend::Ipt : Backend::None);
}

std::string TransparentProxy::detectEngine() {
  auto& run = env_->commands();
  if (auto nft = run.lookPath("nft")) {
    auto r = run.run(Command{{*nft, "list", "tables"}, std::nullopt, std::nullopt, kToolTimeout});
    if (r && r->ok()) {
      KLOG("[Proxy] 使用 nftables 引擎 (%s)", *nft);
      return "nft";
    }
    if (run.lookPath("iptables")) KLOG("[Proxy] nft 命令存在但无法执行，回退 iptables");
  }
  if (run.lookPath("iptables")) {
    KLOG("[Proxy] 使用 iptables 引擎");
    return "ipt";
  }
  KLOG("[Proxy] ⚠ 未找到 nft 或 iptables，透明代理将无法工作");
  return "";
}

Status TransparentProxy::Enable(const std::vector<DeviceGroup>& groups) {
  Backend b = backend_.load();
  if (b == Backend::None) return fail("无可用防火墙引擎（需要 nftables 或 iptables）");
  auto ports = firewall::activePorts(*cfg_.get());
  if (!ports) return fail(ports.error());
  KLOG("[Proxy] 配置双栈透明代理规则（%s，TCP:REDIRECT + UDP:TPROXY）...", backendName(b));
  ensureRpFilter();

  // Old rules go first, whichever backend made them, except what the new
  // rules replace in place: the nftables tables (swapped inside their load
  // transaction) and the policy routing (kept, then ensured once). Selected
  // devices therefore never pass direct while the rules are rebuilt.
  std::vector<std::string> cleanup = nftTableDeletes(b == Backend::Nft);
  cleanup.push_back(iptCleanupIfPresent(false));
  cleanup.push_back(iptCleanupIfPresent(true));
  for (auto& s : moduleLoads(b == Backend::Nft)) cleanup.push_back(std::move(s));
  runShell(cleanup);

  GroupSelection sel = parseGroups(groups);
  Status st;
  if (b == Backend::Nft) {
    st = enableNft(sel, *ports);
    if (!st && hasCommand("iptables")) {
      KLOG("[Proxy] nftables 规则加载失败，回退 iptables: %v", st.error());
      Disable();
      // For the rest of the process: nftables does not come back.
      backend_.store(Backend::Ipt);
      b = Backend::Ipt;
      st = enableIpt(sel, *ports);
    }
  } else {
    st = enableIpt(sel, *ports);
  }
  if (!st) return st;

  // Without the IPv4 route the marked packets never reach the engine: no
  // selected device would be proxied, so the apply must hear of it.
  if (auto routed = addPolicyRouting(false); !routed) return routed;
  if (auto routed6 = addPolicyRouting(true); !routed6) {
    KLOG("[Proxy] ⚠ IPv6 策略路由添加失败，IPv6 UDP 透明代理不可用: %v", routed6.error());
  }
  KLOG("[Proxy] IPv4/IPv6 透明代理规则已启用（%s）", backendName(b));
  return {};
}

void TransparentProxy::Disable() {
  std::vector<std::string> lines = nftTableDeletes(false);
  for (auto& s : iptCleanupLines()) lines.push_back(std::move(s));
  for (auto& s : routingRemoval()) lines.push_back(std::move(s));
  runShell(lines);
  KLOG("[Proxy] 透明代理规则已清除");
}

bool TransparentProxy::IsEnabled() {
  auto present = [&](const Argv& argv) {
    auto r = runArgs(argv);
    return r && r->ok() && !r->combined().empty();
  };
  if (backend_.load() == Backend::Nft) {
    if (present({"nft", "list", "table", "ip", firewall::kTable4})) return true;
    return present({"nft", "list", "table", "inet", firewall::kTable4});
  }
  return present({"iptables", "-t", "nat", "-L", "TD_TCP", "-n"});
}

Status TransparentProxy::addPolicyRouting(bool v6) {
  using namespace firewall;
  const std::string family = v6 ? "-6" : "-4";
  const std::string mark = std::to_string(kTProxyMark);
  const std::string table = std::to_string(v6 ? kRouteTable6 : kRouteTable4);
  auto run = [&](const Argv& argv) -> Status {
    auto r = runArgs(argv);
    if (r && r->ok()) return {};
    Error err = r ? r->status().error() : r.error();
    return fail(
        errorf("策略路由失败: %s: %w (%s)", commandText(argv), err, std::string(trimSpace(r ? r->combined() : ""))));
  };
  // "ip rule add" would add a second copy: add only when none is there.
  auto listed = runArgs({"ip", family, "rule", "list", "fwmark", mark, "table", table});
  if (!listed || !listed->ok() || listed->out.find("lookup " + table) == std::string::npos) {
    if (auto st = run({"ip", family, "rule", "add", "fwmark", mark, "table", table}); !st) return st;
  }
  return run({"ip", family, "route", "replace", "local", v6 ? "::/0" : "0.0.0.0/0", "dev", "lo", "table", table});
}

void TransparentProxy::ensureRpFilter() {
  for (const char* name : kRpFilterNames) {
    std::string path = env_->fixed(strf("/proc/sys/net/ipv4/conf/%s/rp_filter", name));
    auto old = readFile(path);
    if (!old) continue;
    std::string value(trimSpace(*old));
    if (value == "0") continue;
    if (auto w = writeFile(path, "0", 0644); !w) {
      KLOG("[Proxy] 设置 %s rp_filter=0 失败: %v", name, w.error());
    } else {
      KLOG("[Proxy] %s rp_filter: %s → 0", name, value);
    }
  }
}

std::vector<std::string> TransparentProxy::lanInterfaces(bool log) {
  auto lan = lan_();
  if (!log) return lan;
  std::string names;
  for (const auto& i : lan) names += (names.empty() ? "" : ",") + i;
  if (!lan.empty()) {
    KLOG("[Proxy] 透明代理仅处理 LAN 入接口: %s", names);
  } else {
    KLOG("[Proxy] 未检测到 br-lan/lan，保留全接口 PREROUTING 兼容模式");
  }
  return lan;
}

void TransparentProxy::runShell(const std::vector<std::string>& lines) {
  std::string script;
  for (const auto& l : lines) script += l + "\n";
  auto r = env_->commands().run(Command{{"sh", "-c", script}, std::nullopt, std::nullopt, kScriptTimeout});
  // The commands' own failures are expected; a shell that could not run or
  // hung is not.
  if (!r) {
    KLOG("[Proxy] 防火墙维护命令无法执行: %v", r.error());
  } else if (r->timedOut) {
    KLOG("[Proxy] 防火墙维护命令超时: %s", lines.empty() ? "" : lines.front());
  }
}

Result<CommandResult> TransparentProxy::runArgs(const Argv& argv, std::optional<std::string> input) {
  return env_->commands().run(Command{argv, std::move(input), std::nullopt, kToolTimeout});
}

bool TransparentProxy::hasCommand(const std::string& name) { return env_->commands().lookPath(name).has_value(); }

}  // namespace korb
