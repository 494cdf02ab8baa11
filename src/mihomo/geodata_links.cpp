/*
 * Links the capitalised asset names to the router's files and clears old engine files out of
 * another directory. A link is made by removing what stands in its place and falling back from
 * symbolic link to hard link to copy. The clean-up first collects the paths that the geodata
 * directory's links run through, then skips every candidate found among them. Preparation reports
 * its first error; the clean-up has no result and passes over what it cannot remove.
 */
#include "mihomo/geodata_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/strf.h"
#include "core/system/logger.h"
#include "core/system/node_test_utils.h"
#include "provisioning/provisioning_service.h"

namespace korb::mihomo {

namespace {

namespace fs = std::filesystem;

// Repeated "/", "." and ".." resolved, no trailing "/".
std::string cleanPath(const std::string& path) {
  // Works on the text alone, without following links: "/a//b/../c/" becomes "/a/c/", and the loop
  // then drops the last "/" but keeps a bare "/".
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The call must return 0 on success and set errno on failure, as the system calls do.
template <class Call>
int retryEINTR(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Every path the links of dir pass through on the way to their files, and
// where they end.
std::set<std::string> linkedPaths(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path at = it->path();
    // Links to links are followed as far as the system itself would.
    for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hop) {
      fs::path next = fs::read_symlink(at, ec);
      if (ec) break;
      // A relative target counts from the directory of the link itself: "../b/x" read from "/a/l"
      // gives "/a/../b/x", stored as "/b/x".
      at = next.is_absolute() ? next : at.parent_path() / next;
      out.insert(cleanPath(at.string()));
    }
    if (auto real = fs::canonical(it->path(), ec); !ec) out.insert(real.string());
    ec.clear();
  }
  return out;
}

// The name test catches a path that is itself a step in a chain of links. The canonical test
// catches the same file reached under another name.
bool linkedTo(const std::set<std::string>& linked, const std::string& path) {
  if (linked.contains(cleanPath(path))) return true;
  std::error_code ec;
  auto real = fs::canonical(path, ec);
  return !ec && linked.contains(real.string());
}

}  // namespace

Status replaceFileWithSymlink(const std::string& target, const std::string& link) {
  struct stat info {};
  // Looked up before the removal, so a missing target leaves whatever was at link in place.
  if (::stat(target.c_str(), &info) != 0) return fail(pathError("stat", target, errno));
  if (::remove(link.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", link, errno));
  if (retryEINTR([&] { return ::symlink(target.c_str(), link.c_str()); }) == 0) return {};
  if (retryEINTR([&] { return ::link(target.c_str(), link.c_str()); }) == 0) return {};
  return copyFile(target, link, 0644);
}

Status prepareMihomoGeoData(const Env& env, const GeoDataEnsurer& ensure) {
  if (ensure) {
    if (auto st = ensure(); !st) return st;
  }
  const std::string dir = env.fixed(kGeoDataDir);
  if (auto st = makeDirs(dir, 0755); !st) return st;
  for (const auto& [upper, lower] : {std::pair{"GeoIP.dat", "geoip.dat"}, std::pair{"GeoSite.dat", "geosite.dat"}}) {
    if (auto st = replaceFileWithSymlink(dir + "/" + lower, dir + "/" + upper); !st) {
      return fail(errorf("准备 Mihomo GeoData %s 失败: %w", upper, st.error()));
    }
  }
  return {};
}

void cleanupLegacyMihomoGeoData(const Env& env, const std::string& dir) {
  if (dir.empty() || dir == ".") return;
  // Both sides are paths as the system names them, without env's root, which is added only when
  // files are touched.
  if (cleanPath(dir) == cleanPath(kGeoDataDir)) return;
  // Gathered before the first removal, while the chains of links are still whole.
  const std::set<std::string> linked = linkedPaths(env.fixed(kGeoDataDir));
  for (const char* name : {"geoip.dat", "geosite.dat", "GeoIP.dat", "GeoSite.dat", "geoip.metadb", "cache.db"}) {
    const std::string shown = cleanPath(dir) + "/" + name;
    const std::string path = env.fixed(shown);
    struct stat info {};
    // lstat looks at the name itself, so a link whose target is gone is still found and removed.
    if (::lstat(path.c_str(), &info) != 0) continue;
    // The geodata directory may reuse this very file through a link;
    // removing it would leave the engine's file dangling.
    if (linkedTo(linked, path)) continue;
    if (::remove(path.c_str()) == 0) KLOG("[Mihomo] 已清理旧版工作目录文件: %s", shown);
  }
}

}  // namespace korb::mihomo
