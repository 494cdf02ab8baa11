// A downloaded body on its way to its place. It is written to a file of
// mode 0600, created exclusively inside a fresh directory of mode 0700 that
// the service makes beside the destination, so nobody else can open, swap or
// link it while it is checked; commit() moves it over the destination only
// after the caller's checks passed. Dropped uncommitted, the file and its
// directory go away; what a killed process left is removed by
// removeStaleStaging, which every download runs first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

class StagedFile {
 public:
  // Makes the private directory and the empty file for destination; errors
  // read "创建文件失败: …".
  static Result<StagedFile> create(const std::string& destination);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Where the body lies until commit (for the caller's checks).
  const std::string& path() const { return path_; }
  const std::string& destination() const { return destination_; }
  int64_t size() const { return size_; }

  // Appends data; errors are the system's ("write …: no space left on device").
  Status write(std::string_view data);
  // Flushes the file to disk and closes it; no more writes.
  Status finish();
  // Gives the file mode and renames it over the destination.
  Status commit(mode_t mode);

 private:
  StagedFile() = default;
  void discard();

  std::string dir_;
  std::string path_;
  std::string destination_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool committed_ = false;
};

// Removes the staging folders of destination (".NAME.part-XXXXXX" beside
// it) that no StagedFile of this process owns: what a download killed on its
// way left behind, up to a whole body each. Only folders of this user are
// touched, and nothing they link to. Gives how many were removed.
int removeStaleStaging(const std::string& destination);

}  // namespace korb
