// The service's settings while it runs, published as immutable snapshots. A
// reader takes the current snapshot and keeps it for as long as it needs one
// view of the settings (an apply, a status answer): nothing changes under
// it. A writer publishes a changed copy; later readers get that one.
//
// Writers are few and quick (the engine choice, an engine's binary path, a
// DNS port moved off a taken one, a generated controller secret) and most
// run under the application's lifecycle lock; the status answer and a node
// test may also move a binary path. They run one at a time here, so no
// writer's change is lost to another's copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/app/config.h"

namespace korb {

class SharedConfig {
 public:
  explicit SharedConfig(Config initial = {});
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  // The current snapshot; never null.
  std::shared_ptr<const Config> get() const;
  // Publishes a copy of the current snapshot as change left it and returns
  // it. change runs while other writers wait: it must not wait itself.
  std::shared_ptr<const Config> update(const std::function<void(Config&)>& change);

 private:
  mutable std::mutex mu_;  // held only to copy or swap current_
  std::mutex writeMu_;     // one writer at a time
  std::shared_ptr<const Config> current_;
};

}  // namespace korb
