/*
 * Keeps one root directory for the process, read from the environment on first use, and puts
 * absolute paths under it. Trailing slashes are cut from the root, so "/box/" and "/etc/x" join as
 * "/box/etc/x".
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace korb::paths {
namespace {

std::string& rootStorage() {
  static std::string r = [] {
    const char* env = std::getenv("TANDU_ROOT");
    std::string v = env ? env : "";
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    return v.empty() ? std::string("/") : v;
  }();
  return r;
}

}  // namespace

const std::string& root() { return rootStorage(); }

void setRootForTesting(std::string r) {
  if (r.empty()) {
    const char* env = std::getenv("TANDU_ROOT");
    r = env && *env ? env : "/";
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  rootStorage() = r;
}

std::string fixed(std::string_view absolute) {
  const std::string& r = root();
  // Relative and empty paths pass through unchanged.
  if (r == "/" || absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string out = r;
  out += absolute;
  return out;
}

std::string system(std::string_view absolute) {
  std::string under = fixed(absolute);
  // Nothing was put in front, so there is no second place to look.
  if (under == absolute) return under;
  struct stat st {};
  if (::lstat(under.c_str(), &st) == 0) return under;
  return std::string(absolute);
}

}  // namespace korb::paths
