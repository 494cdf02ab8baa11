/*
 * Builds keys and certificates in memory and hands them out as PEM text. OpenSSL objects stay
 * inside these functions, which pass them on as raw pointers: readKey gives its caller a key to
 * free, and bioText takes over the BIO it is given. Failures surface as std::runtime_error.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korb::testing {

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("test key unreadable");
  return key;
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both throw.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

}  // namespace

std::string makeKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EC key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  EVP_PKEY_free(key);
  return bioText(bio);
}

CertificatePair makeCertificate(const CertificateOptions& options) {
  CertificatePair pair;
  pair.keyPem = makeKeyPem();
  EVP_PKEY* key = readKey(pair.keyPem);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions such as
  // subjectAltName.
  check(X509_set_version(x, 2), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), 1), "serial");
  check(ASN1_TIME_set_string_X509(X509_getm_notBefore(x), options.notBefore.c_str()), "notBefore");
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x), options.notAfter.c_str()), "notAfter");
  // This pointer belongs to x and is not freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0),
        "CN");
  // Issuer and subject are the same name, and the key signs its own certificate below, which makes
  // it self-signed.
  check(X509_set_issuer_name(x, name), "issuer");
  check(X509_set_pubkey(x, key), "pubkey");
  if (!options.subjectAltNames.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, options.subjectAltNames.c_str());
    if (!ext) throw std::runtime_error("SAN");
    check(X509_add_ext(x, ext, -1), "add SAN");
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field is set, since the signature covers them all. X509_sign returns
  // the signature's length, not 1, so check() would not fit here.
  if (X509_sign(x, key, EVP_sha256()) <= 0) throw std::runtime_error("sign");
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, x), "cert PEM");
  pair.certPem = bioText(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pair;
}

std::string encryptKeyPem(const std::string& keyPem, const std::string& passphrase) {
  EVP_PKEY* key = readKey(keyPem);
  BIO* bio = BIO_new(BIO_s_mem());
  // PKCS#8 output takes the passphrase by pointer and length, so no callback is needed to ask for
  // it.
  check(PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase.data(),
                                      static_cast<int>(passphrase.size()), nullptr, nullptr),
        "encrypted key");
  EVP_PKEY_free(key);
  return bioText(bio);
}

}  // namespace korb::testing
