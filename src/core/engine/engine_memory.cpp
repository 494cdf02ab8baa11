#include "core/engine/engine_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_reader.h"
#include "base/sha256.h"
#include "base/strf.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// The memory's files are small (a kept file's record, a few hundred
// refusals of at most a status line each); anything larger was not
// written here.
constexpr off_t kMaxRecordBytes = 1 << 20;

// The engine's file without its extension, and the extension.
std::pair<std::string, std::string> splitExtension(const std::string& configFile) {
  const size_t slash = configFile.rfind('/');
  const size_t dot = configFile.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
    return {configFile, ""};
  }
  return {configFile.substr(0, dot), configFile.substr(dot)};
}

// A file this code wrote: none when it is missing, an error when it is no
// longer what was written (too large to be ours, or not the JSON object
// expected). Nothing past the bound is read.
std::optional<Result<jsonf::Json>> readRecord(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_size > kMaxRecordBytes) return fail(strf("larger than %d bytes", static_cast<int64_t>(kMaxRecordBytes)));
  // Capped as well: the file may have grown since.
  auto text = readFileCapped(path, static_cast<size_t>(kMaxRecordBytes));
  if (!text) return fail(text.error());
  jsonf::ReadOptions options;
  options.maxDepth = 4;
  auto doc = jsonf::readText(*text, options);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not an object");
  return std::move(*doc);
}

// A record that cannot be read is moved where the owner can look at it,
// neither read nor copied (it may be as large as the disk), so that the
// next start does not meet it; the memory goes on without it.
void setAside(const std::string& path, std::string_view what, const Error& why) {
  if (auto aside = moveAside(path)) {
    KLOG("⚠ %s %s 无法解析，已移到 %s，不予采用: %v", what, path, *aside, why);
  } else {
    KLOG("⚠ %s %s 无法解析，不予采用: %v (%v)", what, path, why, aside.error());
  }
}

// A stable key of a link, the same in every build and on every machine
// (unlike std::hash), so that a restart finds its refusals again.
uint64_t linkKey(const std::string& link) {
  Sha256 h;
  h.update(link);
  const std::string hex = h.hexDigest();
  uint64_t key = 0;
  std::from_chars(hex.data(), hex.data() + 16, key, 16);
  return key;
}

std::optional<uint64_t> parseKey(const std::string& hex) {
  uint64_t key = 0;
  if (hex.size() != 16) return std::nullopt;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), key, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return key;
}

}  // namespace

std::string lastRunPathOf(const std::string& configFile) {
  auto [stem, ext] = splitExtension(configFile);
  return stem + ".last" + ext;
}

std::string lastRunRecordPathOf(const std::string& configFile) {
  return splitExtension(configFile).first + ".last.meta.json";
}

std::string refusedNodesPathOf(const std::string& configFile) {
  return splitExtension(configFile).first + ".refused.json";
}

int sweepEngineLeftovers(const std::string& configFile) {
  int removed = 0;
  for (const std::string& p :
       {configFile, lastRunPathOf(configFile), lastRunRecordPathOf(configFile), refusedNodesPathOf(configFile)}) {
    removed += sweepStaleTempFiles(p);
  }
  for (const char* suffix : {".check", ".restore"}) {
    const std::string p = configFile + suffix;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0) KLOG("已清理内核配置 %s 旁的 %d 个残留文件", configFile, static_cast<int64_t>(removed));
  return removed;
}

std::string engineIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return strf("%s %d %d.%d", path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
              static_cast<int64_t>(st.st_mtim.tv_nsec));
}

std::optional<HttpProxy> lanProxyOfFile(const std::optional<HttpProxy>& setting) {
  if (!setting || !setting->enabled || setting->port <= 0) return std::nullopt;
  return setting;
}

// ---- RefusedNodes

void RefusedNodes::open(const std::string& file) {
  {
    std::lock_guard lk(mu_);
    if (file == file_) return;
  }
  std::string engine;
  std::vector<Entry> entries;
  if (auto doc = readRecord(file)) {
    Status read = doc->has_value() ? Status{} : Status(fail(doc->error()));
    if (read) {
      const jsonf::Json& j = **doc;
      const jsonf::Json* list = jsonf::member(j, "refused");
      read = jsonf::read(j, "engine", engine, "refused.engine");
      if (read && list && !list->is_array()) read = fail("refused.refused: not a list");
      for (size_t i = 0; read && list && i < list->size() && entries.size() < kMaxEntries; ++i) {
        const jsonf::Json& e = (*list)[i];
        std::string link, reason;
        if (!e.is_object()) read = fail("refused.refused: not an object");
        if (read) read = jsonf::read(e, "link", link, "refused.link");
        if (read) read = jsonf::read(e, "reason", reason, "refused.reason");
        auto key = read ? parseKey(link) : std::nullopt;
        if (read && !key) read = fail(strf("refused.link: %q", link));
        if (read) entries.push_back({*key, refusalReason(reason)});
      }
    }
    if (!read) {
      setAside(file, "内核拒绝的节点记录", read.error());
      engine.clear();
      entries.clear();
    } else if (!entries.empty()) {
      KLOG("已读取内核拒绝的节点记录 %s: %d 个节点", file, static_cast<int64_t>(entries.size()));
    }
  }
  std::lock_guard lk(mu_);
  file_ = file;
  engine_ = std::move(engine);
  entries_ = std::move(entries);
}

std::string RefusedNodes::encodeLocked() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& e : entries_) {
    list.push_back({{"link", strf("%016x", e.link)}, {"reason", e.reason}});
  }
  nlohmann::ordered_json doc{{"engine", engine_}, {"refused", std::move(list)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RefusedNodes::save(const std::string& file, const std::string& text) const {
  if (file.empty()) return;
  if (auto st = writeFileAtomic(file, text, 0600); !st) KLOG("⚠ 无法保存内核拒绝的节点记录 %s: %v", file, st.error());
}

void RefusedNodes::leaveOutKnown(std::string_view logTag, const std::string& engine,
                                 const std::vector<ProxyNode>& nodes, LeftOutNodes& leftOut) {
  std::vector<std::pair<const ProxyNode*, std::string>> known;
  std::string file, text;
  {
    std::lock_guard lk(mu_);
    bool changed = false;
    if (engine != engine_) {
      changed = !entries_.empty();
      engine_ = engine;
      entries_.clear();
    }
    if (!entries_.empty()) {
      // Each link is hashed once, however many refusals there are.
      std::vector<uint64_t> keys;
      keys.reserve(nodes.size());
      for (const ProxyNode& n : nodes) keys.push_back(linkKey(n.link));
      std::vector<Entry> kept;
      for (Entry& e : entries_) {
        bool present = false;
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (keys[i] != e.link) continue;
          present = true;
          known.emplace_back(&nodes[i], e.reason);
        }
        if (present) kept.push_back(std::move(e));
      }
      changed = changed || kept.size() != entries_.size();
      entries_ = std::move(kept);
    }
    if (changed) {
      file = file_;
      text = encodeLocked();
    }
  }
  // Logged and written without the lock.
  if (!text.empty()) save(file, text);
  for (auto& [node, reason] : known) leftOut.addKnown(logTag, *node, std::move(reason));
}

void RefusedNodes::remember(const ProxyNode& node, const std::string& reason) {
  const uint64_t key = linkKey(node.link);
  std::string file, text;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.link == key; });
    if (it != entries_.end()) {
      if (it->reason == reason) return;
      it->reason = reason;
    } else if (entries_.size() >= kMaxEntries) {
      return;
    } else {
      entries_.push_back({key, reason});
    }
    file = file_;
    text = encodeLocked();
  }
  save(file, text);
}

size_t RefusedNodes::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- LastRunFile

namespace {

// The record of a kept file: its digest, and the LAN HTTP proxy it was
// written with.
struct KeptRecord {
  std::string sha256;
  std::optional<HttpProxy> httpProxy;
};

Result<KeptRecord> decodeKeptRecord(const jsonf::Json& j) {
  KeptRecord r;
  if (auto st = jsonf::read(j, "sha256", r.sha256, "last.sha256"); !st) return fail(st.error());
  if (r.sha256.size() != 64) return fail("last.sha256: not a digest");
  if (const jsonf::Json* proxy = jsonf::member(j, "http_proxy"); proxy && !proxy->is_null()) {
    HttpProxy p;
    if (auto st = fromJson(*proxy, p, "last.http_proxy"); !st) return fail(st.error());
    r.httpProxy = std::move(p);
  }
  return r;
}

std::string encodeKeptRecord(const KeptRecord& r) {
  nlohmann::ordered_json proxy;
  if (r.httpProxy) to_json(proxy, *r.httpProxy);
  nlohmann::ordered_json doc{{"sha256", r.sha256}, {"http_proxy", std::move(proxy)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void LastRunFile::open(const std::string& configFile) {
  {
    std::lock_guard lk(mu_);
    if (configFile == configFile_) return;
  }
  const std::string last = lastRunPathOf(configFile);
  const std::string recordPath = lastRunRecordPathOf(configFile);
  std::optional<KeptRecord> record;
  if (auto doc = readRecord(recordPath)) {
    Result<KeptRecord> decoded = *doc ? decodeKeptRecord(**doc) : Result<KeptRecord>(fail(doc->error()));
    if (decoded) {
      record = std::move(*decoded);
    } else {
      setAside(recordPath, "上次成功启动的配置记录", decoded.error());
    }
  }
  std::string kept;
  if (fileExists(last)) {
    // Only the file the record names: the content is checked, not the
    // name, since a kill between keeping a file and recording it leaves
    // the new file beside the old record.
    auto digest = sha256File(last);
    if (record && digest && *digest == record->sha256) {
      kept = last;
      KLOG("已找到上次成功启动的配置 %s", last);
    } else {
      KLOG("⚠ 上次成功启动的配置 %s 与其记录不符，不予采用", last);
    }
  }
  std::lock_guard lk(mu_);
  configFile_ = configFile;
  kept_ = std::move(kept);
  httpProxy_ = kept_.empty() || !record ? std::nullopt : record->httpProxy;
}

void LastRunFile::keep(const std::string& configFile, const std::optional<HttpProxy>& httpProxy) {
  const std::string last = lastRunPathOf(configFile);
  std::string kept;
  // The engine's file is replaced, never written over, before each start:
  // the link goes on naming the file this start ran.
  if (::unlink(last.c_str()) != 0 && errno != ENOENT) {
    KLOG("⚠ 无法保留本次运行的配置 %s: %s", last, errnoText(errno));
  } else if (::link(configFile.c_str(), last.c_str()) == 0 || copyFile(configFile, last, 0600)) {
    kept = last;
  } else {
    KLOG("⚠ 无法保留本次运行的配置 %s", last);
  }
  if (!kept.empty()) {
    // This process knows what it kept; a restart knows it from the record.
    const std::string recordPath = lastRunRecordPathOf(configFile);
    auto digest = sha256File(last);
    Status recorded = digest ? writeFileAtomic(recordPath, encodeKeptRecord({*digest, httpProxy}), 0600)
                             : Status(fail(digest.error()));
    if (!recorded) KLOG("⚠ 无法记录本次运行的配置 %s: %v", recordPath, recorded.error());
  }
  std::lock_guard lk(mu_);
  configFile_ = configFile;
  kept_ = std::move(kept);
  httpProxy_ = kept_.empty() ? std::nullopt : httpProxy;
}

std::string LastRunFile::path() const {
  std::lock_guard lk(mu_);
  return kept_;
}

std::optional<HttpProxy> LastRunFile::httpProxy() const {
  std::lock_guard lk(mu_);
  return httpProxy_;
}

Status LastRunFile::restore(const std::string& configFile) const {
  const std::string last = path();
  if (last.empty()) return fail("no file of an earlier start is kept");
  // Linked under a temporary name and renamed over: the engine's file is
  // replaced, never written over, and the kept link stays as it is.
  const std::string temp = configFile + ".restore";
  ::unlink(temp.c_str());
  if (::link(last.c_str(), temp.c_str()) != 0) {
    if (auto copied = copyFile(last, temp, 0600); !copied) return copied;
  }
  if (::rename(temp.c_str(), configFile.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(strf("rename %s: %s", temp, errnoText(err)));
  }
  return {};
}

}  // namespace korb
