/*
 * Guards one snapshot pointer with two mutexes: the outer spans a writer's whole copy, change and
 * publish, the inner only the pointer's copy or swap.
 */
#include "core/app/shared_config.h"

namespace korb {

SharedConfig::SharedConfig(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

std::shared_ptr<const Config> SharedConfig::get() const {
  std::lock_guard lk(mu_);
  return current_;
}

std::shared_ptr<const Config> SharedConfig::update(const std::function<void(Config&)>& change) {
  std::lock_guard writing(writeMu_);
  auto next = std::make_shared<Config>(*get());
  // If change throws, current_ still holds the old snapshot: only the private copy was touched.
  change(*next);
  std::shared_ptr<const Config> published = std::move(next);
  {
    std::lock_guard lk(mu_);
    current_ = published;
  }
  return published;
}

}  // namespace korb
