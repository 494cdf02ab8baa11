// The add, update and delete operations every kind of record shares, run
// once per kind, each in its own update: each kind must reach its
// own list and counter, and keep the order of the rest.
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "support/store_edits.h"
#include "support/test_support.h"

namespace korb {
namespace {

// Each use makes a struct of static functions that puts one common interface over a kind's own
// getter, edits and counter, so the test below is written once. A new kind needs a line here and
// an entry in Kinds, and its record type must have id and name fields.
#define KORB_KIND(Name, T, Get, Add, Update, Delete, counter)                                     \
  struct Name {                                                                                   \
    using Record = T;                                                                             \
    static std::vector<T> all(Store& s) { return s.Get(); }                                       \
    static int32_t add(Store& s, T r) { return testing::edit(s, &StoreEdit::Add, std::move(r)); } \
    static bool update(Store& s, int32_t id, const std::function<void(T&)>& f) {                  \
      return testing::edit(s, &StoreEdit::Update, id, f);                                         \
    }                                                                                             \
    static bool remove(Store& s, int32_t id) { return testing::edit(s, &StoreEdit::Delete, id); } \
    static int32_t next(Store& s) {                                                               \
      return s.Read([](const StoreData& d) { return d.counter; });                                \
    }                                                                                             \
  };
KORB_KIND(Nodes, ProxyNode, GetNodes, AddNode, UpdateNode, DeleteNode, nextNodeId)
KORB_KIND(Groups, DeviceGroup, GetGroups, AddGroup, UpdateGroup, DeleteGroup, nextGroupId)
KORB_KIND(NodeGroups, NodeGroup, GetNodeGroups, AddNodeGroup, UpdateNodeGroup, DeleteNodeGroup, nextNodeGroupId)
KORB_KIND(SubSources, SubSource, GetSubSources, AddSubSource, UpdateSubSource, DeleteSubSource, nextSubSourceId)
KORB_KIND(Servers, SelfHostedServer, GetSelfHostedServers, AddSelfHostedServer, UpdateSelfHostedServer,
          DeleteSelfHostedServer, nextSelfHostedId)
KORB_KIND(CustomPolicies, CustomPolicy, GetCustomPolicies, AddCustomPolicy, UpdateCustomPolicy, DeleteCustomPolicy,
          nextCustomPolicyId)
#undef KORB_KIND

template <class Kind>
class StoreRecordKind : public ::testing::Test {
 protected:
  korb::testing::TempRoot root;
  FakeClock clock{WallTime(std::chrono::seconds(1717156800))};
  std::unique_ptr<Store> s = NewStore(root.env()->fixed(kDataFilePath), clock);

  // Names in list order, fetched anew on each call, so one comparison shows content, order and
  // number of records.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : Kind::all(*s)) out.push_back(r.name);
    return out;
  }
};

using Kinds = ::testing::Types<Nodes, Groups, NodeGroups, SubSources, Servers, CustomPolicies>;
// Runs every TYPED_TEST of the suite once for each type in Kinds, each time with a new fixture and
// so a new store.
TYPED_TEST_SUITE(StoreRecordKind, Kinds);

TYPED_TEST(StoreRecordKind, AddUpdateDeleteReachOnlyTheirOwnRecord) {
  using Kind = TypeParam;
  using T = typename Kind::Record;
  // The fixture depends on a template parameter, so its members are found only through this->.
  Store& s = *this->s;
  std::vector<int32_t> ids;
  for (const char* name : {"a", "b", "c"}) {
    T r;
    r.name = name;
    r.id = 77;  // overwritten by the counter
    ids.push_back(Kind::add(s, r));
  }
  // Compared with each other and not with fixed numbers, so the test does not rely on where a
  // kind's counter starts.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(Kind::next(s), ids[2] + 1);

  EXPECT_TRUE(Kind::update(s, ids[1], [](T& r) { r.name = "B"; }));
  EXPECT_EQ(this->names(), (std::vector<std::string>{"a", "B", "c"}));

  bool called = false;
  // One past the last ID given, so no record has it yet.
  EXPECT_FALSE(Kind::update(s, ids[2] + 1, [&](T&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(Kind::remove(s, ids[2] + 1));

  // Removes the middle record, so that a change in the order of the others would show. The second
  // try finds nothing and reports false.
  EXPECT_TRUE(Kind::remove(s, ids[1]));
  EXPECT_FALSE(Kind::remove(s, ids[1]));
  EXPECT_EQ(this->names(), (std::vector<std::string>{"a", "c"}));
  // Also shows that the failed update and removals above did not move the counter.
  EXPECT_EQ(Kind::add(s, T{}), ids[2] + 1);  // a deleted ID is never given again
}

}  // namespace
}  // namespace korb
