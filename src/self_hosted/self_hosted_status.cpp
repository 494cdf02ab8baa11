/*
 * Maps the state found by a remote read to a record status, with unrecognised states becoming
 * unverified.
 */
#include "self_hosted/self_hosted_status.h"

namespace korb {

std::string selfHostedStatusForSnapshot(std::string_view state) {
  if (state == "missing") return std::string(kSelfHostedPending);
  if (state == "active") return std::string(kSelfHostedReady);
  return std::string(kSelfHostedUnverified);
}

}  // namespace korb
