// Helpers shared by the test binaries.
#pragma once

#include <memory>
#include <string>

#include "base/env.h"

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
  // Writes a file under the root, creating its directories.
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

}  // namespace korb::testing
