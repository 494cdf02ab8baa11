// Who keeps a connection when the listener is full: room kept for trusted
// peers, a budget for strangers, shares per address, and which waiting
// connection gives way.
#include "api/connection_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korb {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionBudget::Phase;
using TimePoint = ConnectionBudget::TimePoint;

constexpr Peer kLAN = Peer::Trusted;
constexpr Peer kWAN = Peer::Untrusted;

// Keys are small numbers turned into pointers; connections open 2 s apart
// unless a step says otherwise.
struct BudgetRig {
  ConnectionBudget budget{ConnectionBudgetLimits{
      .total = 6, .untrusted = 3, .perTrustedAddress = 4, .perUntrustedAddress = 2, .evictableAfter = 1s}};
  TimePoint now = TimePoint{} + 1h;
  int next = 1;

  static ConnectionBudget::Key key(int n) { return reinterpret_cast<ConnectionBudget::Key>(static_cast<intptr_t>(n)); }
  // The admission of a new connection: 0 refused, else its number.
  struct Opened {
    int conn = 0;
    int evicted = 0;
  };
  Opened open(const std::string& address, Peer peer) {
    now += 2s;
    const int n = next++;
    auto a = budget.admit(key(n), address, peer, now);
    Opened out{a.admitted ? n : 0, 0};
    for (int k = 1; k < next; ++k) {
      if (a.evicted == key(k)) out.evicted = k;
    }
    return out;
  }
};

TEST(ConnectionBudget, StrangersShareABudgetAndEveryAddressAShare) {
  BudgetRig rig;
  EXPECT_EQ(rig.open("100.64.0.1", kWAN).conn, 1);
  EXPECT_EQ(rig.open("100.64.0.1", kWAN).conn, 2);
  EXPECT_EQ(rig.open("100.64.0.1", kWAN).conn, 0) << "an untrusted address holds two";
  EXPECT_EQ(rig.open("100.64.0.2", kWAN).conn, 4);
  EXPECT_EQ(rig.budget.countedUntrusted(), 3u);
  // Strangers together hold three; a fourth takes the place of the one
  // that has waited for its head longest.
  auto fourth = rig.open("100.64.0.3", kWAN);
  EXPECT_EQ(fourth.conn, 5);
  EXPECT_EQ(fourth.evicted, 1);
  EXPECT_EQ(rig.budget.countedUntrusted(), 3u);
  // The owner's side has the rest to itself.
  for (int i = 0; i < 3; ++i) EXPECT_NE(rig.open("192.168.1.20", kLAN).conn, 0) << i;
  EXPECT_EQ(rig.budget.counted(), 6u);
  rig.budget.remove(BudgetRig::key(1));  // the evicted one closes: nothing changes
  EXPECT_EQ(rig.budget.counted(), 6u);
  rig.budget.remove(BudgetRig::key(2));
  EXPECT_EQ(rig.budget.counted(), 5u);
  EXPECT_EQ(rig.budget.countedUntrusted(), 2u);
}

TEST(ConnectionBudget, WhenFullAWaitingStrangerGivesWay) {
  struct Case {
    const char* what;
    // Phases of the strangers' connections 1..3 once the listener is full
    // (three trusted ones, 4..6, are busy).
    std::vector<Phase> strangers;
    Peer newcomer;
    bool admitted;
    int evicted;
    size_t countedAfter;
  } cases[] = {
      {"a LAN newcomer, strangers waiting for heads", {Phase::Head, Phase::Head, Phase::Head}, kLAN, true, 1, 6},
      {"a half-sent body goes like a half-sent head", {Phase::Handling, Phase::Body, Phase::Head}, kLAN, true, 2, 6},
      {"an unread answer goes too", {Phase::Handling, Phase::Sending, Phase::Handling}, kLAN, true, 2, 6},
      // Past the listener's size the server library no longer accepts: the
      // owner's next connection waits for one to close.
      {"strangers whose handlers run stay", {Phase::Handling, Phase::Handling, Phase::Handling}, kLAN, true, 0, 7},
      {"a stranger takes only a waiting stranger's place", {Phase::Head, Phase::Head, Phase::Head}, kWAN, true, 1, 6},
      {"a stranger finds none waiting", {Phase::Handling, Phase::Handling, Phase::Handling}, kWAN, false, 0, 6},
  };
  for (const Case& c : cases) {
    BudgetRig rig;
    for (int i = 0; i < 3; ++i) ASSERT_NE(rig.open("100.64.0." + std::to_string(i + 1), kWAN).conn, 0);
    for (int i = 0; i < 3; ++i) ASSERT_NE(rig.open("192.168.1.20", kLAN).conn, 0);
    for (int i = 0; i < 6; ++i) {
      rig.now += 1s;
      rig.budget.setPhase(BudgetRig::key(i + 1), i < 3 ? c.strangers[i] : Phase::Handling, rig.now);
    }
    // Connection 1 has waited in its phase longest, then 2.
    auto got = rig.open(c.newcomer == kLAN ? "192.168.1.21" : "100.64.0.9", c.newcomer);
    EXPECT_EQ(got.conn != 0, c.admitted) << c.what;
    EXPECT_EQ(got.evicted, c.evicted) << c.what;
    EXPECT_EQ(rig.budget.counted(), c.countedAfter) << c.what;
  }
}

TEST(ConnectionBudget, TrustedPeersNeverGiveWayAndNothingYoungDoes) {
  BudgetRig rig;
  for (int i = 0; i < 6; ++i) ASSERT_NE(rig.open("192.168.1." + std::to_string(i + 1), kLAN).conn, 0);
  // Every slot is the owner's side's: a stranger finds no room, and no
  // trusted connection is cut for another.
  EXPECT_EQ(rig.open("100.64.0.1", kWAN).conn, 0);
  auto lan = rig.open("192.168.1.50", kLAN);
  EXPECT_NE(lan.conn, 0);
  EXPECT_EQ(lan.evicted, 0);

  // A connection only just opened is never cut: its head may be on its way.
  ConnectionBudget young{ConnectionBudgetLimits{
      .total = 2, .untrusted = 2, .perTrustedAddress = 2, .perUntrustedAddress = 2, .evictableAfter = 1s}};
  const TimePoint t = TimePoint{} + 1h;
  ASSERT_TRUE(young.admit(BudgetRig::key(1), "100.64.0.1", kWAN, t).admitted);
  ASSERT_TRUE(young.admit(BudgetRig::key(2), "100.64.0.2", kWAN, t + 100ms).admitted);
  EXPECT_FALSE(young.admit(BudgetRig::key(3), "100.64.0.3", kWAN, t + 500ms).admitted);
  auto early = young.admit(BudgetRig::key(4), "192.168.1.2", kLAN, t + 500ms);
  EXPECT_EQ(early.evicted, nullptr);
  auto later = young.admit(BudgetRig::key(5), "192.168.1.3", kLAN, t + 1s);
  EXPECT_EQ(later.evicted, BudgetRig::key(1));
}

// A client judged anew (a request of its connection) counts on its new
// side from then on: one that turned out trusted hands the strangers' room
// back, and one that turned out a stranger may give way to the next.
TEST(ConnectionBudget, AConnectionJudgedAnewCountsOnItsNewSide) {
  BudgetRig rig;
  EXPECT_EQ(rig.open("192.168.3.5", kWAN).conn, 1);  // undecided, as a stranger
  EXPECT_EQ(rig.open("100.64.0.1", kWAN).conn, 2);
  EXPECT_EQ(rig.open("100.64.0.2", kWAN).conn, 3);
  rig.budget.setPeer(BudgetRig::key(1), kLAN);
  EXPECT_EQ(rig.budget.countedUntrusted(), 2u);
  EXPECT_EQ(rig.budget.counted(), 3u);
  auto stranger = rig.open("100.64.0.3", kWAN);
  EXPECT_EQ(stranger.conn, 4);
  EXPECT_EQ(stranger.evicted, 0) << "the room handed back was not free";

  rig.budget.setPeer(BudgetRig::key(1), kWAN);
  EXPECT_EQ(rig.budget.countedUntrusted(), 4u);
  EXPECT_EQ(rig.budget.peerOf(BudgetRig::key(1)), kWAN);
  EXPECT_EQ(rig.open("100.64.0.4", kWAN).evicted, 1) << "a stranger now, it waited longest";
}

// A trusted address past its share gets spare room apart from every
// share, bounded per address and in all; a stranger past its share gets
// none, and the spare room makes no stranger give way.
TEST(ConnectionBudget, ATrustedAddressPastItsShareGetsSpareRoom) {
  ConnectionBudget budget{ConnectionBudgetLimits{.total = 5,
                                                 .untrusted = 2,
                                                 .perTrustedAddress = 2,
                                                 .perUntrustedAddress = 1,
                                                 .evictableAfter = 1s,
                                                 .sparePerTrustedAddress = 2,
                                                 .spareTotal = 3}};
  TimePoint now = TimePoint{} + 1h;
  int next = 1;
  struct Step {
    const char* address;
    Peer peer;
    bool admitted;
    bool spare;
  } steps[] = {
      {"192.168.1.20", kLAN, true, false},  {"192.168.1.20", kLAN, true, false},  {"192.168.1.20", kLAN, true, true},
      {"192.168.1.20", kLAN, true, true},   {"192.168.1.20", kLAN, false, false},  // its spare room is taken
      {"192.168.1.21", kLAN, true, false},  {"192.168.1.21", kLAN, true, false},  {"192.168.1.21", kLAN, true, true},
      {"192.168.1.21", kLAN, false, false},                                      // all of it is
      {"100.64.0.1", kWAN, true, false},    {"100.64.0.1", kWAN, false, false},  // no spare for strangers
  };
  for (const Step& st : steps) {
    now += 2s;
    const int n = next++;
    auto a = budget.admit(BudgetRig::key(n), st.address, st.peer, now);
    EXPECT_EQ(a.admitted, st.admitted) << n;
    EXPECT_EQ(a.spare, st.spare) << n;
    EXPECT_EQ(budget.spare(BudgetRig::key(n)), st.spare) << n;
    EXPECT_EQ(a.evicted, nullptr) << n;
  }
  // The shares hold four owner's connections and one stranger's, the
  // listener's size: the spare room counts apart, or the stranger would
  // have found it full.
  EXPECT_EQ(budget.counted(), 5u);
  EXPECT_EQ(budget.spareHeld(), 3u);

  // A spare connection closed frees its room.
  budget.remove(BudgetRig::key(3));
  EXPECT_EQ(budget.spareHeld(), 2u);
  auto again = budget.admit(BudgetRig::key(next++), "192.168.1.21", kLAN, now += 2s);
  EXPECT_TRUE(again.admitted && again.spare);
  // One judged a stranger on its request stays in the spare room and never
  // gives way.
  budget.setPeer(BudgetRig::key(4), kWAN);
  EXPECT_EQ(budget.countedUntrusted(), 1u);
  EXPECT_EQ(budget.spareHeld(), 3u);
  auto stranger = budget.admit(BudgetRig::key(next++), "100.64.0.2", kWAN, now += 2s);
  EXPECT_TRUE(stranger.admitted);
  EXPECT_EQ(stranger.evicted, BudgetRig::key(10)) << "the stranger waiting for its head gives way";
}

}  // namespace
}  // namespace korb
