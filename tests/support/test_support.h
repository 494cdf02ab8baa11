// Helpers shared by the test binaries.
#pragma once

#include <string>

namespace korb::testing {

// A fresh temporary directory that becomes the fixed-path root for the life of
// the object; removed afterwards.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return dir_; }
  // "$ROOT" + absolute
  std::string at(const std::string& absolute) const { return dir_ + absolute; }
  // Writes a file under the root, creating its directories.
  void write(const std::string& absolute, const std::string& content, int mode = 0644) const;
  std::string read(const std::string& absolute) const;

 private:
  std::string dir_;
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
