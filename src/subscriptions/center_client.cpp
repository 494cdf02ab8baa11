#include "subscriptions/center_client.h"

namespace korb {

CenterClient NewCenterClient(const std::string& centerURL) {
  HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(15);
  return CenterClient(centerURL, "", opts);
}

}  // namespace korb
