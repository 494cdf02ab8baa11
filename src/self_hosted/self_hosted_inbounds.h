// Reading Xray inbounds of a self-hosted server's configuration, held as a
// generic JSON value: which managed protocol an inbound is, whether its
// accounts can be managed, where they are and whether one of them is a given
// link. The readers never fail: a member that is missing or of another type
// counts as empty, and a number is read whether the file wrote it as an
// integer or a floating value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/store/records.h"

namespace korb {

// The "settings" key of an inbound's account list for a protocol id.
std::string_view shAccountField(std::string_view protocolId);
// The credential of one account for a protocol id.
std::string shCredential(const nlohmann::json& account, std::string_view protocolId);

// The managed protocol id of an inbound, or empty.
std::string shProtocol(const nlohmann::json& inbound);
// Whether the accounts of the inbound can be managed (its transport and
// settings are those this system writes).
bool shSupported(const nlohmann::json& inbound, std::string_view protocolId);
// The account objects of the inbound (an empty array when none); a
// single-user Shadowsocks inbound gives its settings as the one account.
nlohmann::json shAccounts(const nlohmann::json& inbound, std::string_view protocolId);
// The same without a copy: the list where it lies in the inbound, or the
// one-account list of a shadowsocks inbound built in holder. A server's list
// may run to thousands of accounts.
const nlohmann::json& shAccounts(const nlohmann::json& inbound, std::string_view protocolId, nlohmann::json& holder);
// The account of that inbound is the link of that server.
bool shMatches(const SelfHostedServer& s, const SelfHostedLink& l, const nlohmann::json& inbound,
               const nlohmann::json& account);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string shHash(std::string_view bytes);

}  // namespace korb
