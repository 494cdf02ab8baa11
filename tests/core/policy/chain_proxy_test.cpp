#include "core/policy/chain_proxy.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace korb {
namespace {

using testing::ids;

// Nodes written as {id, chain target, enabled}.
struct N {
  int32_t id;
  int32_t chain = 0;
  bool enabled = true;
};

std::vector<ProxyNode> nodes(std::initializer_list<N> wanted) {
  std::vector<ProxyNode> out;
  for (const N& s : wanted) {
    ProxyNode n;
    n.id = s.id;
    n.chainProxyId = s.chain;
    n.enabled = s.enabled;
    n.name = "n" + std::to_string(s.id);
    out.push_back(n);
  }
  return out;
}

TEST(ValidateChainProxy, Cases) {
  // A=1 B=2 C=3 D=4
  struct Case {
    const char* what;
    std::vector<ProxyNode> list;
    int32_t node, target;
    const char* err;  // nullptr: allowed
  } cases[] = {
      {"zero clears, even for unknown nodes", nodes({}), 99, 0, nullptr},
      {"itself, even unknown", nodes({}), 5, 5, "前置代理不能选择自身"},
      {"node missing", nodes({{2}}), 1, 2, "节点不存在"},
      {"target missing", nodes({{1}}), 1, 2, "前置代理节点不存在"},
      {"target disabled", nodes({{1}, {2, 0, false}}), 1, 2, "前置代理节点未启用"},
      {"two hops allowed", nodes({{1}, {2, 3}, {3}}), 1, 2, nullptr},
      {"three hops", nodes({{1}, {2, 3}, {3, 4}, {4}}), 1, 2, "前置代理最多支持 2 级"},
      {"hop naming no node still counts", nodes({{1}, {2, 3}, {3, 77}}), 1, 2, "前置代理最多支持 2 级"},
      {"direct cycle", nodes({{1}, {2, 1}}), 1, 2, "前置代理不能形成循环"},
      {"cycle met before the limit", nodes({{1, 0}, {2, 3}, {3, 1}}), 1, 2, "前置代理不能形成循环"},
      {"disabled second hop is not checked", nodes({{1}, {2, 3}, {3, 0, false}}), 1, 2, nullptr},
  };
  for (const auto& c : cases) {
    auto st = validateChainProxy(c.list, c.node, c.target);
    if (c.err) {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    } else {
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().message();
    }
  }
}

TEST(OrderedNodesWithChain, Cases) {
  struct Case {
    const char* what;
    std::vector<ProxyNode> list;
    std::vector<int32_t> want;
  } cases[] = {
      {"target moves first", nodes({{1, 2}, {2}}), {2, 1}},
      {"disabled target stays put", nodes({{1, 2}, {2, 0, false}}), {1, 2}},
      {"missing target is not added", nodes({{1, 2}}), {1}},
      {"chain of two", nodes({{1, 2}, {2, 3}, {3}, {4}}), {3, 2, 1, 4}},
      {"cycle: B then A", nodes({{1, 2}, {2, 1}}), {2, 1}},
      {"shared ID enters once", nodes({{1}, {5, 1}, {1}}), {1, 5}},
      {"untouched order", nodes({{3}, {1}, {2}}), {3, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(orderedNodesWithChain(c.list)), c.want) << c.what;
}

TEST(OrderedNodesWithChain, LongStoredChainDoesNotRecurse) {
  std::vector<ProxyNode> list;
  for (int32_t i = 1; i <= 20000; ++i) {
    ProxyNode n;
    n.id = i;
    n.enabled = true;
    n.chainProxyId = i < 20000 ? i + 1 : 0;
    list.push_back(n);
  }
  auto out = orderedNodesWithChain(list);
  ASSERT_EQ(out.size(), list.size());
  EXPECT_EQ(out.front().id, 20000);
  EXPECT_EQ(out.back().id, 1);
}

TEST(ChainProxyPath, Cases) {
  struct Case {
    const char* what;
    std::vector<ProxyNode> list;
    std::vector<int32_t> want;
  } cases[] = {
      {"two hops, farthest first", nodes({{1, 2}, {2, 3}, {3}}), {3, 2}},
      {"disabled first hop", nodes({{1, 2}, {2, 3, false}, {3}}), {}},
      {"cycle", nodes({{1, 2}, {2, 1}}), {2}},
      {"stored chain too long", nodes({{1, 2}, {2, 3}, {3, 4}, {4}}), {3, 2}},
      {"no chain", nodes({{1}}), {}},
      {"missing hop", nodes({{1, 9}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(chainProxyPath(c.list[0], c.list)), c.want) << c.what;
}

}  // namespace
}  // namespace korb
