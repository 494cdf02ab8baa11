// Memory budgets for small routers: the service's own soft budget and the
// limits handed to the engine child (GOMEMLIMIT, GOGC), both chosen by the
// router's total memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace korb {

struct MemoryBudget {
  int64_t serviceMiB = 0;  // the service's own soft budget
  int64_t engineMiB = 0;   // GOMEMLIMIT of the engine
  int engineGOGC = 0;      // GOGC of the engine
};

// The budget for a router of totalMB; none above 320 MB.
std::optional<MemoryBudget> memoryBudgetFor(int64_t totalMB);

// The router's total memory in MB, or 256 when it cannot be read or is not
// positive: the figure every budget decision uses.
int64_t budgetTotalMemMB(const Env& env);

// What the start-up budget decided. The service has no collector to tune, so
// the decision is kept and logged, not enforced.
struct ParentMemoryBudget {
  bool applies = false;
  int64_t serviceMiB = 0;
  int64_t engineMiB = 0;
  bool limitFromEnvironment = false;  // GOMEMLIMIT set to a non-empty value
  bool gcFromEnvironment = false;     // GOGC set to a non-empty value
};

ParentMemoryBudget decideParentMemoryBudget(int64_t totalMB, const std::vector<std::string>& env);

// Once at start-up: decides the service's budget and logs it.
void configureParentMemoryBudget(const Env& env);
// The last decision of configureParentMemoryBudget.
ParentMemoryBudget parentMemoryBudget();

// The engine's environment: env with GOMEMLIMIT and GOGC added for the
// router's total memory, unless env already sets them to a non-empty value;
// empty entries for them are dropped. env itself is not changed.
std::vector<std::string> coreEnvironment(const std::vector<std::string>& env, int64_t totalMB);

}  // namespace korb
