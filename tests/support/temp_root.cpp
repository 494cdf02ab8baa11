#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/files.h"
#include "support/test_support.h"

namespace korb::testing {

namespace {
std::string makeTemp() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tandu-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TempRoot::TempRoot() : dir_(makeTemp()), env_(std::make_shared<const Env>(nullptr, nullptr, dir_)) {}

TempRoot::~TempRoot() { removeTree(dir_); }

EnvPtr TempRoot::envWith(std::shared_ptr<CommandRunner> runner, std::shared_ptr<const Clock> clock) const {
  return std::make_shared<const Env>(std::move(runner), std::move(clock), dir_);
}

void TempRoot::write(const std::string& absolute, const std::string& content, int mode) const {
  std::string p = at(absolute);
  (void)makeDirs(dirName(p));
  // A link to something outside the root (a tool of the machine's, linked
  // in to stand beside the test's own) is replaced, never written through:
  // a test writes under its root only.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::weakly_canonical(p, ec);
    if (ec || !target.string().starts_with(std::filesystem::weakly_canonical(dir_, ec).string() + "/")) {
      ::unlink(p.c_str());
    }
  }
  if (!writeFile(p, content, static_cast<mode_t>(mode))) throw std::runtime_error("write failed: " + p);
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempRoot::read(const std::string& absolute) const {
  auto r = readFile(at(absolute));
  return r ? *r : std::string();
}

TempDir::TempDir() : dir_(makeTemp()) {}
TempDir::~TempDir() { removeTree(dir_); }

}  // namespace korb::testing
