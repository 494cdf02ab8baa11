#include "free_center.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "subscriptions/free_subscription_secure_client.h"
#include "support/test_ca.h"

namespace korb::testing {

using namespace std::chrono_literals;

bool havePythonCrypto() {
  // A missing python3 also gives a non-zero status, so it counts as no crypto.
  return std::system("python3 -c 'from cryptography.hazmat.primitives.ciphers.aead import AESGCM' 2>/dev/null") == 0;
}

FreeCenter::FreeCenter(const NetNamespace* ns) : given_(ns) {
  // Without a namespace nothing is started and ready_ stays false.
  if (!this->ns().ok()) return;
  (void)writeFile(dir_.file("payload"), kFreePayload, 0600);
  process_.start(this->ns().command({"python3",
                                     std::string(TANDU_SOURCE_DIR) + "/tests/integration/peers/free_center.py",
                                     "--port",
                                     "443",
                                     "--cert",
                                     testCA().certFile(),
                                     "--key",
                                     testCA().keyFile(),
                                     "--client-key",
                                     kFreeClientKey,
                                     "--key-id",
                                     kFreeKeyId,
                                     "--mode-file",
                                     dir_.file("mode"),
                                     "--log",
                                     dir_.file("requests"),
                                     "--payload",
                                     dir_.file("payload"),
                                     "--version-label",
                                     std::string(kFreeExchangeVersionLabel),
                                     "--session-label",
                                     std::string(kFreeExchangeSessionLabel),
                                     "--response-label",
                                     std::string(kFreeExchangeResponseLabel)}),
                 {}, dir_.path());
  ready_ = process_.waitForStderr("ready", 20s);
}

FreeCenter::~FreeCenter() {
  process_.signal(SIGKILL);
  (void)process_.wait(5s);
}

std::string FreeCenter::problem() const {
  // Checked first, since ready_ is false in this case too and the process would be blamed.
  if (!ns().ok()) return "no network namespace: " + ns().error();
  if (!ready_) return "the stand-in did not start: " + process_.stderrText();
  return "";
}

void FreeCenter::mode(const std::string& m) const { (void)writeFile(dir_.file("mode"), m, 0600); }

// The kind becomes the file's suffix: "catalog" is written to payload.catalog, beside the default
// payload.
void FreeCenter::payload(const std::string& kind, const std::string& text) const {
  (void)writeFile(dir_.file("payload." + kind), text, 0600);
}

std::vector<nlohmann::json> FreeCenter::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(dir_.file("requests")).value_or(""));
  // One JSON object per line; parse throws on a malformed one. A missing log reads as no requests.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

void FreeCenter::forgetRequests() const { (void)writeFile(dir_.file("requests"), "", 0600); }

}  // namespace korb::testing
