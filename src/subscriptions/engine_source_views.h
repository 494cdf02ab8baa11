// What the engine was last handed of each subscription source a group
// exits through. A refresh that leaves a source's view as the engine has it
// need not restart the engine: a restart cuts every proxied connection, and
// with a schedule of minutes that would happen every few minutes for
// nothing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace korb {

// Each source's view (subscriptionEngineView) as the last expansion made it.
class EngineSourceViews {
 public:
  // The views of the sources an expansion used, in place of all before.
  void record(std::map<int32_t, std::string> views) {
    std::lock_guard lk(mu_);
    views_ = std::move(views);
  }
  // After an expansion that failed, the engine runs with nothing known.
  void clear() { record({}); }
  // Whether the last expansion gave the source this view.
  bool holds(int32_t sourceId, const std::string& view) const {
    std::lock_guard lk(mu_);
    auto it = views_.find(sourceId);
    return it != views_.end() && it->second == view;
  }

 private:
  mutable std::mutex mu_;
  std::map<int32_t, std::string> views_;
};

}  // namespace korb
