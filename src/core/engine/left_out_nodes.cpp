#include "core/engine/left_out_nodes.h"

#include <algorithm>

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

std::string attemptFailureText(const EngineAttempt& attempt, std::string_view output) {
  if (attempt.refused) return engineRefusalText(output);
  std::string what = attempt.ready ? std::string() : attempt.ready.error().message();
  // Killed or given up on, the engine said nothing of why: whatever it
  // printed last is no reason.
  if (!attempt.exitStatus) return what;
  std::string last = engineRefusalText(output);
  return last.empty() ? what : strf("%s: %s", what, last);
}

std::string lastRunNoticeText(std::string_view why) {
  return strf("新配置未能启动，内核仍按上次成功启动的配置运行: %s", why);
}

std::optional<uint32_t> placeOfTag(const std::vector<ProxyNode>& nodes, std::string_view tag) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].outboundTag == tag) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace korb
