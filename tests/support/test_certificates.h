// Certificates made in the test process with OpenSSL's library: a key pair,
// a self-signed certificate with the names and validity a case needs, and
// the key in encrypted PEM form.
#pragma once

#include <string>

namespace korb::testing {

struct CertificateOptions {
  std::string subjectAltNames;  // "DNS:vpn.example,IP:192.0.2.1"; empty: none
  std::string commonName = "Korb";
  std::string notBefore = "20250101000000Z";  // ASN.1 GeneralizedTime
  std::string notAfter = "20350101000000Z";
};

struct CertificatePair {
  std::string certPem;
  std::string keyPem;
};

CertificatePair makeCertificate(const CertificateOptions& options);
// A fresh P-256 key that belongs to no certificate.
std::string makeKeyPem();
// The key encrypted with AES-256 under a passphrase (PKCS#8).
std::string encryptKeyPem(const std::string& keyPem, const std::string& passphrase);

}  // namespace korb::testing
