#include "core/engine/left_out_nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/files.h"
#include "base/strf.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/system/logger.h"

namespace korb {

namespace {

// Long enough for the engine's chain of causes, short enough for a status
// line; the whole output is in the log of a failed start anyway.
constexpr size_t kMaxReasonBytes = 240;

}  // namespace

std::string refusalReason(std::string_view text) {
  text = trimSpace(text);
  if (const size_t end = text.find_first_of("\r\n"); end != std::string_view::npos) text = text.substr(0, end);
  std::string out;
  out.reserve(std::min(text.size(), kMaxReasonBytes));
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8At(text, i);
    const size_t len = c.length == 0 ? 1 : c.length;
    if (out.size() + len > kMaxReasonBytes) {
      out += "…";
      break;
    }
    if (c.length == 0) {
      out += "\xEF\xBF\xBD";
    } else if (c.codePoint < 0x20 || c.codePoint == 0x7F || (c.codePoint >= 0x80 && c.codePoint < 0xA0)) {
      out += ' ';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return std::string(trimSpace(out));
}

bool LeftOutNodes::has(const std::string& storedTag) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.tag == storedTag; });
}

std::string engineRefusalText(std::string_view output) {
  std::string_view line;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view l = trimSpace(rest.substr(0, end));
    if (!l.empty()) line = l;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  constexpr std::string_view kMsg = "msg=\"";
  if (const size_t at = line.find(kMsg); at != std::string_view::npos) {
    std::string msg;
    for (size_t i = at + kMsg.size(); i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      msg.push_back(line[i]);
    }
    return refusalReason(msg);
  }
  return refusalReason(line);
}

void LeftOutNodes::add(std::string_view logTag, const ProxyNode& node, std::string reason) {
  KLOG("%s 节点 %s (%s) 被内核拒绝，本次启动不使用该节点: %s", logTag, node.name, node.outboundTag, reason);
  entries_.push_back({node.outboundTag, node.name, std::move(reason)});
}

void LeftOutNodes::addKnown(std::string_view logTag, const ProxyNode& node, std::string reason) {
  if (has(node.outboundTag)) return;
  KLOG("%s 节点 %s (%s) 此前被内核拒绝且链接未变，本次启动不使用该节点: %s", logTag, node.name, node.outboundTag,
       reason);
  entries_.push_back({node.outboundTag, node.name, std::move(reason)});
}

const std::string* LeftOutNodes::refusal(const std::string& storedTag) const {
  // The engine's own words follow in the list of nodes left out.
  static const std::string kRefused = "内核拒绝了该节点";
  return has(storedTag) ? &kRefused : nullptr;
}

std::string LeftOutNodes::text() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    out += i == 0 ? "内核拒绝的节点未使用: " : "；";
    out += strf("%s (%s): %s", entries_[i].name, entries_[i].tag, entries_[i].reason);
  }
  return out;
}

std::string startNoticeText(const std::string& lostExits, const LeftOutNodes& leftOut) {
  std::string out = lostExits;
  if (!leftOut.empty()) out += (out.empty() ? "" : "；") + leftOut.text();
  return out;
}

std::string lastRunNoticeText(std::string_view why) {
  return strf("新配置未能启动，内核仍按上次成功启动的配置运行: %s", why);
}

namespace {

uint64_t linkKey(const ProxyNode& node) { return std::hash<std::string>{}(node.link); }

}  // namespace

void RefusedNodes::leaveOutKnown(std::string_view logTag, const std::string& engine,
                                 const std::vector<ProxyNode>& nodes, LeftOutNodes& leftOut) {
  std::vector<std::pair<const ProxyNode*, std::string>> known;
  {
    std::lock_guard lk(mu_);
    if (engine != engine_) {
      engine_ = engine;
      entries_.clear();
    }
    std::vector<Entry> kept;
    for (Entry& e : entries_) {
      bool present = false;
      for (const ProxyNode& n : nodes) {
        if (linkKey(n) != e.link) continue;
        present = true;
        known.emplace_back(&n, e.reason);
      }
      if (present) kept.push_back(std::move(e));
    }
    entries_ = std::move(kept);
  }
  // Logged without the lock.
  for (auto& [node, reason] : known) leftOut.addKnown(logTag, *node, std::move(reason));
}

void RefusedNodes::remember(const ProxyNode& node, const std::string& reason) {
  const uint64_t key = linkKey(node);
  std::lock_guard lk(mu_);
  for (Entry& e : entries_) {
    if (e.link == key) {
      e.reason = reason;
      return;
    }
  }
  entries_.push_back({key, reason});
}

size_t RefusedNodes::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::string engineIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return strf("%s %d %d.%d", path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
              static_cast<int64_t>(st.st_mtim.tv_nsec));
}

namespace {

std::string lastRunPathOf(const std::string& configFile) {
  const size_t slash = configFile.rfind('/');
  const size_t dot = configFile.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
    return configFile + ".last";
  }
  return configFile.substr(0, dot) + ".last" + configFile.substr(dot);
}

}  // namespace

void LastRunFile::keep(const std::string& configFile) {
  const std::string last = lastRunPathOf(configFile);
  // The engine's file is replaced, never written over, before each start:
  // the link goes on naming the file this start ran.
  if (::unlink(last.c_str()) != 0 && errno != ENOENT) {
    KLOG("⚠ 无法保留本次运行的配置 %s: %s", last, errnoText(errno));
  } else if (::link(configFile.c_str(), last.c_str()) == 0 || copyFile(configFile, last, 0600)) {
    std::lock_guard lk(mu_);
    kept_ = last;
    return;
  } else {
    KLOG("⚠ 无法保留本次运行的配置 %s", last);
  }
  std::lock_guard lk(mu_);
  kept_.clear();
}

std::string LastRunFile::path() const {
  std::lock_guard lk(mu_);
  return kept_;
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

std::optional<uint32_t> placeOfTag(const std::vector<ProxyNode>& nodes, std::string_view tag) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].outboundTag == tag) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace korb
