// Fixed paths of the system ("/etc/tandu-proxy/…", "/var/log/…", "/tmp/…")
// live under one root directory: "/" on a router, a sandbox directory when the
// environment variable TANDU_ROOT names one. Code never builds its own
// absolute paths; it asks here.
#pragma once

#include <string>
#include <string_view>

namespace korb::paths {

// The root in force: TANDU_ROOT when set and not empty, else "/".
const std::string& root();

// The place of a fixed path under the root ("/etc/x" -> "$ROOT/etc/x").
std::string fixed(std::string_view absolute);

// Files that describe the machine (/proc/meminfo, /sys/class/net, …): read
// from under the root when the sandbox provides them, else from the system.
std::string system(std::string_view absolute);

// Tests point the root somewhere else; "" restores the environment's choice.
void setRootForTesting(std::string root);

}  // namespace korb::paths
