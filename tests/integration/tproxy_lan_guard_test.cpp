// The LAN guard against the real kernel, with nft, iptables-legacy and
// iptables-nft in a network namespace of the test's own. Under iptables the
// tools are core iptables as OpenWrt ships it: without the addrtype match
// (a wrapper refuses it as the real tool does where the match is missing).
//
// A connection that carries the LAN HTTP proxy's mark is refused toward
// every address of the router (every loopback spelling, LAN, WAN, ULA, the
// IPv4-mapped forms a v6 socket dials, one added after the guard went in)
// and nowhere else; the engines' own mark and unmarked connections pass. The
// transparent proxy's rules come and go without it. Whatever an earlier run
// left (an older release's form, a rule above the jump, a second jump, the
// other backend's guard) is replaced in place: a client dialling the
// router with the mark all the while never gets through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/strf.h"
#include "core/engine/socket_marks.h"
#include "lan_proxy_rig.h"
#include "support/wait_until.h"
#include "tproxy_test_env.h"

namespace korb::lan_guard_kernel {
namespace {

using namespace std::chrono_literals;
using testing::FirewallRouter;
using testing::NetNamespace;
using testing::ToolDir;

constexpr int kPort = 2323;
const std::string kRefused = "Connection refused";

// "connected", or why the connect from ns with this socket mark failed. An
// address with a colon is dialled from an IPv6 socket, so "::ffff:…" is the
// IPv4-mapped form an engine's dual-stack socket uses.
std::string dialWithMark(const std::string& address, int mark) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
  timeval limit{3, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  const std::string out = rc == 0 ? "connected" : std::string(std::strerror(errno));
  ::close(fd);
  return out;
}

std::string connectWithMark(const NetNamespace& ns, const std::string& address, int mark) {
  return ns.onThread([&] { return dialWithMark(address, mark); });
}

// A tool run in ns with this standard input; its output, or why it failed.
std::string feed(const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& input) {
  testing::NetnsRunner runner(ns.name());
  Command c;
  c.argv = argv;
  c.input = input;
  c.timeout = 10s;
  auto r = runner.run(c);
  if (!r) return "error: " + r.error().message();
  return r->ok() ? "" : r->errorText() + ": " + r->combined();
}

// A client on the router that dials its LAN address and loopback with the
// mark, over and over, until stopped. A refused dial takes a second (the
// kernel's answer to the first SYN reaches a socket still busy in its
// connect, and only the retry's refusal ends it), so each dial is a fresh
// non-blocking socket whose SYN leaves at once, and the dialler only looks
// whether any of the last ones got through: a gap of a millisecond or two
// lets one pass.
class Dialler {
 public:
  explicit Dialler(const NetNamespace& ns) : thread_([this, &ns] { ns.onThread([this] { run(); }); }) {}
  ~Dialler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<long> dials{0}, through{0};

 private:
  struct Dial {
    int fd;
    std::chrono::steady_clock::time_point at;
  };

  static int start(const char* address) {
    const bool v6 = std::strchr(address, ':') != nullptr;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int mark = kLanRelayMark;
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(kPort);
      inet_pton(AF_INET6, address, &a6->sin6_addr);
      len = sizeof(*a6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(kPort);
      inet_pton(AF_INET, address, &a4->sin_addr);
      len = sizeof(*a4);
    }
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    return fd;
  }

  void run() {
    std::vector<Dial> open;
    while (!stop_.load()) {
      for (const char* address : {"192.168.50.1", "::1"}) {
        open.push_back({start(address), std::chrono::steady_clock::now()});
        ++dials;
      }
      std::vector<pollfd> polled;
      for (const Dial& d : open) polled.push_back({d.fd, POLLOUT, 0});
      (void)::poll(polled.data(), polled.size(), 1);
      const auto old = std::chrono::steady_clock::now() - 200ms;
      std::vector<Dial> left;
      for (size_t i = 0; i < open.size(); ++i) {
        int err = -1;
        socklen_t len = sizeof(err);
        const bool done = (polled[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        if (done && ::getsockopt(open[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++through;
        if (done || open[i].at < old) {
          ::close(open[i].fd);
        } else {
          left.push_back(open[i]);
        }
      }
      open.swap(left);
    }
    for (const Dial& d : open) ::close(d.fd);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TProxyLanGuard : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!ipt()) return;
    if (::access(("/usr/sbin/" + GetParam()).c_str(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    for (const char* tool : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) provide(tool);
    // For the other backend's guard an earlier run may have left.
    tools_.link("nft", "/usr/sbin/nft");
  }
  // One of the tools as the controller sees it: the real one of this kind
  // behind a wrapper that refuses the addrtype match.
  void provide(const std::string& name) const {
    const std::string kind = GetParam().substr(std::string("iptables-").size());
    const std::string tool = name.substr(0, name.find('-')), real = strf("/usr/sbin/%s-%s", tool, kind);
    if (!name.ends_with("-restore")) {
      tools_.script(name, strf("case \" $* \" in *addrtype*)\n"
                               "  echo \"%s v1.8.9 (%s): Couldn't load match \\`addrtype':No such file or "
                               "directory\" >&2\n  exit 1;;\nesac\nexec %s \"$@\"\n",
                               tool, kind, real));
      return;
    }
    tools_.script(name, strf("input=$(/bin/cat)\ncase \"$input\" in *addrtype*)\n"
                             "  echo \"%s-restore v1.8.9 (%s): Couldn't load match \\`addrtype':No "
                             "such file or directory\" >&2\n  exit 1;;\nesac\n"
                             "printf '%%s\\n' \"$input\" | %s-restore \"$@\"\n",
                             tool, kind, real));
  }
  bool ipt() const { return GetParam() != "nft"; }
  std::string toolDir() const { return ipt() ? tools_.path() : ""; }
  std::string backend() const { return ipt() ? "ipt" : "nft"; }
  // The real tool, for what the test itself plants.
  std::string real(const std::string& tool, const std::string& suffix = "") const {
    return ipt() ? strf("/usr/sbin/%s-%s%s", tool, GetParam().substr(9), suffix) : "/usr/sbin/" + tool + suffix;
  }

  // What the namespace holds of the guard, in the backend's own words.
  std::string guard(const FirewallRouter& r) const {
    if (!ipt()) return r.run({"nft", "list", "table", "inet", "razizizeru_guard"});
    return r.run({real("iptables"), "-t", "filter", "-S"}) + r.run({real("ip6tables"), "-t", "filter", "-S"});
  }
  // How many connections the guard refused, by its counter: a guard that
  // is loaded again counts from zero.
  long refusals(const FirewallRouter& r) const {
    std::string out;
    if (!ipt()) {
      out = r.run({"nft", "list", "table", "inet", "razizizeru_guard"});
      const size_t at = out.find("counter packets ");
      return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 16);
    }
    out = r.run({real("iptables"), "-t", "filter", "-L", "TD_GUARD", "-v", "-n", "-x"});
    const size_t at = out.find("\n", out.find("pkts"));
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 1);
  }
  // Whatever an earlier run may have left of the guard: an older form in
  // this backend, and the other backend's guard. Each step is one
  // transaction and keeps the mark refused, so any gap a test sees is the
  // controller's.
  void plantOlderGuard(const FirewallRouter& r) const {
    if (ipt()) {
      for (bool v6 : {false, true}) {
        const std::string t =
            "*filter\n:TD_GUARD - [0:0]\n-A TD_GUARD -m mark --mark 0xfe -m addrtype --dst-type LOCAL -j REJECT\n"
            "-I OUTPUT 1 -j TD_GUARD\n-I OUTPUT 1 -p udp --dport 9 -j ACCEPT\n-A OUTPUT -j TD_GUARD\nCOMMIT\n";
        ASSERT_EQ(feed(r.ns, {real(v6 ? "ip6tables" : "iptables", "-restore"), "--noflush"}, t), "");
      }
      ASSERT_EQ(feed(r.ns, {"nft", "-f", "-"}, buildNftGuardOfOlderRelease()), "");
      return;
    }
    ASSERT_EQ(feed(r.ns, {"nft", "-f", "-"}, buildNftGuardOfOlderRelease()), "");
    for (const char* tool : {"iptables", "ip6tables"}) {
      ASSERT_EQ(feed(r.ns,
                     {"sh", "-c",
                      strf("%s -N TD_GUARD 2>/dev/null; %s -A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT && "
                           "%s -I OUTPUT 1 -j TD_GUARD",
                           tool, tool, tool)},
                     ""),
                "");
    }
  }
  static std::string buildNftGuardOfOlderRelease() {
    return "table inet razizizeru_guard\ndelete table inet razizizeru_guard\n"
           "table inet razizizeru_guard {\n  chain output {\n    type filter hook output priority filter; policy "
           "accept;\n    meta mark 0x000000fe fib daddr type local reject\n  }\n}\n";
  }

  ToolDir tools_;
};

TEST_P(TProxyLanGuard, RefusesTheMarkTowardEveryAddressOfTheRouterOnly) {
  FirewallRouter r(toolDir());
  if (!r.ready()) GTEST_SKIP() << "cannot create a network namespace here: " << r.ns.error();
  r.proxy->setEngine(backend());
  if (ipt()) {
    // The tools the controller sees lack the match, as core iptables does.
    Command c{{"iptables", "-t", "filter", "-A", "OUTPUT", "-m", "addrtype", "--dst-type", "LOCAL", "-j", "ACCEPT"},
              std::nullopt,
              std::nullopt,
              10s};
    auto refused = r.runner->run(c);
    ASSERT_TRUE(refused && !refused->ok() && refused->err.find("addrtype") != std::string::npos);
  }
  NetNamespace outside;
  ASSERT_TRUE(r.ns.ip({"addr", "add", "192.168.50.1/24", "dev", "br-lan"}));
  ASSERT_TRUE(r.ns.ip({"addr", "add", "fd00:50::1/64", "dev", "br-lan", "nodad"}));
  ASSERT_TRUE(testing::vethLink(r.ns, "wan", "100.64.0.2/24", outside, {"100.64.0.1/24"}));
  ASSERT_TRUE(r.ns.ip({"addr", "add", "fd00:64::2/64", "dev", "wan", "nodad"}));
  ASSERT_TRUE(outside.ip({"addr", "add", "fd00:64::1/64", "dev", "up0", "nodad"}));
  testing::PortListener router4(r.ns, "0.0.0.0", kPort), router6(r.ns, "::", kPort);
  testing::PortListener peer4(outside, "0.0.0.0", kPort), peer6(outside, "::", kPort);
  ASSERT_TRUE(router4.ok() && router6.ok() && peer4.ok() && peer6.ok());

  // Without the guard the mark goes anywhere.
  EXPECT_EQ(connectWithMark(r.ns, "192.168.50.1", kLanRelayMark), "connected");

  ASSERT_TRUE(r.proxy->EnsureLanGuard());
  EXPECT_TRUE(r.log.contains(strf("[Proxy] 内网 HTTP 代理的直连出口已禁止连接路由器本机（%s）", backend())));
  // The transparent proxy's rules come and go without it.
  ASSERT_TRUE(r.proxy->Enable({}));
  r.proxy->Disable();
  // Gained after the guard went in.
  ASSERT_TRUE(r.ns.ip({"addr", "add", "10.77.0.1/32", "dev", "br-lan"}));
  ASSERT_TRUE(r.ns.ip({"addr", "add", "fd00:77::1/128", "dev", "br-lan", "nodad"}));
  const std::vector<std::string> routerAddresses = {
      "127.0.0.1",
      "127.0.0.2",
      "127.255.255.254",
      "0.0.0.0",
      "192.168.50.1",
      "100.64.0.2",
      "10.77.0.1",
      "::1",
      "::",
      "fd00:50::1",
      "fd00:64::2",
      "fd00:77::1",
      "::ffff:127.0.0.1",
      "::ffff:127.0.0.2",
      "::ffff:192.168.50.1",
      "::ffff:10.77.0.1",
      "::ffff:100.64.0.2",
  };
  for (const auto& address : routerAddresses) {
    EXPECT_EQ(connectWithMark(r.ns, address, kLanRelayMark), kRefused) << address;
    EXPECT_EQ(connectWithMark(r.ns, address, kBypassMark), "connected") << address;
    EXPECT_EQ(connectWithMark(r.ns, address, 0), "connected") << address;
  }
  for (const char* address : {"100.64.0.1", "fd00:64::1", "::ffff:100.64.0.1"}) {
    EXPECT_EQ(connectWithMark(r.ns, address, kLanRelayMark), "connected") << address;
  }
  EXPECT_EQ(router4.accepted() + router6.accepted(), 2 * static_cast<int>(routerAddresses.size()) + 1);

  // The service's stop takes it, and nothing else is left.
  r.proxy->RemoveLanGuard();
  EXPECT_EQ(connectWithMark(r.ns, "::1", kLanRelayMark), "connected");
  EXPECT_EQ(connectWithMark(r.ns, "192.168.50.1", kLanRelayMark), "connected");
  if (ipt()) {
    EXPECT_EQ(guard(r).find("TD_GUARD"), std::string::npos) << guard(r);
  } else {
    EXPECT_EQ(r.ruleset(), "");
  }
}

// Under iptables the guard stands only in both families: without
// ip6tables or ip6tables-restore the check fails, told once, and the IPv4
// half it loaded stays, though the mark still reaches the router's IPv6
// address. With the tool back the next check puts the IPv6 half in.
class TProxyLanGuardIpt : public TProxyLanGuard {};

TEST_P(TProxyLanGuardIpt, FailsWithoutItsIPv6HalfAndStandsWithBoth) {
  for (const std::string missing : {"ip6tables-restore", "ip6tables"}) {
    SCOPED_TRACE(missing);
    FirewallRouter r(toolDir());
    if (!r.ready()) GTEST_SKIP() << "cannot create a network namespace here: " << r.ns.error();
    ASSERT_TRUE(r.ns.ip({"addr", "add", "192.168.50.1/24", "dev", "br-lan"}));
    ASSERT_TRUE(r.ns.ip({"addr", "add", "fd00:50::1/64", "dev", "br-lan", "nodad"}));
    testing::PortListener router4(r.ns, "0.0.0.0", kPort), router6(r.ns, "::", kPort);
    ASSERT_TRUE(router4.ok() && router6.ok());
    r.proxy->setEngine("ipt");
    ASSERT_EQ(::unlink((tools_.path() + "/" + missing).c_str()), 0);

    for (int i = 0; i < 3; ++i) {
      auto st = r.proxy->EnsureLanGuard();
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(missing), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(r.log.matching("[Proxy] ⚠ 内网 HTTP 代理防护规则加载失败: ").size(), 1u) << r.log.text();
    EXPECT_EQ(connectWithMark(r.ns, "192.168.50.1", kLanRelayMark), kRefused);
    EXPECT_EQ(connectWithMark(r.ns, "fd00:50::1", kLanRelayMark), "connected");

    provide(missing);
    ASSERT_TRUE(r.proxy->EnsureLanGuard());
    EXPECT_EQ(connectWithMark(r.ns, "fd00:50::1", kLanRelayMark), kRefused);
    EXPECT_EQ(router4.accepted() + router6.accepted(), 1);
  }
}

// Whatever an earlier run left, one guard stands after the first check, in
// the form of this release; later checks and a new start (a controller that
// finds the guard of the one before) leave it as it is.
TEST_P(TProxyLanGuard, ReplacedInPlaceWhateverItFinds) {
  FirewallRouter r(toolDir());
  if (!r.ready()) GTEST_SKIP() << "cannot create a network namespace here: " << r.ns.error();
  r.proxy->setEngine(backend());
  testing::PortListener router4(r.ns, "0.0.0.0", kPort);
  ASSERT_TRUE(router4.ok());
  plantOlderGuard(r);
  const std::string planted = guard(r);

  ASSERT_TRUE(r.proxy->EnsureLanGuard());
  const std::string now = guard(r);
  if (ipt()) {
    for (const char* reject : {"icmp-port-unreachable", "icmp6-port-unreachable"}) {
      const std::string want = strf(
          "-N TD_GUARD\n-A OUTPUT -j TD_GUARD\n-A OUTPUT -p udp -m udp --dport 9 -j ACCEPT\n"
          "-A TD_GUARD -o lo -m mark --mark 0xfe -j REJECT --reject-with %s\n",
          reject);
      EXPECT_NE(now.find(want), std::string::npos) << "planted:\n" << planted << "now:\n" << now;
    }
    EXPECT_EQ(now.find("addrtype"), std::string::npos) << now;
    EXPECT_EQ(r.run({"nft", "list", "tables"}).find("razizizeru_guard"), std::string::npos);
  } else {
    EXPECT_NE(now.find("meta mark 0x000000fe fib daddr type local counter packets"), std::string::npos) << now;
    for (const char* tool : {"iptables", "ip6tables"}) {
      EXPECT_EQ(r.run({tool, "-t", "filter", "-S"}).find("TD_GUARD"), std::string::npos) << tool;
    }
  }

  // Refusals count up from here; a guard loaded again would start over.
  ASSERT_EQ(connectWithMark(r.ns, "127.0.0.1", kLanRelayMark), kRefused);
  ASSERT_EQ(connectWithMark(r.ns, "127.0.0.1", kLanRelayMark), kRefused);
  const long refused = refusals(r);
  EXPECT_GE(refused, 2);
  const std::string standing = guard(r);
  const size_t logged = r.log.messages().size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.proxy->EnsureLanGuard());
  EXPECT_EQ(r.log.messages().size(), logged) << r.log.text();

  TransparentProxy restarted(r.cfg, std::make_shared<Env>(r.runner, nullptr, r.root.path()),
                             testing::lanInterfacesOf(r.ns));
  restarted.setEngine(backend());
  ASSERT_TRUE(restarted.EnsureLanGuard());
  ASSERT_TRUE(restarted.EnsureLanGuard());
  EXPECT_EQ(guard(r), standing);
  EXPECT_EQ(refusals(r), refused);
  EXPECT_EQ(router4.accepted(), 0);
}

// While the guard is replaced, again and again, a client on the router
// dials its LAN address and loopback with the mark as fast as it can: none
// of its connections may get through. Each round starts as a new run
// would, finding an older guard and the other backend's.
TEST_P(TProxyLanGuard, NoGapWhileItIsReplaced) {
  FirewallRouter r(toolDir());
  if (!r.ready()) GTEST_SKIP() << "cannot create a network namespace here: " << r.ns.error();
  ASSERT_TRUE(r.ns.ip({"addr", "add", "192.168.50.1/24", "dev", "br-lan"}));
  testing::PortListener router4(r.ns, "0.0.0.0", kPort), router6(r.ns, "::", kPort);
  ASSERT_TRUE(router4.ok() && router6.ok());
  r.proxy->setEngine(backend());
  ASSERT_TRUE(r.proxy->EnsureLanGuard());

  Dialler dialler(r.ns);
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    plantOlderGuard(r);
    TransparentProxy run(r.cfg, std::make_shared<Env>(r.runner, nullptr, r.root.path()),
                         testing::lanInterfacesOf(r.ns));
    run.setEngine(backend());
    // The dialler is at work before each replacement.
    const long before = dialler.dials.load();
    ASSERT_TRUE(testing::waitUntil([&] { return dialler.dials.load() > before + 10; }, 30s));
    ASSERT_TRUE(run.EnsureLanGuard()) << round;
  }
  dialler.stop();
  EXPECT_EQ(dialler.through.load(), 0) << "of " << dialler.dials.load() << " dials";
  EXPECT_EQ(router4.accepted() + router6.accepted(), 0);
  EXPECT_EQ(r.log.matching("防护规则加载失败").size(), 0u) << r.log.text();
}

std::string toolsName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n) c = c == '-' ? '_' : c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(Tools, TProxyLanGuard, ::testing::Values("nft", "iptables-legacy", "iptables-nft"), toolsName);
// nftables guards both families in one table.
INSTANTIATE_TEST_SUITE_P(Tools, TProxyLanGuardIpt, ::testing::Values("iptables-legacy", "iptables-nft"), toolsName);

}  // namespace
}  // namespace korb::lan_guard_kernel
