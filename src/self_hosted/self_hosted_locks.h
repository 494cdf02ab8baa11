// One mutex per self-hosted server: every operation that reads a record,
// talks to its server and writes the record back holds it, so operations on
// one server run one after another while different servers proceed in
// parallel. The mutex is not re-entrant: a holder never calls an operation
// that takes it again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace korb {

class SelfHostedLocks {
 public:
  // The server's mutex, made on first use; two callers racing for a new ID
  // get the same one. The handle keeps it alive while it is held.
  std::shared_ptr<std::mutex> lockFor(int32_t serverId);
  // Forgets the server's mutex once its record is deleted.
  void remove(int32_t serverId);

 private:
  std::mutex mu_;  // guards the map only, never held while a server mutex is waited for
  std::map<int32_t, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace korb
