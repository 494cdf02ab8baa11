// Runs a table of share links through the mihomo reader: each link gives
// exactly the expected entry (named "proxy-1") or none, and every entry the
// table produced passes the published mihomo schema, checked in one batch
// through the real validator.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mihomo/proxy_links.h"
#include "mihomo/yaml_writer.h"
#include "support/mihomo_check.h"

namespace korb::mihomo::linktest {

struct LinkCase {
  std::string link;
  std::string want;  // the entry as JSON without "name"; "" for none
};

inline ProxyNode nodeFor(const std::string& link) {
  ProxyNode node;
  node.id = 1;
  node.outboundTag = "proxy-1";
  node.link = link;
  return node;
}

// Every produced entry in one document each, so a schema complaint names
// the link that caused it.
inline void expectSchemaValid(const std::vector<std::pair<std::string, nlohmann::json>>& produced) {
  std::vector<std::string> docs;
  for (const auto& [link, entry] : produced) {
    docs.push_back(renderYAML(korb::testing::minimalDocumentWithProxies(nlohmann::json::array({entry}))));
  }
  auto problems = korb::testing::mihomoDocumentProblems(docs);
  ASSERT_TRUE(problems.has_value()) << problems.error().message();
  for (size_t i = 0; i < produced.size(); ++i) {
    std::string text;
    for (const auto& p : (*problems)[i]) text += p + "\n";
    EXPECT_TRUE((*problems)[i].empty()) << produced[i].first << "\n" << produced[i].second.dump() << "\n" << text;
  }
}

inline void runLinkTable(const std::vector<LinkCase>& cases) {
  std::vector<std::pair<std::string, nlohmann::json>> produced;
  for (const auto& c : cases) {
    auto got = parseLinkToProxy(nodeFor(c.link));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.link << " gave " << (got ? got->dump() : "");
      continue;
    }
    nlohmann::json want = nlohmann::json::parse(c.want);
    want["name"] = "proxy-1";
    if (!got) {
      ADD_FAILURE() << c.link << " gave no entry";
      continue;
    }
    EXPECT_EQ(*got, want) << c.link;
    produced.emplace_back(c.link, *got);
  }
  expectSchemaValid(produced);
}

}  // namespace korb::mihomo::linktest
