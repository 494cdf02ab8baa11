#include "subscriptions/subscription_content.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/links/link_url.h"

namespace korb {

namespace {

using Json = nlohmann::json;

// The links of a JSON node list of version 1, joined by line feeds; nothing
// when the text is not such a list. Only "version", "nodes" and the nodes'
// "link" are kept while parsing, so a large list costs little more than its
// links.
std::optional<std::string> jsonNodeListLinks(std::string_view text) {
  const Json::parser_callback_t keepLinks = [](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) return key == "version" || key == "nodes";
    if (depth == 3) return key == "link";
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), keepLinks, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return std::nullopt;
  auto nodes = doc.find("nodes");
  std::string joined;
  if (nodes == doc.end() || nodes->is_null()) return joined;
  if (!nodes->is_array()) return std::nullopt;
  bool first = true;
  for (const Json& node : *nodes) {
    std::string_view link;
    if (node.is_object()) {
      auto l = node.find("link");
      if (l != node.end() && l->is_string()) {
        link = l->get_ref<const std::string&>();
      } else if (l != node.end() && !l->is_null()) {
        return std::nullopt;  // a link that is not text spoils the whole list
      }
    } else if (!node.is_null()) {
      return std::nullopt;
    }
    if (!first) joined += '\n';
    joined += link;
    first = false;
  }
  return joined;
}

// False when some byte is neither of a base64 alphabet nor a line break:
// then no decoder accepts the text, and it need not be copied to find out.
bool mayBeBase64(std::string_view text) {
  for (char c : text) {
    if (isASCIILetter(c) || isASCIIDigit(c)) continue;
    if (c == '+' || c == '/' || c == '-' || c == '_' || c == '=' || c == '\r' || c == '\n') continue;
    return false;
  }
  return true;
}

// The protocol of a trimmed piece; only its head decides.
std::string pieceProtocol(std::string_view piece) { return detectProtocolFromLink(piece.substr(0, 32)); }

// Calls fn(piece, protocol) for each line that is a share link.
template <class F>
void forEachLink(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view piece = trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    std::string protocol = pieceProtocol(piece);
    if (!protocol.empty()) fn(piece, std::move(protocol));
  }
}

std::string nodeName(std::string_view link, const std::string& protocol, size_t position) {
  std::string name;
  if (const size_t hash = link.rfind('#'); hash != std::string_view::npos && hash > 0) {
    name = queryUnescape(link.substr(hash + 1)).value_or("");
  }
  if (name.empty() && protocol == "vmess") name = extractVMessName(link);
  if (name.empty()) name = protocol + "-" + std::to_string(position);
  return name;
}

}  // namespace

Status validateSubscriptionRefreshInterval(int64_t minutes) {
  if (minutes == 0 || (minutes >= 15 && minutes <= 10080)) return {};
  return fail("刷新间隔必须为0（每天00:00）或15分钟至7天");
}

std::vector<SubNode> parseSubscriptionContent(std::string_view text) {
  text = trimSpace(text);
  std::optional<std::string> joined;
  if (text.starts_with('{')) {
    joined = jsonNodeListLinks(text);
    if (joined) text = *joined;
  }
  std::string decoded;
  if (mayBeBase64(text)) {
    if (auto d = base64Decode(text); d && d->size() > 10 && d->find("://") != std::string::npos) {
      decoded = std::move(*d);
      text = decoded;
    }
  }

  // Counted first, so the list is allocated once at its size.
  size_t count = 0;
  forEachLink(text, [&](std::string_view, const std::string&) { ++count; });
  std::vector<SubNode> nodes;
  nodes.reserve(count);
  forEachLink(text, [&](std::string_view piece, std::string protocol) {
    SubNode n;
    n.name = nodeName(piece, protocol, nodes.size() + 1);
    n.protocol = std::move(protocol);
    n.link = std::string(piece);
    nodes.push_back(std::move(n));
  });
  return nodes;
}

}  // namespace korb
