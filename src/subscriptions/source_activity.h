// Which subscription sources a refresh or a node test is working on. Work
// on one source excludes other work on the same source (a second refresh
// gets a clear refusal instead of waiting behind minutes of tests), while
// work on different sources, edits and copies never wait for it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace korb {

class SourceActivity {
 public:
  // Held while the work runs; the source is free again when it goes.
  class Claim {
   public:
    Claim(SourceActivity& a, int32_t id) : activity_(&a), id_(id) {}
    Claim(Claim&& o) noexcept : activity_(std::exchange(o.activity_, nullptr)), id_(o.id_) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (activity_) activity_->release(id_);
    }

   private:
    SourceActivity* activity_;
    int32_t id_;
  };

  // The claim, or none while other work holds the source.
  std::optional<Claim> claim(int32_t id) {
    std::lock_guard lk(mu_);
    if (!busy_.insert(id).second) return std::nullopt;
    return std::optional<Claim>(std::in_place, *this, id);
  }
  bool busy(int32_t id) const {
    std::lock_guard lk(mu_);
    return busy_.contains(id);
  }

 private:
  void release(int32_t id) {
    std::lock_guard lk(mu_);
    busy_.erase(id);
  }

  mutable std::mutex mu_;
  std::set<int32_t> busy_;
};

// The refusal of work on a source that other work holds.
inline constexpr const char* kSourceBusy = "该订阅正在刷新或检测中，请稍后再试";

}  // namespace korb
