/*
 * Reads the scripts of the fake server tools from the source tree as the program starts, installs
 * them in a test SSH server and steers them through one state directory there. Tests make or
 * remove flag files in it and read back the call log that the scripts share. installServerStandIns
 * comes first, as it makes that directory and the functions that write flags and read the log do
 * not. addDeployedServer goes further and leaves a stored record, a configuration and a running
 * flag that agree with each other.
 */
#include "integration/server_standins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "core/store/store.h"
#include "self_hosted/self_hosted_xray_config.h"
#include "support/store_edits.h"

namespace korb::testing {

namespace {

// The stand-ins are files, which tools/sandbox/own-server.sh installs too.
std::string standInFile(const std::string& name) {
  // A script that cannot be opened gives an empty string here, not an error.
  std::ifstream in(std::string(TANDU_SOURCE_DIR) + "/tests/server/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// These are filled during static initialization, so a static initializer in another source file
// cannot rely on them.
const std::string kXrayStandIn = standInFile("bin/xray");
const std::string kSystemctlStandIn = standInFile("bin/systemctl");
const std::string kFirewallCmdStandIn = standInFile("bin/firewall-cmd");
const std::string kUfwStandIn = standInFile("bin/ufw");
const std::string kCertbotStandIn = standInFile("bin/certbot");
const std::string kAptGetStandIn = standInFile("bin/apt-get");
const std::string kMoveStandIn = standInFile("bin/mv");
const std::string kInstallerFixture = standInFile("install-release.sh");
const std::string kNonRootIdStandIn = standInFile("bin/id-non-root");

void installServerStandIns(const TestSshd& sshd, bool firewalls, bool certbot) {
  ::mkdir(sshd.serverPath("/usr/local/standin").c_str(), 0755);
  sshd.installTool("xray", kXrayStandIn);
  sshd.installTool("systemctl", kSystemctlStandIn);
  if (firewalls) {
    sshd.installTool("firewall-cmd", kFirewallCmdStandIn);
    sshd.installTool("ufw", kUfwStandIn);
  }
  if (certbot) sshd.installTool("certbot", kCertbotStandIn);
}

std::string standInCalls(const TestSshd& sshd) {
  return readFile(sshd.serverPath("/usr/local/standin/calls.log")).value_or("");
}

void setStandInFlag(const TestSshd& sshd, const std::string& name, bool on) {
  const std::string path = sshd.serverPath("/usr/local/standin/" + name);
  if (on) {
    // Opening the file is enough to create it; an existing one is emptied, so a flag that carries
    // content has to be written another way.
    std::ofstream(path).flush();
  } else {
    ::unlink(path.c_str());
  }
}

int32_t addDeployedServer(const TestSshd& sshd, Store& store, int32_t xrayPort) {
  SelfHostedServer s = loginRecord(sshd);
  s.name = "vps";
  s.xrayPort = xrayPort;
  s.sni = "www.example.com";
  s.status = "pending";
  s.realityPrivateKey = "8AdU7jwKjewWFA9TogOqR0fsl8fkizPm72WXDRCxuRp";
  s.realityPublicKey = "0MsdEl33xKpNRea9mIzXF7IwYGuX6jDcOY64_I7bG3s";
  s.shortId = "a1b2c3d4";
  const int32_t id = edit(store, &StoreEdit::AddSelfHostedServer, s);
  // Built from the same record that went into the store, so port, keys and short ID match on both
  // sides.
  auto config = buildSelfHostedXrayConfig(s);
  // The directory has to exist before the file; mode 0600 because the configuration comes from a
  // record with a private key.
  if (!config || !makeDirs(sshd.serverPath("/usr/local/etc/xray")) ||
      !writeFile(sshd.serverPath(kServerXrayConfig), *config, 0600)) {
    throw std::runtime_error("cannot place the deployed server's configuration");
  }
  setStandInFlag(sshd, "xray-active", true);
  return id;
}

}  // namespace korb::testing
