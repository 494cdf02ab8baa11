#include "core/store/records.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_text.h"
#include "core/store/record_fields.h"
#include "support/golden_file.h"

namespace korb {
namespace {

StoreData decodeOrDie(std::string_view text) {
  StoreData d;
  auto st = decodeStoreData(text, d);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return d;
}

// Every record type with every optional field set: decoding and encoding
// again gives the same bytes, so every key, its order, its width and its
// form survive.
TEST(StoreDataJson, FullDocumentRoundTripsByteForByte) {
  std::string text = testing::fixtureText("store/full.json");
  StoreData d = decodeOrDie(text);
  EXPECT_EQ(encodeStoreData(d), text);

  ASSERT_EQ(d.nodes.size(), 1u);
  EXPECT_EQ(d.nodes[0].totalUpload, 9007199254740993);  // above 2^53: no trip through a double
  EXPECT_EQ(d.nodes[0].createdAt.nsec, 123456789);
  EXPECT_EQ(d.nodes[0].createdAt.offset, 8 * 3600);
  ASSERT_EQ(d.freeSubscriptions.size(), 1u);
  EXPECT_EQ(d.freeSubscriptions[0].id, 4294967295u);
  EXPECT_EQ(d.deviceReportSchedule.nextAtMs, 1717171717171);
  ASSERT_EQ(d.selfHostedServers.size(), 1u);
  const auto& s = d.selfHostedServers[0];
  ASSERT_TRUE(s.lastCheckAt.has_value());
  EXPECT_EQ(formatRFC3339(*s.lastCheckAt), "2024-07-01T10:00:00+02:00");
  EXPECT_EQ(s.networkShares.at(0).probePort, 20001);
  EXPECT_EQ(s.links.at(0).connection.at("z"), "26");
  EXPECT_EQ(d.cachedPolicies.size(), 5u);
  EXPECT_EQ(d.cachedPolicies.at(12).name, "旧策略");
}

TEST(StoreDataJson, EmptyOptionalFieldsAreLeftOut) {
  StoreData d;
  d.selfHostedServers.push_back(SelfHostedServer{});
  d.selfHostedServers[0].links.push_back(SelfHostedLink{});
  d.subSources.push_back(SubSource{});
  d.subSources[0].nodes.push_back(SubNode{});
  d.nodes.push_back(ProxyNode{});
  auto j = nlohmann::json::parse(encodeStoreData(d));

  for (const char* key : {"activity_install_id", "free_subscriptions", "free_subscription_imports"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  for (const char* key : {"device_report_schedule", "device_token", "mobile_access", "http_proxy"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j["nodes"][0].contains("country_override"));
  EXPECT_TRUE(j["nodes"][0].contains("country"));
  EXPECT_FALSE(j["sub_sources"][0].contains("last_error"));
  EXPECT_FALSE(j["sub_sources"][0]["nodes"][0].contains("country"));
  EXPECT_FALSE(j["sub_sources"][0]["nodes"][0].contains("test_result"));
  EXPECT_EQ(j["sub_sources"][0]["last_attempt_at"], "0001-01-01T00:00:00Z");

  const auto& server = j["self_hosted_servers"][0];
  for (const char* key : {"network_shares", "remote_detected", "unsupported_inbounds", "reserved_ports", "tls_source",
                          "tls_mode", "ssh_auth_method", "ssh_private_key", "ssh_key_passphrase"}) {
    EXPECT_FALSE(server.contains(key)) << key;
  }
  EXPECT_TRUE(server["last_check_at"].is_null());
  EXPECT_TRUE(server["deployed_at"].is_null());
  EXPECT_EQ(server["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(server["links"].is_array());

  const auto& link = server["links"][0];
  for (const char* key :
       {"egress_device_id", "disabled", "connection", "share_unavailable", "port", "client_private_key"}) {
    EXPECT_FALSE(link.contains(key)) << key;
  }
  EXPECT_EQ(link["node_id"], 0);
}

// null for any list reads as empty and is written back as null; a list that
// was [] stays []; keys nobody defines are dropped.
TEST(StoreDataJson, NullListsAndUnknownKeys) {
  StoreData d = decodeOrDie(R"({
    "nodes": null, "groups": [], "mystery": {"a": 1},
    "node_groups": [{"id": 1, "node_ids": null, "extra": true}],
    "self_hosted_servers": [{"id": 1, "links": null, "network_shares": null}],
    "sub_sources": [{"id": 1, "nodes": []}],
    "free_subscriptions": null
  })");
  EXPECT_TRUE(d.nodes.isNull());
  EXPECT_FALSE(d.groups.isNull());
  EXPECT_TRUE(d.nodeGroups.at(0).nodeIds.isNull());

  auto j = nlohmann::json::parse(encodeStoreData(d));
  EXPECT_TRUE(j["nodes"].is_null());
  EXPECT_EQ(j["groups"], nlohmann::json::array());
  EXPECT_FALSE(j.contains("mystery"));
  EXPECT_TRUE(j["node_groups"][0]["node_ids"].is_null());
  EXPECT_FALSE(j["node_groups"][0].contains("extra"));
  EXPECT_TRUE(j["self_hosted_servers"][0]["links"].is_null());
  EXPECT_EQ(j["sub_sources"][0]["nodes"], nlohmann::json::array());
}

TEST(StoreDataJson, CachedPolicyKeysInTextOrder) {
  StoreData d;
  for (int32_t id : {2, 12, 1, 100}) {
    Policy p;
    p.id = id;
    d.cachedPolicies[id] = p;
  }
  std::string text = encodeStoreData(d);
  auto pos = [&](const char* key) { return text.find(std::string("\"") + key + "\": {"); };
  EXPECT_LT(pos("1"), pos("100"));
  EXPECT_LT(pos("100"), pos("12"));
  EXPECT_LT(pos("12"), pos("2"));
}

// Values of the wrong type, or integers that do not fit their width, reject
// the whole file.
TEST(StoreDataJson, WrongTypesRejectTheDocument) {
  const char* cases[] = {
      R"({"next_node_id": "5"})",
      R"({"next_node_id": 1.5})",
      R"({"next_node_id": 2147483648})",
      R"({"active_policy_id": true})",
      R"({"nodes": {}})",
      R"({"nodes": [{"id": 1, "enabled": "yes"}]})",
      R"({"nodes": [{"created_at": "yesterday"}]})",
      R"({"nodes": [{"created_at": 17}]})",
      R"({"nodes": ["x"]})",
      R"({"groups": [{"members": [{"ip": 1}]}]})",
      R"({"node_groups": [{"node_ids": ["1"]}]})",
      R"({"free_subscriptions": [{"id": -1}]})",
      R"({"free_subscriptions": [{"id": 4294967296}]})",
      R"({"device_report_schedule": {"next_at_ms": "soon"}})",
      R"({"mobile_access": []})",
      R"({"cached_policies": {"one": {}}})",
      R"({"cached_policies": []})",
      R"({"self_hosted_servers": [{"links": [{"connection": {"a": 1}}]}]})",
      R"({"self_hosted_servers": [{"last_check_at": 5}]})",
      R"({"self_hosted_servers": [{"reserved_ports": [80.5]}]})",
      R"([])",
      R"({"nodes": [}")",
  };
  for (const char* text : cases) {
    StoreData d;
    EXPECT_FALSE(decodeStoreData(text, d).has_value()) << text;
  }
}

// Every way a value nests in the file (a top-level value held whole, a
// list element, a member of one) stops at the reader's bound.
TEST(StoreDataJson, NestingPastTheBoundIsRefusedWherePlacesNest) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string cases[] = {
      R"({"cached_policies": )" + deep + "}",
      R"({"unknown": )" + deep + "}",
      R"({"nodes": [)" + deep + "]}",
      R"({"groups": [{"members": )" + deep + "}]}",
      R"({"nodes": [{"unknown": )" + deep + "}]}",
      R"({"unknown": )" + std::string(8 << 20, '['),
  };
  for (const auto& text : cases) {
    StoreData d;
    auto st = decodeStoreData(text, d);
    ASSERT_FALSE(st.has_value()) << text.substr(0, 40);
    EXPECT_EQ(st.error().message(), "invalid JSON: exceeded max depth") << text.substr(0, 40);
  }
}

TEST(StoreDataJson, WrongTypeErrorNamesTheField) {
  StoreData d;
  auto st = decodeStoreData(R"({"nodes": [{"id": "x"}]})", d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field StoreData.nodes.id of type int");
}

TEST(StoreDataJson, PresentKeysReplaceAbsentKeysKeep) {
  StoreData d;
  d.nextNodeId = 1;
  d.deviceToken = "keep";
  d.cachedPolicies[1].name = "held";
  d.cachedPolicies[2].name = "held";
  ASSERT_TRUE(decodeStoreData(R"({"next_group_id": 4, "device_token": null,
                                 "cached_policies": {"2": {"name": "file"}, "12": null}})",
                              d));
  EXPECT_EQ(d.nextNodeId, 1);
  EXPECT_EQ(d.nextGroupId, 4);
  EXPECT_EQ(d.deviceToken, "keep");
  EXPECT_EQ(d.cachedPolicies.at(1).name, "held");
  EXPECT_EQ(d.cachedPolicies.at(2).name, "file");
  EXPECT_TRUE(d.cachedPolicies.contains(12));
}

TEST(StoreDataJson, KeysMatchRegardlessOfCase) {
  StoreData d = decodeOrDie(R"({"Next_Node_ID": 7, "NODES": [{"ID": 3, "Outbound_Tag": "t"}]})");
  EXPECT_EQ(d.nextNodeId, 7);
  ASSERT_EQ(d.nodes.size(), 1u);
  EXPECT_EQ(d.nodes[0].id, 3);
  EXPECT_EQ(d.nodes[0].outboundTag, "t");
}

// The file is read as it streams in: keys in any order and shape give what a
// reading of the whole document gives.
TEST(StoreDataJson, KeysInAnyOrderRepeatedOrCasedDifferently) {
  struct Case {
    const char* text;
    std::vector<int32_t> nodeIds;
    int32_t nextNodeId;
  } cases[] = {
      // an exact key wins over one that only matches regardless of case,
      // wherever it stands
      {R"({"nodes": [{"id": 1}], "NODES": [{"id": 2}]})", {1}, 0},
      {R"({"NODES": [{"id": 2}], "nodes": [{"id": 1}]})", {1}, 0},
      // a repeated key: the later one counts
      {R"({"nodes": [{"id": 1}], "next_node_id": 3, "nodes": [{"id": 4}, {"id": 5}], "next_node_id": 6})", {4, 5}, 6},
      // values nobody reads are passed over, however deep
      {R"({"x": [{"nodes": [{"id": 9}]}, [[{}]]], "nodes": [{"id": 1, "y": {"z": [1, {"id": 8}]}}], "z": {"nodes": 1}})",
       {1},
       0},
      // an element's keys are one record's keys, and a null element is an
      // empty record
      {R"({"nodes": [null, {"id": 7, "Id": 9}], "next_node_id": null})", {0, 7}, 0},
  };
  for (const auto& c : cases) {
    StoreData d = decodeOrDie(c.text);
    std::vector<int32_t> ids;
    for (const auto& n : d.nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.nodeIds) << c.text;
    EXPECT_EQ(d.nextNodeId, c.nextNodeId) << c.text;
  }
  // A document that is nothing but null changes nothing; another value
  // that is not an object is refused with its type.
  StoreData d;
  d.nextNodeId = 5;
  ASSERT_TRUE(decodeStoreData("null", d));
  EXPECT_EQ(d.nextNodeId, 5);
  for (auto [text, type] : {std::pair{"[]", "array"}, {"\"x\"", "string"}, {"1", "number"}, {"true", "boolean"}}) {
    auto st = decodeStoreData(text, d);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().message(),
              std::string("json: cannot unmarshal ") + type + " into Go value of type store.StoreData");
  }
  auto st = decodeStoreData(R"({"nodes": [{"id": 1}]} x)", d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("invalid JSON: ", 0), 0u) << st.error().message();
}

// A record of a list is filled from the parser's events, key by key: the
// record, or the error, is the one a reading of the element as a whole
// gives.
TEST(StoreDataJson, ListRecordsFilledKeyByKeyAsFromAWholeElement) {
  const char* nodes[] = {
      R"({"id": 1, "name": "a", "link": "vmess://x", "enabled": true, "created_at": "2024-05-01T10:00:00+08:00"})",
      R"({"ID": 2, "Id": 3, "id": 4})",                        // the exact key wins
      R"({"NAME": "upper", "Name": "title", "nAME": "odd"})",  // of folded ones, the first in key order
      R"({"name": "x", "name": "y", "Name": "z"})",            // repeated: the later value
      R"({"id": 5, "unknown": {"deep": [1, {"id": 6}]}, "test_ip": null})",
      R"({"id": "text", "name": 7})",  // the first error in field order
      R"({"name": 7, "id": "text"})",  // whatever the keys' order
      R"({"id": 1, "created_at": "never"})",
      R"({"ping_latency": 4294967296})",
  };
  for (const char* e : nodes) {
    StoreData d;
    Status streamed = decodeStoreData(std::string(R"({"nodes": [)") + e + "]}", d);
    ProxyNode whole;
    Status read = fromJson(nlohmann::json::parse(e), whole, "StoreData.nodes");
    ASSERT_EQ(streamed.has_value(), read.has_value()) << e;
    if (!read) {
      EXPECT_EQ(streamed.error().message(), read.error().message()) << e;
      continue;
    }
    ASSERT_EQ(d.nodes.size(), 1u) << e;
    EXPECT_EQ(d.nodes[0], whole) << e;
  }
  const char* groups[] = {
      R"({"id": 1, "members": [{"ip": "10.0.0.1", "MAC": "aa"}], "Members": null})",
      R"({"id": 2, "members": null, "all_devices": true})",
      R"({"id": 3, "members": {"ip": "x"}})",
  };
  for (const char* e : groups) {
    StoreData d;
    Status streamed = decodeStoreData(std::string(R"({"groups": [)") + e + "]}", d);
    DeviceGroup whole;
    Status read = fromJson(nlohmann::json::parse(e), whole, "StoreData.groups");
    ASSERT_EQ(streamed.has_value(), read.has_value()) << e;
    if (!read) {
      EXPECT_EQ(streamed.error().message(), read.error().message()) << e;
      continue;
    }
    ASSERT_EQ(d.groups.size(), 1u) << e;
    EXPECT_EQ(d.groups[0], whole) << e;
    EXPECT_EQ(d.groups[0].members.isNull(), whole.members.isNull()) << e;
  }
}

TEST(StoreDataJson, InvalidUtf8IsWrittenAsReplacementCharacter) {
  StoreData d;
  ProxyNode n;
  n.name = std::string("bad\xff\xfe name");
  d.nodes.push_back(n);
  std::string text = encodeStoreData(d);
  EXPECT_NE(text.find("bad\xEF\xBF\xBD"), std::string::npos);
  StoreData back = decodeOrDie(text);
  ASSERT_EQ(back.nodes.size(), 1u);
  EXPECT_NE(back.nodes[0].name.find("name"), std::string::npos);
}

// The file is written by a direct text writer; records embedded in answers
// are built as JSON values. Both must give the same document.
TEST(StoreDataJson, TextWriterAgreesWithJsonValues) {
  StoreData full = decodeOrDie(testing::fixtureText("store/full.json"));
  nlohmann::ordered_json j = full;
  EXPECT_EQ(jsonf::dump(j, 2), encodeStoreData(full));

  const std::string tricky[] = {
      "",
      "plain",
      "q\"uote",
      "back\\slash",
      "tab\tnl\n\x01\x1f",
      "del\x7f",
      "中文🇯🇵",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 too big",
      "cut \xe4\xb8",
      "\xff",
      "mixed \xe4\xb8\xad\xff\xe6\x96\x87",
  };
  StoreData d;
  for (const auto& t : tricky) {
    ProxyNode n;
    n.name = t;
    n.link = t;
    d.nodes.push_back(n);
  }
  nlohmann::ordered_json tj = d;
  EXPECT_EQ(jsonf::dump(tj, 2), encodeStoreData(d));
}

TEST(StoreDataJson, TextsKeepChineseUnescaped) {
  StoreData d;
  DeviceGroup g;
  g.name = "所有设备";
  d.groups.push_back(g);
  EXPECT_NE(encodeStoreData(d).find("\"name\": \"所有设备\""), std::string::npos);
}

TEST(NodeGroupRecord, BalancerTag) {
  NodeGroup g;
  g.id = 12;
  EXPECT_EQ(g.BalancerTag(), "group-12");
}

// A custom rule becomes a policy rule with every value it holds, whatever
// fields the two kinds gain later; what only the target has is left alone.
TEST(CopySharedFields, CarriesEveryValueOfOneKindIntoTheOther) {
  CustomRule from;
  from.ruleType = "geosite";
  from.matchValue = "cn,apple";
  from.action = "direct";
  from.dnsMode = "remote";
  from.network = "udp";
  from.port = "443,8443";
  from.sortOrder = 9;
  PolicyRule to;
  to.id = 3;
  to.policyId = 12;
  recordfields::copySharedFields(from, to);
  nlohmann::ordered_json want, got;
  to_json(want, from);
  to_json(got, to);
  for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
  EXPECT_EQ(to.id, 3);
  EXPECT_EQ(to.policyId, 12);
}

}  // namespace
}  // namespace korb
