#include "core/app/relay_refusal_watch.h"

#include <gtest/gtest.h>

#include <deque>

namespace korb {
namespace {

using namespace std::chrono_literals;
using Wait = AddressNotices::Wait;
using Reapplied = RelayRefusalWatch::Reapplied;
using Addresses = std::vector<std::string>;

// The watch against a script: each wait takes the next outcome at once (no
// real waiting), a notice moves the router to its next addresses, an apply
// that went through refuses the addresses of the moment, and the script's
// end stops the watch.
struct Script {
  std::deque<Wait> waits;
  std::optional<Addresses> inForce;  // what the running document refuses
  Addresses addresses;               // the router's, now
  std::deque<Addresses> changes;     // one per notice
  std::deque<Reapplied> outcomes;    // Done once they run out

  std::vector<std::chrono::milliseconds> limits;
  int listings = 0;
  int reapplies = 0;

  void run() {
    StopSignal stop;
    RelayRefusalWatch{
        .wait =
            [&](const StopSignal&, std::chrono::milliseconds limit) {
              limits.push_back(limit);
              if (waits.empty()) {
                stop.stop();
                return Wait::Stopped;
              }
              const Wait w = waits.front();
              waits.pop_front();
              if (w == Wait::Notice && !changes.empty()) {
                addresses = changes.front();
                changes.pop_front();
              }
              return w;
            },
        .inForce = [&] { return inForce; },
        .current =
            [&] {
              ++listings;
              return addresses;
            },
        .reapply =
            [&] {
              ++reapplies;
              const Reapplied r = outcomes.empty() ? Reapplied::Done : outcomes.front();
              if (!outcomes.empty()) outcomes.pop_front();
              if (r == Reapplied::Done) inForce = addresses;
              return r;
            },
        .settle = 500ms,
        .settleLimit = 60s,
        .retry = 2s,
        .idle = 60s,
    }
        .run(stop);
  }
};

TEST(RelayRefusalWatch, ReloadsOnceForEachChangeOfTheRefusedAddresses) {
  const Addresses lanWan = {"127.0.0.1", "192.168.1.1", "100.64.0.2"};
  const Addresses renewed = {"127.0.0.1", "192.168.1.1", "100.64.0.2", "100.64.0.9"};
  struct Case {
    const char* name;
    std::deque<Wait> waits;
    std::optional<Addresses> inForce;
    std::deque<Addresses> changes;
    int listings;
    int reapplies;
  } cases[] = {
      {"no refusal in force: the addresses are not even listed",
       {Wait::Notice, Wait::Quiet, Wait::Notice, Wait::Quiet},
       std::nullopt,
       {renewed, lanWan},
       0,
       0},
      {"a notice that changed nothing (a lifetime renewed, a link-local address)",
       {Wait::Notice, Wait::Quiet},
       lanWan,
       {{"100.64.0.2", "127.0.0.1", "192.168.1.1"}},
       2,
       0},
      {"quiet spells are no notices", {Wait::Quiet, Wait::Quiet}, lanWan, {}, 1, 0},
      {"an address appeared", {Wait::Notice, Wait::Quiet}, lanWan, {renewed}, 2, 1},
      {"an address went", {Wait::Notice, Wait::Quiet}, lanWan, {{"127.0.0.1", "192.168.1.1"}}, 2, 1},
      {"a link coming up brings a burst: one look, one reload",
       {Wait::Notice, Wait::Notice, Wait::Notice, Wait::Quiet},
       Addresses{"127.0.0.1"},
       {{"127.0.0.1", "100.64.0.2"}, {"127.0.0.1", "100.64.0.2", "2001:db8::2"}, lanWan},
       2,
       1},
      {"appeared and went again",
       {Wait::Notice, Wait::Quiet, Wait::Notice, Wait::Quiet},
       lanWan,
       {renewed, lanWan},
       3,
       2},
  };
  for (const auto& c : cases) {
    Script s{.waits = c.waits, .inForce = c.inForce, .addresses = c.inForce.value_or(lanWan), .changes = c.changes};
    s.run();
    EXPECT_EQ(s.listings, c.listings) << c.name;
    EXPECT_EQ(s.reapplies, c.reapplies) << c.name;
  }
}

// An address that came while the engine first started, before the watch
// ran, is caught by the first look.
TEST(RelayRefusalWatch, TheFirstLookComesAtOnce) {
  Script s{.inForce = Addresses{"127.0.0.1"}, .addresses = {"127.0.0.1", "100.64.0.9"}};
  s.run();
  EXPECT_EQ(s.reapplies, 1);
  EXPECT_EQ(s.limits, (std::vector<std::chrono::milliseconds>{60s}));
}

// A busy engine is asked again shortly, and only until one apply went
// through; a failed one waits for the next notice.
TEST(RelayRefusalWatch, ABusyEngineIsAskedAgainShortly) {
  Script busy{.waits = {Wait::Quiet, Wait::Quiet},
              .inForce = Addresses{"127.0.0.1"},
              .addresses = {"127.0.0.1", "100.64.0.9"},
              .outcomes = {Reapplied::Busy, Reapplied::Busy, Reapplied::Done}};
  busy.run();
  EXPECT_EQ(busy.reapplies, 3);
  EXPECT_EQ(busy.limits, (std::vector<std::chrono::milliseconds>{2s, 2s, 60s}));

  Script failed{.waits = {Wait::Quiet},
                .inForce = Addresses{"127.0.0.1"},
                .addresses = {"127.0.0.1", "100.64.0.9"},
                .outcomes = {Reapplied::Failed}};
  failed.run();
  EXPECT_EQ(failed.reapplies, 1);
  EXPECT_EQ(failed.limits, (std::vector<std::chrono::milliseconds>{60s, 60s}));
}

TEST(RelayRefusalWatch, AStopInABurstEndsItBeforeAnyLook) {
  Script s{.waits = {Wait::Notice, Wait::Stopped},
           .inForce = Addresses{"127.0.0.1"},
           .addresses = {"127.0.0.1"},
           .changes = {{"127.0.0.1", "100.64.0.9"}}};
  s.run();
  EXPECT_EQ(s.listings, 1);  // the first look only
  EXPECT_EQ(s.reapplies, 0);
}

}  // namespace
}  // namespace korb
