#include "integration/sshd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/command.h"
#include "base/files.h"
#include "base/strings.h"
#include "support/wait_until.h"

namespace korb::testing {

namespace {

using namespace std::chrono_literals;

// The rig's own files and launcher, which tools/sandbox/own-server.sh
// shares.
std::string rigScript() { return std::string(TANDU_SOURCE_DIR) + "/tests/server/test-sshd.sh"; }

std::string readText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

std::string runForTest(const std::vector<std::string>& argv) {
  Command c{argv};
  c.timeout = 60s;
  auto res = SystemCommandRunner().run(c);
  if (!res || !res->ok()) return "";
  return res->out;
}

std::string makeSshKey(const TempDir& dir, const std::string& name, const std::string& type,
                       const std::string& passphrase) {
  runForTest({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f", dir.file(name)});
  return readText(dir.file(name));
}

TestSshd::TestSshd(SshdOptions opts) : opts_(std::move(opts)) {
  if (::geteuid() != 0) {
    error_ = "needs root for sshd and a mount namespace";
    return;
  }
  if (!isExecutableFile("/usr/sbin/sshd")) {
    error_ = "/usr/sbin/sshd is missing (openssh-server)";
    return;
  }
  port_ = freePortPair();
  writeFiles();
  if (error_.empty()) start();
}

TestSshd::~TestSshd() { stop(); }

void TestSshd::writeFiles() {
  std::vector<std::string> argv = {rigScript(), "prepare", dir_.path(),  "--port", std::to_string(port_),
                                   "--user",    kUser,     "--password", kPassword};
  for (int i = 1; i <= opts_.loopbackAddresses; ++i) {
    argv.insert(argv.end(), {"--listen", "127.0.0." + std::to_string(i)});
  }
  if (opts_.usePam) argv.insert(argv.end(), {"--pam", opts_.pamAuth});
  if (!opts_.passwordAuthentication) argv.push_back("--no-password-auth");
  if (opts_.keyboardInteractive) argv.push_back("--kbd-interactive");
  if (opts_.serverTree) argv.push_back("--tree");
  auto res = SystemCommandRunner().run(Command{argv, std::nullopt, std::nullopt, 60s});
  if (!res || !res->ok()) error_ = "cannot prepare the server's files: " + (res ? res->err : res.error().message());
}

void TestSshd::start() {
  sshd_ = std::make_unique<ChildProcess>();
  ::mkdir(dir_.file("log").c_str(), 0755);
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "-m", "/bin/bash", rigScript(), "launch", dir_.path(), opts_.serverTree ? "tree" : "",
      opts_.caBundle};
  if (opts_.netns) argv = opts_.netns->command(argv);
  sshd_->start(argv, {}, dir_.file("log"));
  // The server listens once it has read its keys; a connection tells.
  bool ended = false;
  const bool up = waitUntil(
      [&] {
        if (sshd_->wait(0ms)) return ended = true;
        auto connects = [this] {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return listening;
        };
        return opts_.netns ? opts_.netns->onThread(connects) : connects();
      },
      std::chrono::seconds(10));
  if (ended) {
    error_ = "sshd ended: " + sshd_->stderrText();
  } else if (!up) {
    error_ = "sshd did not listen: " + sshd_->stderrText();
  }
}

void TestSshd::stop() {
  if (!sshd_) return;
  // The listener only: sessions still open end with their connections.
  sshd_->signal(SIGKILL);
  sshd_->wait(5s);
  sshd_.reset();
}

size_t TestSshd::sessionProcesses() const {
  if (!sshd_) return 0;
  // Parent of every process, then the listener's descendants.
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(e.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    // "pid (comm) S ppid …"; a zombie has ended already.
    if (stat[close + 2] == 'Z') continue;
    const pid_t pid = std::atoi(name.c_str());
    names[pid] = stat.substr(open + 1, close - open - 1);
    children.emplace(std::atoi(stat.c_str() + close + 4), pid);
  }
  size_t count = 0;
  std::vector<pid_t> todo{sshd_->pid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) {
      if (names[it->second] == "sshd") ++count;
      todo.push_back(it->second);
    }
  }
  return count;
}

std::string TestSshd::hostKeyFingerprint() const {
  // "256 SHA256:… (ED25519)"
  std::string line = runForTest({"ssh-keygen", "-l", "-E", "sha256", "-f", dir_.file("host_key.pub")});
  auto parts = splitOn(trimASCIISpace(line), ' ');
  return parts.size() >= 2 ? std::string(parts[1]) : "";
}

void TestSshd::replaceHostKey() {
  stop();
  ::unlink(dir_.file("host_key").c_str());
  ::unlink(dir_.file("host_key.pub").c_str());
  runForTest({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", dir_.file("host_key")});
  start();
}

std::string TestSshd::serverPath(const std::string& path) const {
  for (const auto& [prefix, local] : {std::pair<std::string, std::string>{"/usr/local", "usr-local"},
                                      std::pair<std::string, std::string>{"/etc/systemd/system", "units"}}) {
    if (path == prefix || path.starts_with(prefix + "/")) return dir_.file(local) + path.substr(prefix.size());
  }
  return "";
}

void TestSshd::installTool(const std::string& name, const std::string& script) const {
  writeText(dir_.file("usr-local/bin/" + name), script, 0755);
}

void TestSshd::authorize(const std::string& publicKey) const {
  std::ofstream(dir_.file("authorized_keys"), std::ios::app) << publicKey;
}

}  // namespace korb::testing
