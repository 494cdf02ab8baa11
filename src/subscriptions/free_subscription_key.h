// The installation's credentials for the signed free-subscription exchange:
// the key identifier (config.json, else the built-in one) and the 32-byte
// client key, read at each use from a file only the service's own user may
// read, named in config.json. Neither is ever logged or shown.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "subscriptions/subscription_service.h"

namespace korb {

struct Config;

struct FreeSubscriptionCredentials {
  std::string keyId;
  std::string clientKey;  // 43 characters of unpadded URL-safe base64
  FreeSubscriptionCredentials() = default;
  FreeSubscriptionCredentials(const FreeSubscriptionCredentials&) = delete;
  FreeSubscriptionCredentials& operator=(const FreeSubscriptionCredentials&) = delete;
  FreeSubscriptionCredentials(FreeSubscriptionCredentials&&) = default;
  FreeSubscriptionCredentials& operator=(FreeSubscriptionCredentials&&) = default;
  ~FreeSubscriptionCredentials();
};

// The credentials, or why the key is not set up: no file named, a file that
// cannot be read, is not a regular file, belongs to another user or may be
// read by its group or others, or does not hold a 32-byte key. The reasons
// name the file, never its content.
Result<FreeSubscriptionCredentials> loadFreeSubscriptionCredentials(const FreeSubscriptionKeySource& source);

}  // namespace korb
