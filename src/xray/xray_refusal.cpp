#include "xray/xray_refusal.h"

#include <string>

#include "base/strings.h"

namespace korb {

namespace {

constexpr std::string_view kMarker = "failed to build outbound config with tag ";

// A node's engine tag at the start of text: "[", the stored tag with "\"
// before each "\" and "]", then "]". Gives the stored tag and moves text
// past it; none when text does not begin with one on this line.
std::optional<std::string> readEngineTag(std::string_view& text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::string tag;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') break;
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
    } else if (c == ']') {
      text.remove_prefix(i + 1);
      return tag;
    }
    tag.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineRefusal> refusedXrayNode(std::string_view output, const std::vector<ProxyNode>& nodes) {
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  auto tag = readEngineTag(rest);
  if (!tag) return std::nullopt;
  auto place = placeOfTag(nodes, *tag);
  if (!place) return std::nullopt;
  // The causes follow, joined by " > ".
  rest = trimSpace(rest);
  if (rest.starts_with('>')) rest.remove_prefix(1);
  std::string reason = refusalReason(rest);
  if (reason.empty()) reason = "无法构建出站";
  return EngineRefusal{*place, std::move(reason)};
}

bool xrayRefusedItsFile(std::optional<int> exitStatus, std::string_view output) {
  return exitStatus == 23 && output.find("Failed to start: ") != std::string_view::npos;
}

}  // namespace korb
