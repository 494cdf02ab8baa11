// The certificate script of self-hosted servers, run by bash as a server
// runs it, in a mount namespace whose /usr/local and /etc/systemd/system are
// directories of the test (certbot and systemctl are stand-ins there that
// log how they were called). Reaching a server over SSH is not part of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/command.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_tls.h"
#include "support/test_ca.h"
#include "support/test_support.h"

namespace korb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWrapper = R"sh(#!/bin/bash
set -eu
T=$1
shift
mount --bind "$T/usr-local" /usr/local
mount --bind "$T/units" /etc/systemd/system
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
exec bash -c "$(cat "$T/script.sh")" -- "$@"
)sh";

// Logs its arguments joined by spaces and reports success whatever is asked, so tests match plain
// text such as "systemctl enable --now korb-acme-renew.timer".
constexpr const char* kSystemctl = R"sh(#!/bin/bash
printf 'systemctl %s\n' "$*" >>/usr/local/calls.log
exit 0
)sh";

// Logs each argument in its own brackets, so a test can see that a value with spaces arrived as
// one argument. Only certonly makes a pair; other subcommands succeed without touching a file. The
// pair goes to live/korb under the --config-dir given, with the --domains value as its DNS name,
// so what the script checks about the certificate has a real one to work on.
constexpr const char* kCertbot = R"sh(#!/bin/bash
{
  printf 'certbot'
  printf ' [%s]' "$@"
  printf '\n'
} >>/usr/local/calls.log
[ "$1" = certonly ] || exit 0
for a in "$@"; do
  case $a in
  --config-dir=*) dir=${a#*=} ;;
  --domains=*) name=${a#*=} ;;
  esac
done
mkdir -p "$dir/live/korb"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 90 -subj /CN=acme \
  -addext "subjectAltName=DNS:$name" -keyout "$dir/live/korb/privkey.pem" -out "$dir/live/korb/fullchain.pem" 2>/dev/null
)sh";

// The server's file system lives in t_: usr-local and units are what the script sees as /usr/local
// and /etc/systemd/system. Each run() gets a new namespace over the same two directories, so
// certificates, the mode file and the call log carry over from one run to the next within a test.
class TLSScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    if (!SystemCommandRunner().lookPath("unshare") || !SystemCommandRunner().lookPath("openssl")) {
      GTEST_SKIP() << "unshare or openssl is not installed";
    }
    // A bind mount needs an existing directory to cover.
    if (!fs::is_directory("/etc/systemd/system")) GTEST_SKIP() << "no /etc/systemd/system to cover";
    ASSERT_TRUE(makeDirs(t_.file("usr-local/bin")));
    ASSERT_TRUE(makeDirs(t_.file("units")));
    ASSERT_TRUE(writeFile(t_.file("wrapper.sh"), kWrapper, 0755));
    ASSERT_TRUE(writeFile(t_.file("usr-local/bin/systemctl"), kSystemctl, 0755));
    ASSERT_TRUE(writeFile(t_.file("usr-local/bin/certbot"), kCertbot, 0755));
  }

  // Writes the script afresh, then starts the wrapper with the test directory followed by the
  // arguments of the call. Private propagation keeps the bind mounts inside the namespace. A
  // script that exits non-zero is still a result for the caller to judge; the expectation on r is
  // for a command that could not be run.
  CommandResult run(const SelfHostedServer& s) {
    const SelfHostedTLSCall call = selfHostedTLSCall(s);
    EXPECT_TRUE(writeFile(t_.file("script.sh"), std::string(call.script), 0644));
    Command cmd;
    cmd.argv = {"unshare", "-m", "--propagation", "private", t_.file("wrapper.sh"), t_.path()};
    cmd.argv.insert(cmd.argv.end(), call.args.begin(), call.args.end());
    cmd.input = call.input;
    cmd.timeout = 120s;
    auto r = SystemCommandRunner().run(cmd);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CommandResult{};
  }

  // A path of the server as this side of the namespace sees it.
  std::string onServer(const std::string& path) const {
    // Swaps the leading /usr/local for the test's directory: /usr/local/keys/cert.pem becomes
    // usr-local/keys/cert.pem under t_. The path must start with /usr/local, as the prefix is cut
    // by length and not compared.
    return t_.file("usr-local") + path.substr(std::string("/usr/local").size());
  }
  std::string tlsRoot() const { return onServer("/usr/local/etc/xray/korb-tls"); }
  // The link's target is a path as the server sees it. Opened from here it would lead to the
  // machine's own /usr/local, so the link is read and its target mapped instead. Gives "" when
  // there is no link to read.
  std::string current(const std::string& file) const {
    std::error_code ec;
    const fs::path target = fs::read_symlink(tlsRoot() + "/current", ec);
    return ec ? std::string() : onServer(target.string()) + "/" + file;
  }
  std::string openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    auto r = SystemCommandRunner().run(Command{args, std::nullopt, std::nullopt, 30s});
    return r && r->ok() ? r->out : std::string();
  }
  // openssl's SHA-256 fingerprint, written as the records keep it.
  std::string opensslFingerprint(const std::string& cert) const {
    std::string out = openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    // The label before the "=" has to go first, since letters and digits in it would pass as hex
    // digits. Then AB:0C becomes ab0c. With no output from openssl, find gives npos, npos + 1
    // wraps to 0, and the result stays "".
    out = out.substr(out.find('=') + 1);
    std::string hex;
    for (char c : out) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    }
    return hex;
  }
  // Counts names that start with the prefix. The directory must exist, or the iterator throws, so
  // call it after a run that made it.
  size_t entries(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tlsRoot())) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  std::string calls() const { return readFile(t_.file("usr-local/calls.log")).value_or(""); }
  // The message of a refusal, which the script reports with exit status 31. For another status the
  // text starts with "exit", so a comparison with the expected message fails and shows what
  // happened.
  static std::string fail31(const CommandResult& r) {
    return r.exitCode == 31 ? std::string(trimSpace(r.err))
                            : "exit " + std::to_string(r.exitCode) + ": " + r.combined();
  }

  testing::TempDir t_;
};

SelfHostedServer selfSignedFor(const std::string& host) {
  SelfHostedServer s;
  s.host = host;
  return s;
}

TEST_F(TLSScript, SelfSignedIsMadeOnceAndGuardedByItsPin) {
  SelfHostedServer s = selfSignedFor("127.0.0.1");
  CommandResult first = run(s);
  ASSERT_EQ(first.exitCode, 0) << first.combined();
  // Stores the printed fingerprint in s; from here on s is a record with a pin, which the later
  // runs depend on.
  ASSERT_TRUE(recordSelfHostedTLSResult(s, first.combined()));
  EXPECT_EQ(s.tlsFingerprint, opensslFingerprint(current("cert.pem")));
  EXPECT_EQ(s.tlsFingerprint.size(), 64u);
  EXPECT_TRUE(first.out.ends_with("KORB_TLS_SHA256=" + s.tlsFingerprint + "\n"));
  EXPECT_NE(
      openssl({"x509", "-in", current("cert.pem"), "-noout", "-ext", "subjectAltName"}).find("IP Address:127.0.0.1"),
      std::string::npos);
  EXPECT_EQ(*readFile(tlsRoot() + "/mode"), "selfsigned\n");
  struct stat st {};
  ASSERT_EQ(::stat(current("cert.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The directory the link points to, not the link itself.
  ASSERT_EQ(::stat(fs::path(current("cert.pem")).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(entries(".work-"), 0u);  // the work directory goes on every exit

  // A rerun publishes the same certificate again.
  CommandResult again = run(s);
  ASSERT_EQ(again.exitCode, 0) << again.combined();
  SelfHostedServer reread = s;
  ASSERT_TRUE(recordSelfHostedTLSResult(reread, again.out));
  EXPECT_EQ(reread.tlsFingerprint, s.tlsFingerprint);
  // The saved certificate is reused, while each of the two runs published a directory of its own.
  EXPECT_EQ(entries("selfsigned-"), 1u);
  EXPECT_EQ(entries("certificate-"), 2u);

  SelfHostedServer otherPin = s;
  otherPin.tlsFingerprint = std::string(64, '0');
  // The saved certificate is still in place here, so this refusal comes from comparing it with the
  // pin.
  EXPECT_EQ(fail31(run(otherPin)), "Self-signed certificate fingerprint changed; restore the original certificate");

  // A lost certificate that links pin is not silently replaced.
  for (const auto& e : fs::directory_iterator(tlsRoot())) {
    // The certificate- directories stay, so the check of the published pair below still has one to
    // read.
    if (e.path().filename().string().rfind("selfsigned-", 0) == 0) fs::remove_all(e.path());
  }
  EXPECT_EQ(fail31(run(s)),
            "Saved self-signed certificate is missing; restore it from the server backup to keep existing links valid");
  EXPECT_EQ(entries("selfsigned-"), 0u);
  EXPECT_EQ(opensslFingerprint(current("cert.pem")), s.tlsFingerprint);  // the published pair stays

  // Half a directory is for the owner to sort out.
  Sha256 digest;
  // The directory of a self-signed certificate is named by the SHA-256 of its name, rebuilt here
  // to plant one with a certificate but no key.
  digest.update("127.0.0.1");
  const std::string half = tlsRoot() + "/selfsigned-" + digest.hexDigest();
  ASSERT_TRUE(makeDirs(half));
  ASSERT_TRUE(writeFile(half + "/cert.pem", "x", 0600));
  // A record without a pin, so the refusal is about the directory and not about a lost
  // certificate.
  EXPECT_EQ(fail31(run(selfSignedFor("127.0.0.1"))),
            "Incomplete self-signed certificate directory; restore or remove it before retrying");
}

TEST_F(TLSScript, UploadedAndExistingPairs) {
  const auto& ca = testing::testCA();
  SelfHostedServer up;
  up.tlsMode = "existing";
  // The PEM texts travel with the call; without this source, as in the last part of the test, the
  // script reads two paths on the server.
  up.tlsSource = "local";
  up.tlsName = "localhost";
  up.tlsCertPem = *readFile(ca.certFile());
  up.tlsKeyPem = *readFile(ca.keyFile());
  CommandResult r = run(up);
  ASSERT_EQ(r.exitCode, 0) << r.combined();
  EXPECT_EQ(*readFile(current("cert.pem")), up.tlsCertPem);
  EXPECT_EQ(*readFile(tlsRoot() + "/mode"), "existing\n");
  EXPECT_TRUE(recordSelfHostedTLSResult(up, r.out));  // nothing to record outside the self-signed mode
  EXPECT_EQ(up.tlsFingerprint, "");

  SelfHostedServer wrongName = up;
  wrongName.tlsName = "other.example";
  EXPECT_EQ(fail31(run(wrongName)), "Certificate does not cover the TLS hostname");
  SelfHostedServer wrongKey = up;
  ASSERT_TRUE(makeDirs(onServer("/usr/local/keys")));
  // Publishes an unrelated pair, so current("key.pem") yields a well-formed key that belongs to
  // another certificate.
  ASSERT_TRUE(run(selfSignedFor("10.0.0.1")).ok());
  wrongKey.tlsKeyPem = *readFile(current("key.pem"));
  EXPECT_EQ(fail31(run(wrongKey)), "TLS certificate and key do not match");

  SelfHostedServer files;
  files.tlsMode = "existing";
  files.tlsName = "localhost";
  files.tlsCertFile = "/usr/local/keys/cert.pem";
  files.tlsKeyFile = "/usr/local/keys/key.pem";
  ASSERT_TRUE(copyFile(ca.certFile(), onServer(files.tlsCertFile), 0600));
  ASSERT_TRUE(copyFile(ca.keyFile(), onServer(files.tlsKeyFile), 0600));
  r = run(files);
  ASSERT_EQ(r.exitCode, 0) << r.combined();
  EXPECT_EQ(*readFile(current("key.pem")), *readFile(ca.keyFile()));
  files.tlsCertFile = "/usr/local/keys/missing.pem";
  EXPECT_EQ(fail31(run(files)), "TLS certificate expired or invalid");
}

TEST_F(TLSScript, ACMEKeepsItsRenewalTimerUntilAnotherModeRuns) {
  SelfHostedServer acme;
  acme.host = "203.0.113.9";
  acme.tlsMode = "acme";
  acme.tlsName = "vpn.example";
  // Quote and command substitution would take effect if the address were ever evaluated by a
  // shell. /tmp is not covered by the wrapper's mounts, so a file made there inside the namespace
  // would be seen by the check below.
  acme.tlsEmail = "o'brien+$(touch /tmp/pwned)@mail.example";
  CommandResult r = run(acme);
  ASSERT_EQ(r.exitCode, 0) << r.combined();
  const std::string log = calls();
  EXPECT_NE(log.find("[--email=o'brien+$(touch /tmp/pwned)@mail.example]"), std::string::npos) << log;
  EXPECT_NE(log.find("[--domains=vpn.example]"), std::string::npos) << log;
  EXPECT_NE(log.find("[--config-dir=/usr/local/etc/korb-acme/config]"), std::string::npos) << log;
  EXPECT_NE(log.find("systemctl enable --now korb-acme-renew.timer"), std::string::npos) << log;
  EXPECT_EQ(*readFile(tlsRoot() + "/mode"), "acme\n");
  const std::string service = readFile(t_.file("units/korb-acme-renew.service")).value_or("");
  EXPECT_NE(service.find("ExecStart=/usr/local/bin/certbot renew --non-interactive"), std::string::npos) << service;
  EXPECT_NE(service.find("ExecStart=/usr/local/etc/korb-acme/deploy.sh"), std::string::npos) << service;
  EXPECT_NE(readFile(t_.file("units/korb-acme-renew.timer")).value_or("").find("OnCalendar=*-*-* 00,12:00:00"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(onServer("/usr/local/etc/korb-acme/deploy.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(onServer("/usr/local/etc/korb-acme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fileExists("/tmp/pwned"));

  // Checked before the next run because the log only grows: the disable must come from the change
  // of mode.
  EXPECT_EQ(calls().find("disable"), std::string::npos);
  ASSERT_TRUE(run(selfSignedFor("127.0.0.1")).ok());
  EXPECT_NE(calls().find("systemctl disable --now korb-acme-renew.timer"), std::string::npos) << calls();
}

TEST_F(TLSScript, RefusedCalls) {
  SelfHostedServer odd = selfSignedFor("127.0.0.1");
  odd.tlsMode = "manual";
  EXPECT_EQ(fail31(run(odd)), "Unknown TLS certificate mode");
  // A name is only ever a host name or an address; anything else could
  // smuggle more names into the certificate.
  SelfHostedServer smuggled = selfSignedFor("a.example,IP:1.2.3.4");
  // Placed in a subjectAltName list, this host would read as two entries, a.example and the
  // address 1.2.3.4.
  EXPECT_EQ(fail31(run(smuggled)), "Invalid TLS name");
  // Mode, source and name are all acceptable, which leaves the absent PEM text as the reason for
  // the refusal.
  SelfHostedServer noInput;
  noInput.tlsMode = "existing";
  noInput.tlsSource = "local";
  noInput.tlsName = "localhost";
  EXPECT_EQ(fail31(run(noInput)), "Missing uploaded TLS certificate");
}

}  // namespace
}  // namespace korb
