// A duration as Go's time.Duration prints it: "15s", "1m0s", "6m0s",
// "1h2m3.5s", "1.5ms", "0s". Texts that quote a time-out use this form.
#pragma once

#include <chrono>
#include <string>

namespace korb {

std::string goDurationText(std::chrono::nanoseconds d);

}  // namespace korb
