#include "api/peer_trust.h"

namespace korb {

Peer PeerTrust::classify(std::string_view address) {
  const MonoTime now = clock_.monotonic();
  std::lock_guard lk(mu_);
  if (!readAt_ || now - *readAt_ >= kReadEvery) {
    inner_ = router_.innerSide();
    readAt_ = now;
  }
  return isInnerClient(address, inner_.interfaces, inner_.wan) ? Peer::Trusted : Peer::Untrusted;
}

}  // namespace korb
