// Runs a piece of the test in a forked child, for work that changes what the
// whole process sees (entering a namespace, mounting): the child has only the
// calling thread, ends with _exit, and hands back the text fn returned.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace korb::testing {

// enter runs first in the child; an error text from it ends the child with
// that text as the failure. fn must not rely on destructors for anything the
// parent looks at.
Result<std::string> runForked(const std::function<std::string()>& enter, const std::function<std::string()>& fn,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

// fn in a child with a mount namespace of its own whose mounts do not
// propagate back, so it may mount tmpfs anywhere; they vanish with it.
// Fails (before fn runs) where the process may not unshare, as without root.
Result<std::string> inMountNamespace(const std::function<std::string()>& fn,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Mounts a fresh tmpfs at dir (made first); "" or why not.
std::string mountTmpfs(const std::string& dir);

}  // namespace korb::testing
