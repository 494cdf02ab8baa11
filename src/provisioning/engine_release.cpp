/*
 * Finds the newest release tag from a redirect and supplies the steps for replacing an engine
 * binary: a lock, a staging name and a backup. The caller takes the lock and does the final rename
 * itself.
 */
#include "provisioning/engine_release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace korb {

std::string tagFromLocation(std::string_view location) {
  size_t slash = location.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view tag = location.substr(slash + 1);
  if (tag.empty() || tag[0] != 'v') return "";
  return std::string(tag);
}

Result<std::string> fetchLatestTag(const HttpClient& client, const std::string& releases, const CallContext& ctx) {
  HttpClientOptions opts = client.options();
  opts.followRedirects = false;
  // A time-out of 0 counts as unset here, so the call's remaining time replaces it.
  if (ctx.remaining() < opts.timeout || opts.timeout.count() == 0) opts.timeout = ctx.remaining();
  if (opts.timeout.count() <= 0) return fail("请求已取消");
  opts.maxBody = 64 << 10;  // the redirect's body is never read
  HttpRequest req{"GET", releases + "/latest", {}, {}, ctx.cancel};
  auto resp = HttpClient(opts).send(req);
  if (!resp) return fail(resp.error());
  return tagFromLocation(resp->header("location"));
}

std::string releaseAssetUrl(const std::string& releases, const std::string& tag, const std::string& asset) {
  return releases + "/download/" + tag + "/" + asset;
}

std::unique_lock<std::mutex> tryLockEngineBinaries() {
  // One mutex for the whole process. Callers must test owns_lock(), and hold the returned object
  // for as long as they work.
  static std::mutex mu;
  return std::unique_lock<std::mutex>(mu, std::try_to_lock);
}

std::string stagedBinaryPath(const std::string& target) { return target + ".new"; }

// The old backup is unlinked first because link() fails on an existing name.
Status keepBackup(const std::string& target, const std::string& backup) {
  ::unlink(backup.c_str());
  if (::link(target.c_str(), backup.c_str()) == 0) return {};
  int err = errno;
  // Only errors that mean links cannot be made here lead to a copy; others, such as a missing
  // target, are reported.
  if (err != EPERM && err != EXDEV && err != ENOTSUP && err != EOPNOTSUPP) {
    return fail(Error(strf("link %s %s: %s", target, backup, errnoText(err))));
  }
  struct stat st {};
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (auto c = copyFile(target, backup, mode); !c) {
    ::unlink(backup.c_str());
    return c;
  }
  return {};
}

}  // namespace korb
