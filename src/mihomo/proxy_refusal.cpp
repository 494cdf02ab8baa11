#include "mihomo/proxy_refusal.h"

#include <string>

#include "base/strings.h"

namespace korb::mihomo {

namespace {

// A start's fatal line, and a check's error line.
constexpr std::string_view kMarkers[] = {"Parse config error: proxy ", "msg=\"proxy "};

// The cause up to the end of the log line's quoted message: "\"" and "\\"
// stand for themselves, an unescaped quote or a line end closes it.
std::string quotedMessageRest(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '"') break;
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The span of the top-level "listeners" key: from its line to the next
// line that starts at the left margin; npos when the file has none.
std::pair<size_t, size_t> listenersSpan(std::string_view doc) {
  constexpr std::string_view kKey = "listeners:";
  size_t at = 0;
  if (!doc.starts_with(kKey)) {
    at = doc.find("\nlisteners:");
    if (at == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    ++at;
  }
  size_t end = doc.find('\n', at);
  while (end != std::string_view::npos && end + 1 < doc.size() && (doc[end + 1] == ' ' || doc[end + 1] == '-')) {
    end = doc.find('\n', end + 1);
  }
  return {at, end == std::string_view::npos ? doc.size() : end + 1};
}

}  // namespace

std::optional<IndexedRefusal> indexedRefusal(std::string_view output) {
  for (std::string_view marker : kMarkers) {
    const size_t at = output.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = output.substr(at + marker.size());
    size_t digits = 0;
    while (digits < rest.size() && isASCIIDigit(rest[digits])) ++digits;
    // More digits than any list of ours has entries: not an index of ours.
    if (digits == 0 || digits > 9 || rest.substr(digits, 2) != ": ") continue;
    size_t index = 0;
    for (size_t i = 0; i < digits; ++i) index = index * 10 + static_cast<size_t>(rest[i] - '0');
    std::string reason = refusalReason(quotedMessageRest(rest.substr(digits + 2)));
    if (reason.empty()) reason = "无法创建代理";
    return IndexedRefusal{index, std::move(reason)};
  }
  return std::nullopt;
}

std::optional<EngineRefusal> refusedMihomoProxy(std::string_view output, const std::vector<uint32_t>& entryNodes) {
  auto refused = indexedRefusal(output);
  if (!refused || refused->index >= entryNodes.size()) return std::nullopt;
  return EngineRefusal{entryNodes[refused->index], std::move(refused->reason)};
}

size_t listenerCount(std::string_view document) {
  auto [begin, end] = listenersSpan(document);
  if (begin == std::string_view::npos) return 0;
  size_t n = 0;
  for (size_t at = document.find('\n', begin); at != std::string_view::npos && at + 1 < end;
       at = document.find('\n', at + 1)) {
    // Items of the list: "- " at the first level below the key, or at the
    // margin in a compact list.
    std::string_view line = document.substr(at + 1);
    if (line.starts_with("  - ") || line.starts_with("- ")) ++n;
  }
  return n;
}

std::string withoutListeners(std::string_view document) {
  auto [begin, end] = listenersSpan(document);
  if (begin == std::string_view::npos) return std::string(document);
  return std::string(document.substr(0, begin)) + std::string(document.substr(end));
}

bool mihomoRefusedItsFile(std::optional<int> exitStatus, std::string_view output) {
  return exitStatus == 1 && output.find("Parse config error: ") != std::string_view::npos;
}

}  // namespace korb::mihomo
