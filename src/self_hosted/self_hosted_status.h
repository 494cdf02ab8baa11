// The five states of a self-hosted server record and the rules that move it
// between them (the store repairs an empty or interrupted status on load). A
// deploy owns a record while it is "deploying": nothing else may change or
// delete it then.
#pragma once

#include <string>
#include <string_view>

namespace korb {

inline constexpr std::string_view kSelfHostedPending = "pending";
inline constexpr std::string_view kSelfHostedDeploying = "deploying";
inline constexpr std::string_view kSelfHostedReady = "ready";
inline constexpr std::string_view kSelfHostedFailed = "failed";
inline constexpr std::string_view kSelfHostedUnverified = "unverified";

// Every operation but the deploy itself leaves a deploying record alone
// (edits, deletes, tests, link changes, a second deploy).
inline bool selfHostedBusy(std::string_view status) { return status == kSelfHostedDeploying; }

// The status a remote read implies: no configuration "pending", Xray running
// "ready", present but stopped or invalid "unverified".
std::string selfHostedStatusForSnapshot(std::string_view state);

}  // namespace korb
