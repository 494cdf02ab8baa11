// The document check every mihomo test leans on must itself refuse what the
// engine refuses; a check that passes everything would make them all pass.
#include <gtest/gtest.h>

#include "mihomo/yaml_writer.h"
#include "support/mihomo_check.h"

namespace korb::mihomo {
namespace {

using nlohmann::json;

// Each faulty document has a single flaw, so the reported text shows which check caught it.
TEST(MihomoDocumentCheck, FindsSchemaAndReferenceFaults) {
  const json proxy = {{"name", "proxy-1"}, {"type", "socks5"}, {"server", "h"}, {"port", 1080}};
  json badPort = proxy;
  // A range written as text is no port number; the schema fault is reported by its path, proxies/0
  // being the first proxy.
  badPort["port"] = "10-80";
  json dialer = proxy;
  dialer["dialer-proxy"] = "proxy-9";
  // The case defines proxy-1 but not proxy-2, so the expected problem names proxy-2.
  const json group = {{"name", "group-1"}, {"type", "select"}, {"proxies", {"proxy-1", "proxy-2"}}};
  const json listener = {{"name", "lan-http"}, {"type", "http"}, {"port", 8080}, {"proxy", "group-7"}};

  // In the logical rule the commas inside the parentheses belong to the condition: the target is
  // the proxy-1 after them. DIRECT is built in and needs no definition.
  struct Case {
    const char* what;
    json doc;
    std::string problem;  // "" when the document is valid
  } cases[] = {
      {"valid", testing::minimalDocumentWithProxies(json::array({proxy})), ""},
      {"text port", testing::minimalDocumentWithProxies(json::array({badPort})), "schema at proxies/0"},
      {"rule target",
       {{"proxies", {proxy}}, {"rules", {"DOMAIN,a.example,proxy-1", "MATCH,proxy-2"}}},
       "rule 'MATCH,proxy-2' names 'proxy-2'"},
      {"group member", {{"proxies", {proxy}}, {"proxy-groups", {group}}}, "proxy group 'group-1' names 'proxy-2'"},
      {"dialer proxy", {{"proxies", {dialer}}}, "dialer-proxy of 'proxy-1' names 'proxy-9'"},
      {"listener", {{"proxies", {proxy}}, {"listeners", {listener}}}, "listener 'lan-http' names 'group-7'"},
      {"twice", {{"proxies", {proxy, proxy}}}, "name 'proxy-1' defined twice"},
      {"logical rule",
       {{"proxies", {proxy}}, {"rules", {"AND,((DOMAIN,a.example),(NETWORK,udp)),proxy-1", "MATCH,DIRECT"}}},
       ""},
  };
  // The documents are checked in one call and entry i of the result is read as the answer for
  // cases[i], so docs must keep the order of cases.
  std::vector<std::string> docs;
  for (const auto& c : cases) docs.push_back(renderYAML(c.doc));
  auto problems = testing::mihomoDocumentProblems(docs);
  ASSERT_TRUE(problems.has_value()) << problems.error().message();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string all;
    for (const auto& p : (*problems)[i]) all += p + "\n";
    // An empty expected text needs its own branch: find("") returns 0 for any string, so the
    // search below would pass whatever was reported.
    if (cases[i].problem.empty()) {
      EXPECT_TRUE((*problems)[i].empty()) << cases[i].what << ":\n" << all;
    } else {
      EXPECT_NE(all.find(cases[i].problem), std::string::npos) << cases[i].what << ":\n" << all;
    }
  }
}

}  // namespace
}  // namespace korb::mihomo
