// Subscription content as providers serve it: the JSON node list, base64
// (wrapped or not) and plain link lines, read into nodes with names from
// the fragment, the vmess payload or the position; and the interval and
// URL rules shared by the subscription code.
#include "subscriptions/subscription_content.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strf.h"
#include "subscriptions/subscription_url.h"

namespace korb {
namespace {

struct Want {
  std::string name, protocol, link;
};

std::vector<Want> read(std::string_view text) {
  std::vector<Want> out;
  auto parsed = parseSubscriptionContent(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (!parsed) return out;
  for (const SubNode& n : *parsed) {
    // Everything but the three read fields stays as a fresh node has it.
    SubNode bare;
    bare.name = n.name;
    bare.protocol = n.protocol;
    bare.link = n.link;
    EXPECT_EQ(n, bare);
    out.push_back({n.name, n.protocol, n.link});
  }
  return out;
}

bool operator==(const Want& a, const Want& b) {
  return a.name == b.name && a.protocol == b.protocol && a.link == b.link;
}
void PrintTo(const Want& w, std::ostream* os) { *os << "{" << w.name << ", " << w.protocol << ", " << w.link << "}"; }

const std::string kVless =
    "vless://11111111-2222-3333-4444-555555555555@hk.example.com:443?security=tls#%E9%A6%99%E6%B8%AF";
const std::string kVmessBody = R"({"v":"2","ps":"  日本 01 ","add":"jp.example.com","port":"443","id":"x"})";

TEST(ParseSubscriptionContent, ReadsEachFormIntoNamedNodes) {
  const std::string vmess = "vmess://" + base64Encode(kVmessBody);
  const std::string lines = kVless + "\r\n\n" + vmess + "\ntrojan://pw@t.example.com:443\n";
  // Five lines, as base64 tools wrap.
  std::string wrapped = base64Encode(lines);
  const size_t width = (wrapped.size() + 4) / 5;
  for (size_t at = width; at < wrapped.size(); at += width + 1) wrapped.insert(at, "\n");
  ASSERT_EQ(std::count(wrapped.begin(), wrapped.end(), '\n'), 4);

  const std::vector<Want> three = {
      {"香港", "vless", kVless}, {"日本 01", "vmess", vmess}, {"trojan-3", "trojan", "trojan://pw@t.example.com:443"}};
  struct Case {
    std::string name, text;
    std::vector<Want> want;
  } cases[] = {
      {"plain lines", lines, three},
      {"base64", "  " + base64Encode(lines) + "\n", three},
      {"wrapped base64", wrapped, three},
      {"url-safe base64",
       [&] {
         std::string t = base64Encode("ss://YWVzLTEyOC1nY206cHc@s.example.com:8388#a+b?\n");
         for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
         return t;
       }(),
       {{"a b?", "ss", "ss://YWVzLTEyOC1nY206cHc@s.example.com:8388#a+b?"}}},
      {"json v1",
       R"({"version":1,"nodes":[{"link":")" + kVless + R"(","name":"ignored"},{"link":""},null,{}]})",
       {{"香港", "vless", kVless}}},
      {"json v2 is neither base64 nor a link", R"({"version":2,"nodes":[{"link":")" + kVless + R"("}]})", {}},
      {"json with a link that is not text", R"({"version":1,"nodes":[{"link":5}]})", {}},
      {"json without nodes", R"({"version":1,"nodes":[]})", {}},
      {"json, position counts accepted links",
       R"({"version":1,"nodes":[{"link":"ftp://x"},{"link":"vless://a@b:1"}]})",
       {{"vless-1", "vless", "vless://a@b:1"}}},
      {"schemes by case, unknown skipped",
       "HTTP://u:p@proxy.example.com:8080\nftp://f.example.com\nno scheme here\nHy2://pw@h.example.com:443#",
       {{"http-1", "http", "HTTP://u:p@proxy.example.com:8080"},
        {"hysteria2-2", "hysteria2", "Hy2://pw@h.example.com:443#"}}},
      {"malformed escape in the fragment",
       "vless://a@b:1#%zz\nvless://c@d:2#ok%20go",
       {{"vless-1", "vless", "vless://a@b:1#%zz"}, {"ok go", "vless", "vless://c@d:2#ok%20go"}}},
      {"vmess without ps",
       "vmess://" + base64Encode(R"({"add":"a.example.com"})") + "\nvmess://%%%",
       {{"vmess-1", "vmess", "vmess://" + base64Encode(R"({"add":"a.example.com"})")},
        {"vmess-2", "vmess", "vmess://%%%"}}},
      {"duplicates are kept",
       "vless://a@b:1#x\nvless://a@b:1#x",
       {{"x", "vless", "vless://a@b:1#x"}, {"x", "vless", "vless://a@b:1#x"}}},
      // Decodes, but to 10 bytes or to text without "://": not used, and
      // the base64 line itself is no link.
      {"short base64", base64Encode("vless://ab"), {}},
      {"base64 of plain text", base64Encode("just some words, no links"), {}},
      {"empty", " \n\t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.name;
}

// The node list is read from the parser's events, not from a tree: what it
// gives must still be what a whole-document read gives, repeated keys and
// all, and a document nested past the reader's bound is no list.
TEST(ParseSubscriptionContent, JsonListReadAsTheWholeDocumentSaysIt) {
  const std::string a = "vless://a@a.example.com:1#a", b = "vless://b@b.example.com:2#b";
  auto node = [](const std::string& link) { return Want{link.substr(link.find('#') + 1), "vless", link}; };
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  struct Case {
    std::string name, text;
    std::vector<Want> want;
  } cases[] = {
      {"the later nodes count",
       R"({"nodes":[{"link":")" + a + R"("}],"version":1,"nodes":[{"link":")" + b + R"("}]})",
       {node(b)}},
      {"the later version counts", R"({"version":2,"nodes":[{"link":")" + a + R"("}],"version":1})", {node(a)}},
      {"a later version spoils it", R"({"version":1,"nodes":[{"link":")" + a + R"("}],"version":"1"})", {}},
      {"the later link counts", R"({"version":1,"nodes":[{"link":5,"link":")" + a + R"("}]})", {node(a)}},
      {"a later link that is no text spoils it", R"({"version":1,"nodes":[{"link":")" + a + R"(","link":[]}]})", {}},
      {"null nodes", R"({"version":1,"nodes":null})", {}},
      {"nodes that are no list", R"({"version":1,"nodes":{"link":")" + a + R"("}})", {}},
      {"a node that is a list", R"({"version":1,"nodes":[[")" + a + R"("]]})", {}},
      {"other members of any shape",
       R"({"x":{"nodes":[{"link":"vless://c@c:3"}]},"version":1,"nodes":[{"y":[{"link":"vless://d@d:4"}],"link":")" +
           a + R"("}],"z":[1,{"version":2}]})",
       {node(a)}},
      {"links with line breaks make lines",
       R"({"version":1,"nodes":[{"link":")" + a + R"(\n)" + b + R"("}]})",
       {node(a), node(b)}},
      {"a member nested past the bound", R"({"version":1,"nodes":[{"link":")" + a + R"("}],"x":)" + deep + "}", {}},
      {"syntax after the list", R"({"version":1,"nodes":[{"link":")" + a + R"("}]} x)", {}},
      {"no object", R"([{"version":1}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.name;
}

TEST(ParseSubscriptionContent, RefusesMoreThanOneSourceKeeps) {
  const size_t bound = kMaxSubscriptionNodes;
  auto links = [](size_t n, std::string_view extra = "") {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "ss://a\n";
    return text + std::string(extra);
  };
  auto jsonList = [](size_t n) {
    std::string text = R"({"version":1,"nodes":[)";
    for (size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"link":"ss://a"},null)";
    return text + "]}";
  };
  // Links with a long fragment, which is their name as well.
  auto longLinks = [](size_t n, size_t fragment) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "vless://" + std::to_string(i) + "@h:1#" + std::string(fragment, 'n') + "\n";
    return text;
  };
  const std::string many =
      strf("订阅包含 %d 个节点，超过上限 %d 个", static_cast<int64_t>(bound + 1), static_cast<int64_t>(bound));
  const std::string large = "订阅节点数据超过上限 8 MiB";
  struct Case {
    std::string name, text;
    size_t nodes;
    std::string error;
  } cases[] = {
      {"lines at the bound", links(bound), bound, ""},
      {"lines past it", links(bound + 1), 0, many},
      {"lines that are no links do not count", links(bound, "ftp://x\nno link\n\n"), bound, ""},
      {"base64 past it", base64Encode(links(bound + 1)), 0, many},
      {"a json list at the bound", jsonList(bound), bound, ""},
      {"a json list past it", jsonList(bound + 1), 0, many},
      {"many links in one json link",
       R"({"version":1,"nodes":[{"link":")" +
           [&] {
             std::string joined;
             for (size_t i = 0; i <= bound; ++i) joined += "ss://a\\n";
             return joined;
           }() +
           R"("}]})",
       0, many},
      {"long links within the bytes", longLinks(1000, 2000), 1000, ""},
      {"long links past the bytes", longLinks(1000, 4200), 0, large},
      {"a json list of long links past the bytes",
       R"({"version":1,"nodes":[{"link":"vless://a@h:1#)" + std::string(9 << 20, 'n') + R"("}]})", 0, large},
      {"a json list of junk past the bytes",
       R"({"version":1,"nodes":[{"link":")" + std::string(9 << 20, 'n') + R"("}]})", 0, large},
  };
  for (const auto& c : cases) {
    auto parsed = parseSubscriptionContent(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
      EXPECT_EQ(parsed->size(), c.nodes) << c.name;
    } else {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

// Base64 as GNU base64 writes it: 76 columns a line, the last line shorter
// and padded by the length of the text alone. Any number of lines, with LF
// or CRLF between them, is one body.
TEST(ParseSubscriptionContent, WrappedBase64OfAnyLineCount) {
  for (int lines = 1; lines <= 10; ++lines) {
    // Lengths that leave the last line a different width and padding each
    // time (57 input bytes make one full line).
    const size_t bytes = std::max<size_t>(20, 57 * (lines - 1) + 1 + (lines * 7) % 56);
    const std::string head = "trojan://pw@h:1#";
    const std::string link = head + std::string(bytes - head.size() - 1, 'n');
    const std::string encoded = base64Encode(link + "\n");
    for (const std::string lineEnd : {"\n", "\r\n"}) {
      std::string wrapped;
      for (size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + lineEnd;
      ASSERT_EQ(std::count(wrapped.begin(), wrapped.end(), '\n'), lines);
      EXPECT_EQ(read(wrapped), (std::vector<Want>{{std::string(bytes - head.size() - 1, 'n'), "trojan", link}}))
          << lines << " lines ending in " << (lineEnd.size() == 2 ? "CRLF" : "LF");
    }
  }
}

TEST(SubscriptionRules, RefreshIntervals) {
  for (int64_t ok : {0, 15, 60, 10080}) EXPECT_TRUE(validateSubscriptionRefreshInterval(ok)) << ok;
  for (int64_t bad : {1, 14, 10081, -1}) {
    auto st = validateSubscriptionRefreshInterval(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "刷新间隔必须为0（每天00:00）或15分钟至7天");
  }
}

TEST(SubscriptionRules, RefreshableURLs) {
  for (const char* yes : {"  https://sub.example.com/s?token=1 ", "HTTP://sub.example.com", "http://h:8080"}) {
    EXPECT_TRUE(isRefreshableSubscriptionURL(yes)) << yes;
  }
  for (const char* no : {"http:///path", "ftp://sub.example.com/s", "(粘贴)", "", "sub.example.com/s"}) {
    EXPECT_FALSE(isRefreshableSubscriptionURL(no)) << no;
  }
}

TEST(SubscriptionRules, SecretsOfTheURLNeverShow) {
  const std::string url = "https://alice:s3cret@sub.example.com:8443/api/v1/client/subscribe?token=abcdef123#frag";
  EXPECT_EQ(redactSubscriptionURL(url), "https://sub.example.com:8443/api/v1/client/subscribe");
  EXPECT_EQ(redactSubscriptionURL("https://sub.example.com/s?"), "https://sub.example.com/s");
  EXPECT_EQ(redactSubscriptionURL("not a url?token=1"), "not a url");

  const std::string text =
      hideSubscriptionSecrets("Get \"" + url + "\": connect failed; retried token=abcdef123 as alice:s3cret", url);
  EXPECT_EQ(text, "Get \"https://sub.example.com:8443/api/v1/client/subscribe\": connect failed; retried  as ");
  // Short pieces are no tokens, and taking them out would garble the text.
  EXPECT_EQ(hideSubscriptionSecrets("a message about a", "https://h/p?a"), "a message about a");
}

// However long an address, texts show its first 160 bytes, cut where a
// character begins.
TEST(SubscriptionRules, LongURLsShowTheirBeginning) {
  const std::string head = "https://sub.example.com/";
  const std::string pad(kShownURLBytes - head.size() - 1, 'p');
  struct Case {
    std::string what, url, shown;
  } cases[] = {
      {"exactly the bound", head + pad + "x?token=1", head + pad + "x"},
      {"one byte past it", head + pad + "xy", head + pad + "x…"},
      {"half a megabyte of control characters", head + std::string(512 * 1024, '\x1b'),
       head + std::string(kShownURLBytes - head.size(), '\x1b') + "…"},
      {"a character across the bound", head + pad + "日本", head + pad + "…"},
      {"no UTF-8 across the bound", head + pad + std::string(8, '\x80'), head + pad + std::string(1, '\x80') + "…"},
      {"no scheme", std::string(300, 'a') + "?t=1", std::string(kShownURLBytes, 'a') + "…"},
      {"a scheme longer than the bound", std::string(300, 'a') + "://h/p", std::string(kShownURLBytes, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSubscriptionURL(c.url), c.shown) << c.what;

  const std::string url = head + std::string(512 * 1024, 'p') + "?token=abcdef123";
  const std::string text = hideSubscriptionSecrets("Get \"" + url + "\": connect failed", url);
  EXPECT_EQ(text, "Get \"" + head + std::string(kShownURLBytes - head.size(), 'p') + "…\": connect failed");
}

}  // namespace
}  // namespace korb
