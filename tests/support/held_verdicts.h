// A judge of a listener's clients whose delayed verdicts the test gives
// itself: every request sent to await waits until give().
// Header-only.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "api/peer_judge.h"

namespace korb::testing {

class HeldVerdicts : public PeerJudge {
 public:
  // Every client is one only a reading still to come can judge; override
  // to judge some at once.
  ConnectionJudgement connection(int, std::string_view) override { return {}; }
  std::optional<Peer> request(int, std::string_view) override { return std::nullopt; }
  void await(int, std::string_view, std::function<void(Peer)> done) override {
    std::lock_guard lk(mu_);
    waiting_.push_back(std::move(done));
  }
  std::chrono::milliseconds awaitBound() const override { return bound; }

  // The requests waiting for a verdict.
  size_t waits() {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }
  // Gives the verdict to all who wait.
  void give(Peer peer) {
    std::vector<std::function<void(Peer)>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(waiting_);
    }
    for (auto& done : all) done(peer);
  }

  std::chrono::milliseconds bound{std::chrono::seconds(60)};

 private:
  std::mutex mu_;
  std::vector<std::function<void(Peer)>> waiting_;
};

}  // namespace korb::testing
