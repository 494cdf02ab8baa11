#include "mihomo/proxy_refusal.h"

#include <string>

#include "base/strings.h"

namespace korb::mihomo {

namespace {

constexpr std::string_view kMarker = "Parse config error: proxy ";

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

}  // namespace

std::optional<EngineRefusal> refusedMihomoProxy(std::string_view output, const std::vector<uint32_t>& entryNodes) {
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  size_t digits = 0;
  while (digits < rest.size() && isASCIIDigit(rest[digits])) ++digits;
  // More digits than any list of ours has entries: not an index of ours.
  if (digits == 0 || digits > 9 || rest.substr(digits, 2) != ": ") return std::nullopt;
  size_t index = 0;
  for (size_t i = 0; i < digits; ++i) index = index * 10 + static_cast<size_t>(rest[i] - '0');
  if (index >= entryNodes.size()) return std::nullopt;
  std::string reason = refusalReason(quotedMessageRest(rest.substr(digits + 2)));
  if (reason.empty()) reason = "无法创建代理";
  return EngineRefusal{entryNodes[index], std::move(reason)};
}

}  // namespace korb::mihomo
