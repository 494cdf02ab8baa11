// Helpers shared by the test binaries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace korb::testing {

// A fresh temporary directory that serves as the fixed-path root of the
// machine env() describes; removed afterwards.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return dir_; }
  // This root with the system's programs and clock.
  const EnvPtr& env() const { return env_; }
  // This root with other programs (a scripted runner) and, when given,
  // another clock.
  EnvPtr envWith(std::shared_ptr<CommandRunner> runner, std::shared_ptr<const Clock> clock = nullptr) const;
  // "$ROOT" + absolute
  std::string at(const std::string& absolute) const { return dir_ + absolute; }
  // Writes a file under the root, creating its directories; a link there
  // that leads out of the root is replaced, not written through.
  void write(const std::string& absolute, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& absolute) const;

 private:
  std::string dir_;
  EnvPtr env_;
};

// A temporary directory (not the root), removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void removeTree(const std::string& path);

// The IDs of a list of records, or of pointers to them (0 for none), in
// order.
template <class List>
std::vector<int32_t> ids(const List& list) {
  std::vector<int32_t> out;
  for (const auto& r : list) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(r)>>) {
      out.push_back(r ? r->id : 0);
    } else {
      out.push_back(r.id);
    }
  }
  return out;
}

// The names in dir, hidden ones included, sorted.
std::vector<std::string> dirEntries(const std::string& dir);

// Runs a program of this machine (a minute at most): its standard output,
// or its combined output as the error when it does not succeed.
Result<std::string> runProgram(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt);

// Debian's v2ray, the real engine that tests load configurations into.
inline constexpr const char* kV2Ray = "/usr/bin/v2ray";

// True when text holds part somewhere (a log line, an answer).
inline bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace korb::testing
