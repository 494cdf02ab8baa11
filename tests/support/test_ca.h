// A certificate authority made for the test run, and a server certificate
// it issued for 127.0.0.1 and localhost, so loopback HTTPS servers can be
// verified the way real ones are. Made once per test binary with the
// openssl tool; the files live until the binary ends.
#pragma once

#include <string>

namespace korb::testing {

class TestCertificateAuthority {
 public:
  TestCertificateAuthority();  // throws when openssl fails
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& caFile() const { return caFile_; }      // PEM, to trust
  const std::string& certFile() const { return certFile_; }  // the server's chain
  const std::string& keyFile() const { return keyFile_; }    // the server's key

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
};

const TestCertificateAuthority& testCA();

}  // namespace korb::testing
