// Files the service owns: whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korb {

// The whole file; errors read "open PATH: no such file or directory".
Result<std::string> readFile(const std::string& path);
// The whole file when it holds at most maxBytes; a larger one fails
// ("read PATH: larger than N bytes") with no more than maxBytes + 1 read.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes);

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
// Exists and is anything but a directory (a link is followed).
bool isNonDirectory(const std::string& path);
// A regular file this process may execute (a link is followed).
bool isExecutableFile(const std::string& path);

// mkdir -p with the given mode for the directories it creates.
Status makeDirs(const std::string& dir, mode_t mode = 0755);

// Replaces path with data so that a reader (or a power cut) sees the old file
// or the new one, never a mixture: a temp file in the same directory, fsync,
// chmod to mode, rename, fsync of the directory. The temp file is removed on
// every failure path; one that a killed process left is cleared by
// sweepStaleTempFiles, which the first replacement of a path runs.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Removes the temporary files writeFileAtomic leaves beside path when the
// process dies during a write (path's name, ".tmp-" and 16 hex digits; no
// other name is touched). Gives how many were removed.
int removeStaleTempFiles(const std::string& path);
// removeStaleTempFiles once per path in the life of this process: at the
// start, by the owner that reads the file, or else before the first
// replacement of it. Temp files are only ever this process's own after
// that, so a later write in progress is never swept away. Gives how many
// were removed (0 on later calls).
int sweepStaleTempFiles(const std::string& path);

// A file replaced by text written piece by piece: the pieces go to a temp
// file in the same directory, created with mode, which commit renames over
// path; until then readers see the old file, and a replacement not
// committed is removed again. The temp files are writeFileAtomic's, and
// swept the same way. Without sync nothing is forced to the disk:
// for files that are written anew before each use (engine configurations).
class StreamedFile {
 public:
  static Result<StreamedFile> create(std::string path, mode_t mode);
  StreamedFile(StreamedFile&& other) noexcept;
  StreamedFile& operator=(StreamedFile&&) = delete;
  ~StreamedFile();

  // The first failure sticks: later writes do nothing and commit gives it.
  Status write(std::string_view data);
  Status commit(bool sync);

 private:
  StreamedFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void discard();

  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  Status status_;
};

// Plain write (create or truncate), for files whose format is not ours to
// protect (engine configurations, the device identifier).
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Creates path anew for data meant for one reader: whatever is at the path
// is removed first (a link is never followed), the file is created
// exclusively with mode (the umask cannot widen or narrow it) and removed
// again when the write fails.
Status writeFileFresh(const std::string& path, std::string_view data, mode_t mode);

// Writes data to a new file named by pattern, whose "XXXXXX" before the
// last suffixLength characters mkstemps fills in: created exclusively with
// mode 0600 under a name no one can guess, removed again when the write
// fails. Gives the file's path.
Result<std::string> writePrivateTempFile(std::string pattern, int suffixLength, std::string_view data);

// Copies a file that could not be parsed to path + suffix before anything
// writes over it; gives the copy's path. For files whose original must stay
// until a save replaces it: the copy reads it whole.
Result<std::string> keepAside(const std::string& path, std::string_view suffix = ".bad");
// Renames a file that cannot be used to path + suffix, over an older one
// there, so that nothing meets it again; gives the new path. Nothing of it
// is read, whatever its size.
Result<std::string> moveAside(const std::string& path, std::string_view suffix = ".bad");

// The text of errno in Go's words ("no such file or directory").
std::string errnoText(int err);

// Go's *PathError text: "open /x: no such file or directory".
Error pathError(std::string_view op, const std::string& path, int err);

std::string dirName(const std::string& path);
std::string baseName(std::string_view path);

// Copies src's bytes to dst (created or truncated) and gives dst exactly the
// mode, whatever the umask. What was written stays on failure: a caller that
// replaces an installed binary has moved the old one aside first.
Status copyFile(const std::string& src, const std::string& dst, mode_t mode);
// copyFile with 0755, then removes src; src stays when the copy failed.
Status copyExecutableFile(const std::string& src, const std::string& dst);

}  // namespace korb
