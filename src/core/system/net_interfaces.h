// The operating system's network interfaces and their addresses, as the
// kernel lists them. Nothing is cached: every call asks the kernel again.
#pragma once

#include <string>
#include <vector>

namespace korb {

// One interface of the operating system: its name, whether it is
// administratively up, and its addresses as "address/prefix" in the order
// the kernel lists them (IPv6 ones too).
struct SystemInterface {
  std::string name;
  bool up = false;
  std::vector<std::string> addresses;
};

// Every interface with its flags and addresses; empty when the kernel cannot
// be asked.
std::vector<SystemInterface> listNetInterfaces();

}  // namespace korb
