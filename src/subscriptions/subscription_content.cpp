#include "subscriptions/subscription_content.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/strings.h"
#include "core/links/link_helpers.h"
#include "core/links/link_inspect.h"
#include "core/links/link_url.h"

namespace korb {

namespace {

using Json = nlohmann::json;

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

size_t countLinks(std::string_view text) {
  size_t count = 0;
  forEachLink(text, [&](std::string_view, const std::string&) { ++count; });
  return count;
}

// The links of a JSON node list, joined by line feeds.
struct JoinedLinks {
  std::string text;       // empty once the list is refused anyway
  size_t links = 0;       // share links among the lines, counted to the end
  bool tooLarge = false;  // the lines went past kMaxSubscriptionBytes
};

// Reads {"version": 1, "nodes": [{"link": "…"}, …]} from the parser's
// events: the links are joined as they come and nothing else of the
// document is built, so a body of any shape costs no more than its links.
// A repeated key counts with its last value, as in a whole-document parse.
class NodeListReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Json::value_t::null, nullptr); }
  bool boolean(bool) override { return scalar(Json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t v) override { return number(v == 1); }
  bool number_unsigned(number_unsigned_t v) override { return number(v == 1); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Json::value_t::number_float, nullptr); }
  bool string(string_t& v) override { return scalar(Json::value_t::string, &v); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipFrom_) return true;
    if (depth_.current() == 1) {
      member_ = k == "version" ? Member::version : k == "nodes" ? Member::nodes : Member::other;
      if (member_ == Member::nodes) startNodes();
    } else {
      linkKey_ = k == "link";
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Nothing when the text is no such list.
  std::optional<JoinedLinks> take(bool whole) {
    if (!whole || !versionOne_ || nodesBad_) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class Member { version, nodes, other };

  void startNodes() {
    out_ = JoinedLinks{};
    nodesBad_ = false;
    lines_ = 0;
  }

  bool number(bool one) {
    if (!skipFrom_ && depth_.current() == 1 && member_ == Member::version) {
      versionOne_ = one;
      return true;
    }
    return scalar(Json::value_t::number_integer, nullptr);
  }

  bool scalar(Json::value_t kind, std::string* text) {
    if (skipFrom_) return true;
    switch (depth_.current()) {
      case 0:
        return false;  // the document is no object, so no list
      case 1:
        if (member_ == Member::version) versionOne_ = false;
        if (member_ == Member::nodes && kind != Json::value_t::null) nodesBad_ = true;
        return true;
      case 2:  // an element of "nodes"
        if (kind != Json::value_t::null) nodesBad_ = true;
        addLine({});
        return true;
      default:  // a member of a node
        if (!linkKey_) return true;
        linkBad_ = kind != Json::value_t::null && kind != Json::value_t::string;
        link_ = text ? std::move(*text) : std::string();
        return true;
    }
  }

  bool open(bool object) {
    if (!depth_.enter()) return false;
    if (skipFrom_) return true;
    const int depth = depth_.current();
    bool read = false;
    if (depth == 1) {
      if (!object) return false;
      read = true;
    } else if (depth == 2) {
      if (member_ == Member::version) versionOne_ = false;
      if (member_ == Member::nodes) {
        nodesBad_ = nodesBad_ || object;
        read = !object;
      }
    } else if (depth == 3) {  // a node
      nodesBad_ = nodesBad_ || !object;
      read = object;
      link_.clear();
      linkBad_ = false;
      linkKey_ = false;
    } else if (linkKey_) {
      linkBad_ = true;  // a link that is not text spoils the whole list
    }
    if (!read) skipFrom_ = depth;
    return true;
  }

  bool close() {
    const int depth = depth_.current();
    depth_.leave();
    if (skipFrom_) {
      if (depth == skipFrom_) skipFrom_ = 0;
      return true;
    }
    if (depth == 3) {
      nodesBad_ = nodesBad_ || linkBad_;
      addLine(link_);
      link_.clear();
    }
    return true;
  }

  void addLine(std::string_view link) {
    out_.links += countLinks(link);
    out_.tooLarge = out_.tooLarge || out_.text.size() + link.size() + 1 > kMaxSubscriptionBytes;
    if (out_.links > kMaxSubscriptionNodes || out_.tooLarge) {
      std::string().swap(out_.text);
      return;
    }
    if (lines_++ > 0) out_.text += '\n';
    out_.text += link;
  }

  jsonf::Depth depth_;
  int skipFrom_ = 0;  // the depth of a container nobody reads, 0 for none
  Member member_ = Member::other;
  bool linkKey_ = false;  // the current member of a node is its "link"
  std::string link_;
  bool linkBad_ = false;
  bool versionOne_ = false;
  bool nodesBad_ = false;
  size_t lines_ = 0;
  JoinedLinks out_;
};

std::optional<JoinedLinks> jsonNodeListLinks(std::string_view text) {
  NodeListReader reader;
  const bool whole = jsonf::saxRead(text, reader);
  return reader.take(whole);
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

std::string nodeName(std::string_view link, const std::string& protocol, size_t position) {
  std::string name;
  if (const size_t hash = link.rfind('#'); hash != std::string_view::npos && hash > 0) {
    name = queryUnescape(link.substr(hash + 1)).value_or("");
  }
  if (name.empty() && protocol == "vmess") name = extractVMessName(link);
  // A name keeps what the provider wrote, but never a NUL ("%00" decodes
  // to one).
  std::erase(name, '\0');
  if (name.empty()) name = protocol + "-" + std::to_string(position);
  return name;
}

Error tooManyNodes(size_t count) {
  return Error(strf("订阅包含 %d 个节点，超过上限 %d 个", static_cast<int64_t>(count),
                    static_cast<int64_t>(kMaxSubscriptionNodes)));
}

Error tooLarge() {
  return Error(strf("订阅节点数据超过上限 %d MiB", static_cast<int64_t>(kMaxSubscriptionBytes >> 20)));
}

}  // namespace

Status validateSubscriptionRefreshInterval(int64_t minutes) {
  if (minutes == 0 || (minutes >= 15 && minutes <= 10080)) return {};
  return fail("刷新间隔必须为0（每天00:00）或15分钟至7天");
}

namespace {

// body, when given, holds text and is freed as soon as what is read no
// longer points into it: a downloaded body is most of what a refresh costs.
Result<std::vector<SubNode>> parseContent(std::string_view text, std::string* body) {
  auto release = [&] {
    if (body) std::string().swap(*body);
    body = nullptr;
  };
  text = trimSpace(text);
  std::optional<JoinedLinks> joined;
  if (text.starts_with('{')) {
    joined = jsonNodeListLinks(text);
    if (joined) {
      release();
      if (joined->links > kMaxSubscriptionNodes) return fail(tooManyNodes(joined->links));
      if (joined->tooLarge) return fail(tooLarge());
      text = joined->text;
    }
  }
  std::string decoded;
  if (mayBeBase64(text)) {
    if (auto d = base64DecodeWrapped(text); d && d->size() > 10 && d->find("://") != std::string::npos) {
      decoded = std::move(*d);
      text = decoded;
      release();
    }
  }

  // Counted first: a list over the bounds costs no node at all, and one
  // within them is allocated once at its size.
  size_t count = 0, linkBytes = 0;
  forEachLink(text, [&](std::string_view piece, const std::string&) {
    ++count;
    linkBytes += piece.size();
  });
  if (count > kMaxSubscriptionNodes) return fail(tooManyNodes(count));
  if (linkBytes > kMaxSubscriptionBytes) return fail(tooLarge());
  std::vector<SubNode> nodes;
  nodes.reserve(count);
  size_t bytes = 0;
  forEachLink(text, [&](std::string_view piece, std::string protocol) {
    if (bytes > kMaxSubscriptionBytes) return;
    std::string name = nodeName(piece, protocol, nodes.size() + 1);
    bytes += name.size() + piece.size();
    if (bytes > kMaxSubscriptionBytes) return;
    SubNode n;
    n.name = std::move(name);
    n.protocol = std::move(protocol);
    n.link = std::string(piece);
    nodes.push_back(std::move(n));
  });
  if (bytes > kMaxSubscriptionBytes) return fail(tooLarge());
  return nodes;
}

}  // namespace

Result<std::vector<SubNode>> parseSubscriptionContent(std::string_view text) { return parseContent(text, nullptr); }

Result<std::vector<SubNode>> parseSubscriptionContent(std::string&& body) { return parseContent(body, &body); }

}  // namespace korb
