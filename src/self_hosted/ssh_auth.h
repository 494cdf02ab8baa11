// The login methods of a self-hosted server record, in the order they are
// tried, or the reason the record cannot log in at all.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/store/records.h"
#include "self_hosted/ssh_client.h"

namespace korb {

inline constexpr size_t kSelfHostedPrivateKeyMaxBytes = 65536;

// "password" (the default): password, then keyboard-interactive answering
// the password prompts with it; "private_key": public key with the parsed
// key. Fails with the texts the servers API shows.
Result<std::vector<SshAuthMethod>> selfHostedSSHAuth(const SelfHostedServer& server);

}  // namespace korb
