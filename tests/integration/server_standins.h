// Stand-ins for the tools of a self-hosted server that cannot run here (an
// Xray, systemd, firewalld, ufw, certbot), put into the test server's
// /usr/local/bin. They are the scripts of tests/server/bin, which
// tools/sandbox/own-server.sh installs too. Each logs its arguments, one call a line, as
// "tool [arg] [arg]…" into /usr/local/standin/calls.log. Their state lives
// in /usr/local/standin: a file "xray-active" while the xray service runs,
// "running.json" the configuration it was last started with. A test makes
// them misbehave with files there: "fail-test" (xray refuses every
// configuration), "fail-restart" (the service does not start),
// "firewalld-running", "firewall-fail" (firewall-cmd refuses a port).
#pragma once

#include <cstdint>
#include <string>

#include "integration/sshd_server.h"

namespace korb {
class Store;
}

namespace korb::testing {

// The server's Xray configuration, where the upstream installer puts it.
inline constexpr const char* kServerXrayConfig = "/usr/local/etc/xray/config.json";

// xray: "run -test -format json -config FILE" passes a file that is a JSON
// object whose "inbounds", when it has them, are an array (and not
// "fail-test"), as Xray takes "{}"; "version" names Xray 26.3.27; "x25519" prints a fixed pair in the newer labels
// (PrivateKey, Password). A configuration that holds "refuseStart": true is one the
// service cannot start with.
extern const std::string kXrayStandIn;
// systemctl: "is-active [--quiet] xray", "restart xray" (tests the
// configuration, then runs it), "enable", "disable", "daemon-reload",
// "show" (nothing: the service runs as root). With a file "engine" naming
// an Xray-like program, "restart" also runs it on the configuration (less
// what v2ray cannot serve) and "stop" ends it; no test sets one. With
// "cut-session" (removed when used), "enable" ends the SSH session it runs
// in, as a dropped connection would, and returns.
extern const std::string kSystemctlStandIn;
extern const std::string kFirewallCmdStandIn;
extern const std::string kUfwStandIn;
// certbot: "certonly" writes a pair for the --domains name under
// --config-dir/live/korb.
extern const std::string kCertbotStandIn;

// mv: the real move, which a test installs to interrupt an apply right
// after its move: "after-move" (removed when used) holds what then happens
// to the script, in order: "cut" (its SSH session ends, the script runs on)
// and signal names (TERM, INT, HUP, KILL) sent to it, or "hold" (the move
// returns only once a file "go-on" appears, within a minute). With
// "refuse-rollback", an apply's roll-back cannot move its backup back.
extern const std::string kMoveStandIn;

// apt-get: logs and succeeds; "slow-packages" holds seconds it waits first.
extern const std::string kAptGetStandIn;
// id: "-u" answers 1000, as for a login that is not root (the test
// server's account has user ID 0); every other call is the real id's.
extern const std::string kNonRootIdStandIn;

// The upstream installer as a loopback fixture serves it: it leaves the
// mark /usr/local/standin/installer-ran, so a test can tell whether it ran,
// and, as the pinned installer does, writes "{}" as the configuration when
// /usr/local/etc/xray does not exist yet.
extern const std::string kInstallerFixture;

// Installs xray and systemctl (and the others when asked) into the server.
void installServerStandIns(const TestSshd& sshd, bool firewalls = false, bool certbot = false);

// The calls logged so far; "" when none.
std::string standInCalls(const TestSshd& sshd);
// A state file of the stand-ins ("fail-test", …) made or removed.
void setStandInFlag(const TestSshd& sshd, const std::string& name, bool on);

// A server another run deployed, added to store: a REALITY record with its
// keys ("vps", www.example.com, Xray on xrayPort, status "pending"), its
// configuration on the server and Xray running on it. Returns its ID.
int32_t addDeployedServer(const TestSshd& sshd, Store& store, int32_t xrayPort);

}  // namespace korb::testing
