/*
 * Builds a small certificate chain by running the openssl tool three times: a self-signed CA, a
 * server key with its signing request, and the server certificate signed by that CA. The order
 * matters, as the last step reads the files the first two wrote. All files share one temporary
 * directory, which the destructor removes.
 */
#include "support/test_ca.h"

#include <cstdlib>
#include <stdexcept>

#include "base/command.h"
#include "base/files.h"
#include "support/test_support.h"

namespace korb::testing {

namespace {

void openssl(const std::vector<std::string>& args) {
  Command c;
  c.argv = {"openssl"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.timeout = std::chrono::seconds(30);
  auto r = SystemCommandRunner().run(c);
  if (!r || !r->ok()) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + (r ? r->combined() : r.error().message()));
  }
}

std::string makeDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tandu-ca-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : dir_(makeDir()) {
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";
  const std::string caKey = dir_ + "/ca.key", csr = dir_ + "/server.csr", ext = dir_ + "/server.ext";
  // Shared by both key-making steps; -nodes leaves the keys unencrypted, so openssl does not stop
  // to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", caFile_, "-days", "2", "-subj", "/CN=tandu test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);
  std::vector<std::string> req = {"req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", keyFile_, "-out", csr, "-subj", "/CN=127.0.0.1"});
  openssl(req);
  // The names go in at signing time through this file, because the request carries only a subject,
  // and clients match an IP address against subjectAltName.
  if (!writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n", 0600)) {
    throw std::runtime_error("cannot write " + ext);
  }
  openssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey, "-CAcreateserial", "-out", certFile_, "-days",
           "2", "-extfile", ext});
}

TestCertificateAuthority::~TestCertificateAuthority() { removeTree(dir_); }

const TestCertificateAuthority& testCA() {
  // Built on first use, and safely so when threads race for it; if the constructor throws, the
  // next call tries again.
  static const TestCertificateAuthority ca;
  return ca;
}

}  // namespace korb::testing
