// The center stand-in of tests/integration/peers/free_center.py (Python,
// with its own HMAC and AES-GCM): the signed free-subscription exchange and
// the device report over HTTPS on port 443 (the center's addresses never
// carry a port), in a network namespace of the test's own or one it is
// given; every request it gets is logged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace korb::testing {

inline const std::string kFreeClientKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline const std::string kFreeKeyId = "mais-78928620-gksdclx";
inline const std::string kFreePayload = "vless://a@hk.example.com:443#HK\ntrojan://pw@jp.example.com:443#JP\n";

bool havePythonCrypto();

class FreeCenter {
 public:
  // In a namespace of its own, or in ns when given (it must outlive this).
  explicit FreeCenter(const NetNamespace* ns = nullptr);
  ~FreeCenter();
  FreeCenter(const FreeCenter&) = delete;
  FreeCenter& operator=(const FreeCenter&) = delete;

  // Empty when the stand-in runs; else why not.
  std::string problem() const;
  // The fault of the next requests (see the script), "good" for none.
  void mode(const std::string& m) const;
  // The payload of one kind ("catalog", "verified"); kFreePayload for the
  // kinds not set.
  void payload(const std::string& kind, const std::string& text) const;
  std::vector<nlohmann::json> requests() const;
  void forgetRequests() const;

  // Runs fn on a thread inside the namespace, where "localhost:443" is the
  // stand-in.
  template <class F>
  auto inside(F fn) const {
    return ns().onThread(fn);
  }
  const NetNamespace& ns() const { return given_ ? *given_ : own_; }

 private:
  const NetNamespace* given_;
  NetNamespace own_;
  TempDir dir_;
  ChildProcess process_;
  bool ready_ = false;
};

}  // namespace korb::testing
