// The unzip tool's part in unpacking a release. The tool only inflates: it
// writes the entry's bytes to a pipe ("unzip -p"), so it never makes a file,
// link or directory of its own, and the service writes them out, counting.
// A zip bomb thus costs at most the cap, whatever sizes its directory
// declares (the tool inflates past a declared size without complaint).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

namespace korb {

// Writes entry name of archive to path (created anew, mode 0755) through the
// unzip tool that env's commands find, within timeout and until cancel
// fires. More than maxBytes ends the tool at once with unpackCapError. On any
// failure nothing is left at path; the errors read like a command's ("exec:
// "unzip": executable file not found in $PATH", "exit status 11", "signal:
// killed") or "创建文件失败: %w", "写入文件失败: %w". output, when given,
// receives the end of what the tool wrote to its standard error.
Status unzipEntryToFile(const Env& env, const std::string& archive, const std::string& name, const std::string& path,
                        int64_t maxBytes, std::chrono::milliseconds timeout, const StopSignal* cancel,
                        std::string* output = nullptr);

}  // namespace korb
