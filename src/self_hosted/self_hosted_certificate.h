// Checks of a certificate and key uploaded from the page, made on the router
// before anything reaches a server: size and form, that the key belongs to
// the certificate, the validity period and the TLS name.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/store/records.h"

namespace korb {

struct LocalCertificate {
  int64_t notBefore = 0;  // seconds since the epoch
  int64_t notAfter = 0;
  std::string notAfterDate;  // "2036-01-31", UTC
};

// Checks tls_cert_pem and tls_key_pem of the record for tls_name. The name
// must be among the certificate's subject alternative names (a DNS name or an
// IP address); the common name is not consulted.
Result<LocalCertificate> validateLocalSelfHostedCertificate(const SelfHostedServer& s,
                                                            const Clock& clock = systemClock());

struct CertificateCheckAnswer {
  int status = 200;
  nlohmann::ordered_json body;
};

// The certificate check of the page: body is the decoded request (null when
// it could not be read within the limit); a request naming a stored server
// (found by lookup) takes its uploaded pair where the request sends none.
// Changes nothing.
CertificateCheckAnswer checkSelfHostedCertificate(const nlohmann::json& body,
                                                  const std::function<std::optional<SelfHostedServer>(int32_t)>& lookup,
                                                  const Clock& clock = systemClock());

}  // namespace korb
