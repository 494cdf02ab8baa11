#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/command.h"
#include "base/files.h"
#include "base/strf.h"
#include "support/forked.h"

namespace korb::testing {

namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(10);
constexpr int kInsideTimeoutMs = 30000;

Status runIP(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "ip");
  SystemCommandRunner run;
  Command c;
  c.argv = std::move(argv);
  c.timeout = kCommandTimeout;
  auto r = run.run(c);
  if (!r) return fail(r.error());
  if (!r->ok()) return fail(Error(strf("%s: %s", r->errorText(), r->combined())));
  return {};
}

// Inside a user namespace (the MIPS step runs its tests in one) "ip netns
// add" fails after it has made the file under /run/netns, which then stays
// behind on the machine: such a run asks for no namespace at all.
bool inInitialUserNamespace() {
  auto map = readFile("/proc/self/uid_map");
  if (!map) return true;
  return map->find("4294967295") != std::string::npos;
}

}  // namespace

NetNamespace::NetNamespace() {
  if (!inInitialUserNamespace()) {
    error_ = "this test runs inside a user namespace";
    return;
  }
  static std::atomic<int> counter{0};
  // Short enough for interface-like limits, unique across the developers'
  // test runs on one machine. A run that was killed leaves its namespaces
  // behind, and a later run may get the same process ID: a name that is
  // taken is skipped, never reused.
  for (int attempt = 0; attempt < 50; ++attempt) {
    name_ = strf("tdlan-%d-%d", static_cast<int>(::getpid()), counter.fetch_add(1));
    if (fileExists("/run/netns/" + name_)) continue;
    auto s = runIP({"netns", "add", name_});
    if (!s) {
      error_ = s.error().message();
      if (error_.find("File exists") != std::string::npos) continue;
      return;
    }
    error_.clear();
    created_ = true;
    if (auto up = ip({"link", "set", "lo", "up"}); !up) error_ = up.error().message();
    return;
  }
  if (error_.empty()) error_ = "no free namespace name";
}

NetNamespace::~NetNamespace() {
  if (created_) (void)runIP({"netns", "del", name_});
}

Status NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIP(argv);
}

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {SystemCommandRunner().lookPath("ip").value_or("/sbin/ip"), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void NetNamespace::enter() const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s\n", name_.c_str());
    std::abort();
  }
  ::close(fd);
}

Result<std::string> NetNamespace::inside(const std::function<std::string()>& fn) const {
  auto enter = [this]() -> std::string {
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return "cannot enter the namespace " + name_;
    return "";
  };
  return runForked(enter, fn, std::chrono::milliseconds(kInsideTimeoutMs));
}

Status vethLink(const NetNamespace& router, const std::string& routerEnd, const std::string& routerAddr,
                const NetNamespace& client, const std::vector<std::string>& clientAddrs) {
  std::vector<std::vector<std::string>> steps = {
      {"link", "add", routerEnd, "type", "veth", "peer", "name", "up0", "netns", client.name()},
      {"link", "set", routerEnd, "up"}};
  if (!routerAddr.empty()) steps.push_back({"addr", "add", routerAddr, "dev", routerEnd});
  for (const auto& step : steps) {
    if (auto st = router.ip(step); !st) return st;
  }
  for (const auto& a : clientAddrs) {
    if (auto st = client.ip({"addr", "add", a, "dev", "up0"}); !st) return st;
  }
  if (auto st = client.ip({"link", "set", "up0", "up"}); !st) return st;
  return client.ip({"link", "set", "lo", "up"});
}

}  // namespace korb::testing
