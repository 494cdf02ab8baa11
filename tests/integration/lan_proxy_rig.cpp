/*
 * Builds the network around a router under test and sends requests through its proxy. Server
 * sockets are opened inside a namespace by onThread and then served from ordinary threads, since a
 * socket stays in the namespace it was created in. directRouter makes the base options,
 * lanProxyRouter adds the zones and a beforeStart hook that wires the links, and guardedRouter
 * wraps that hook to swap the firewall tools. The links exist once the hook has run, so a server
 * that binds to one of their addresses has to be created after it.
 */
#include "integration/lan_proxy_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/strf.h"
#include "base/strings.h"
#include "support/raw_client.h"
#include "support/ubus_standin.h"
#include "xray_test_env.h"

namespace korb::testing {

DnsStandIn::DnsStandIn(const NetNamespace& ns, const std::string& address, std::map<std::string, std::string> answers)
    : answers_(std::move(answers)) {
  fd_ = ns.onThread([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // recvfrom gives up after 100 ms, so serve() gets back to its stop_ check when no question
  // arrives; without this the destructor's join could block for good.
  timeval tick{0, 100000};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
  // When the bind fails no thread starts, and ok() stays false for the test to see.
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (bound_) thread_ = std::thread([this] { serve(); });
}

DnsStandIn::~DnsStandIn() {
  // The thread is joined before the descriptor is closed, so serve() cannot read from a closed or
  // reused one.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void DnsStandIn::serve() {
  while (!stop_) {
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // 17 bytes is the least a question takes: a 12-byte header, the zero label, and two bytes each
    // of type and class. The -1 of a timeout ends up here too.
    if (n < 17) continue;
    ++questions_;
    // The question's name, and its type after it.
    std::string name;
    // Each label is a length byte and its text. For "nas.lan" the lengths sit at 12 and 16 and the
    // zero label at 20, so end becomes 25.
    size_t i = 12;
    while (i < static_cast<size_t>(n) && q[i] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]);
      i += q[i] + 1u;
    }
    const size_t end = i + 5;  // the zero label, type and class
    if (end > static_cast<size_t>(n)) continue;
    // Names match whatever case the client asks in, provided the keys of answers_ are lower case.
    // The reply still carries the client's spelling, as it is copied from q.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto known = answers_.find(name);
    // An A question for an IPv4 address, an AAAA one for an IPv6 address.
    const int type = q[i + 1] << 8 | q[i + 2];
    unsigned char addr[16];
    const bool v6 = known != answers_.end() && known->second.find(':') != std::string::npos;
    // 28 is AAAA and 1 is A. inet_pton comes last because it also fills addr, which the record
    // below copies only when answer is true.
    const bool answer = known != answers_.end() && type == (v6 ? 28 : 1) &&
                        inet_pton(v6 ? AF_INET6 : AF_INET, known->second.c_str(), addr) == 1;
    const char size = v6 ? 16 : 4;
    // Starting from the question's own bytes keeps its id and question count. Whatever followed
    // the question, such as an EDNS record, is cut off, which is why the authority and additional
    // counts are zeroed below.
    std::string r(reinterpret_cast<const char*>(q), end);
    r[2] = static_cast<char>(0x81);  // an answer, recursion desired
    // The low four bits are the result code: 3 says the name does not exist. A known name asked
    // for with another type gets code 0 and no record, so a resolver does not take the whole name
    // for missing.
    r[3] = static_cast<char>(known != answers_.end() ? 0x80 : 0x83);
    r[6] = 0;
    r[7] = answer ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (answer) {
      // A pointer to the question's name, the type, class IN, a TTL of 60 s.
      const char record[] = {'\xc0', '\x0c', 0, static_cast<char>(type), 0, 1, 0, 0, 0, 60, 0, size};
      r.append(record, sizeof record);
      r.append(reinterpret_cast<const char*>(addr), static_cast<size_t>(size));
    }
    (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

PortListener::PortListener(const NetNamespace& ns, const std::string& address, int port, std::string greeting)
    : greeting_(std::move(greeting)) {
  const bool v6 = address.find(':') != std::string::npos;
  fd_ = ns.onThread([v6] { return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  // The listener closes its connections first, so they can linger in TIME_WAIT on its port;
  // SO_REUSEADDR lets a later listener bind there regardless.
  int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (v6) {
    (void)::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bound_ = bound_ && ::listen(fd_, 64) == 0;
  if (bound_) thread_ = std::thread([this] { serve(); });
}

PortListener::~PortListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void PortListener::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting at most 100 ms before accept4, which would block, lets the loop notice stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the greeting goes out, so a client that has read the greeting finds itself in
    // accepted().
    ++accepted_;
    // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a SIGPIPE
    // that would end the test process.
    if (!greeting_.empty()) (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

OutsideServer::OutsideServer(const NetNamespace& ns) {
  srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("outside", "text/plain"); });
  port_ = ns.onThread([this] { return srv_.bind_to_any_port(kWANNeighbour); });
  if (port_ > 0) thread_ = std::thread([this] { srv_.listen_after_bind(); });
}

OutsideServer::~OutsideServer() {
  // listen_after_bind returns once the server is stopped, so stop() has to come before the join.
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

Status LanProxyRouter::build(const NetNamespace& router) {
  for (const auto& step :
       std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                             {"link", "add", "br-lan", "type", "bridge"},
                                             {"addr", "add", std::string(kLANRouter) + "/24", "dev", "br-lan"},
                                             {"link", "set", "br-lan", "up"}}) {
    if (auto st = router.ip(step); !st) return st;
  }
  // lanport gets no address of its own: as a port of br-lan it passes frames to the bridge, which
  // holds the router's LAN address.
  if (auto st = vethLink(router, "lanport", "", lan, {std::string(kLANClient) + "/24"}); !st) return st;
  if (auto st = router.ip({"link", "set", "lanport", "master", "br-lan"}); !st) return st;
  return vethLink(router, "wan", std::string(kWANRouter) + "/24", wan, {std::string(kWANNeighbour) + "/24"});
}

ServiceOptions directRouter(const std::string& engine) {
  ServiceOptions o = runningRouter();
  auto data = nlohmann::json::parse(o.data);
  data["active_policy_id"] = 4;  // everything direct
  data["groups"][0]["policy_id"] = 4;
  o.data = data.dump(2);
  if (engine == "clash") {
    o.config = {{"proxy_engine", "clash"}, {"proxy_engine_pinned", true}};
    o.xrayEngine.clear();
    o.mihomoEngine = true;
  }
  return o;
}

ServiceOptions lanProxyRouter(const std::string& engine, LanProxyRouter& r, Status& built) {
  ServiceOptions o = directRouter(engine);
  writeUbusRouter(r.ubus.path(), {{"lan", {"lan"}}, {"wan", {"wan", "wan6"}, true}},
                  {{"lan", "br-lan"}, {"wan", "wan"}, {"wan6", "wan"}});
  for (const auto& [k, v] : ubusEnvironment(r.ubus.path())) o.env[k] = v;
  o.files["/tmp/resolv.conf.d/resolv.conf.auto"] = strf("nameserver %s\n", kWANNeighbour);
  // r and built are captured by reference, so both must outlive the start of the service, and
  // built means nothing before the hook has run.
  o.beforeStart = [&r, &built](const NetNamespace& router, const TempRoot&, std::map<std::string, std::string>&) {
    built = r.build(router);
  };
  return o;
}

namespace {

// iptables-legacy on a PATH without ip6tables-restore: /usr/sbin's other
// tools are linked under /firewall, which replaces /usr/sbin and /sbin.
// nft is left out: the rig writes its own there, and a write through a
// link would land on the machine's.
void withoutIp6tablesRestore(const TempRoot& root, std::map<std::string, std::string>& env) {
  (void)makeDirs(root.at("/firewall"));
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/usr/sbin", ec)) {
    const std::string name = e.path().filename();
    if (name == "ip6tables-restore" || name == "nft") continue;
    (void)::symlink(e.path().c_str(), root.at("/firewall/" + name).c_str());
  }
  // The loop above may have linked these names already, and symlink does not replace an existing
  // entry, hence the unlink. xtables-legacy-multi picks its tool from the name it is called by.
  for (const char* t : {"iptables", "iptables-restore", "ip6tables"}) {
    const std::string at = root.at(strf("/firewall/%s", t));
    ::unlink(at.c_str());
    (void)::symlink("/usr/sbin/xtables-legacy-multi", at.c_str());
  }
  std::string path;
  // "/usr/sbin:/usr/bin:/sbin:/bin" becomes "/usr/bin:/bin"; the caller then puts /firewall in
  // front.
  for (std::string_view dir : splitOn(env["PATH"], ':')) {
    if (dir != "/usr/sbin" && dir != "/sbin") path += (path.empty() ? "" : ":") + std::string(dir);
  }
  env["PATH"] = path;
}

}  // namespace

void GuardedRouterTest::SetUp() {
  if (!haveV2Ray()) GTEST_SKIP() << "v2ray/v2ctl missing (apt-get install v2ray)";
}

ServiceOptions GuardedRouterTest::guardedRouter(const std::string& engine, const std::string& firewall,
                                                const std::string& moreHosts) {
  ServiceOptions o = lanProxyRouter(engine, r, built);
  const std::string hosts = etc.file("hosts"), resolv = etc.file("resolv.conf");
  (void)writeFile(hosts, "127.0.0.1 localhost\n" + moreHosts, 0644);
  (void)writeFile(resolv, "nameserver 127.0.0.1\n", 0644);
  // "guard" becomes the shell's $0, and the two files $1 and $2. After shift 2, "$@" is the
  // command that follows the prefix, and exec lets it take over the shell's process. Private
  // propagation keeps the bind mounts from reaching the machine's /etc.
  o.prefix = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && shift 2 && exec \"$@\"",
              "guard",
              hosts,
              resolv};
  if (firewall == "nft") return o;
  // The earlier hook is copied into build before beforeStart is replaced, so the links are still
  // made first.
  o.beforeStart = [build = o.beforeStart, firewall](const NetNamespace& router, const TempRoot& root,
                                                    std::map<std::string, std::string>& env) {
    build(router, root, env);
    if (firewall == "ipt-no6restore") withoutIp6tablesRestore(root, env);
    if (firewall == "nft-no-fib") {
      // The script looks for no-fib on each run, so a test can switch the refusal on and off while
      // the service runs. Other nft commands reach the real tool.
      root.write(
          "/firewall/nft",
          strf("#!/bin/sh\ncase \" $* \" in *' -f '*razizizeru_guard*)\n"
               "  [ -e '%s' ] && echo 'Error: Could not process rule: No such file or directory' >&2 && exit 1;;\n"
               "esac\nexec /usr/sbin/nft \"$@\"\n",
               root.at("/firewall/no-fib")),
          0755);
    } else {
      root.write("/firewall/nft", "#!/bin/sh\nexit 1\n", 0755);
    }
    if (firewall == "ipt-core") {
      for (const std::string t : {"iptables", "ip6tables"}) {
        root.write(
            "/firewall/" + t,
            strf("#!/bin/sh\ncase \" $* \" in *addrtype*)\n"
                 "  echo \"%s v1.8.9 (legacy): Couldn't load match \\`addrtype':No such file or directory\" >&2\n"
                 "  exit 1;;\nesac\nexec /usr/sbin/%s-legacy \"$@\"\n",
                 t, t),
            0755);
        // The restore tools take their rules on standard input, so the script has to read it whole
        // to search it, then feed it on. $(cat) strips the final newline and printf puts it back.
        root.write("/firewall/" + t + "-restore",
                   strf("#!/bin/sh\ninput=$(cat)\ncase \"$input\" in *addrtype*)\n"
                        "  echo \"%s-restore v1.8.9 (legacy): Couldn't load match \\`addrtype':No such file or "
                        "directory\" >&2\n  exit 1;;\nesac\nprintf '%%s\\n' \"$input\" | /usr/sbin/%s-legacy-restore "
                        "\"$@\"\n",
                        t, t),
                   0755);
      }
    }
    env["PATH"] = root.at("/firewall") + ":" + env["PATH"];
  };
  return o;
}

ProxyAnswer viaProxy(const NetNamespace& ns, const std::string& from, const std::string& proxy,
                     const ProxyRequest& request) {
  return ns.onThread([&] {
    std::string head = strf("%s http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", request.method,
                            request.target, request.path, request.target);
    head += request.headers;
    if (!request.body.empty()) {
      head +=
          strf("Content-Type: application/json\r\nContent-Length: %d\r\n", static_cast<int64_t>(request.body.size()));
    }
    Client c(kLanProxyPort, from, proxy);
    ProxyAnswer a;
    // The blank line that ends the headers is added here, after the optional ones. If connecting
    // or sending fails, status keeps its 0.
    a.sent = c.connected() && c.send(head + "\r\n" + request.body);
    if (a.sent) a.status = c.readAnswer(request.wait, nullptr, &a.body);
    return a;
  });
}

}  // namespace korb::testing
