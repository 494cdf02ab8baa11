/*
 * Turns the router's total memory into one of two budget tiers, or none, and uses the tier on two
 * sides. At start-up the service's decision is stored in a mutex-guarded global that later readers
 * copy; for the engine child the tier becomes GOMEMLIMIT and GOGC entries in a copied environment.
 * On both sides a non-empty value already set for a variable takes precedence, judged separately
 * for each.
 */
#include "core/engine/memory_budget.h"

#include <mutex>
#include <string_view>

#include "base/command.h"
#include "core/system/logger.h"
#include "core/system/system.h"

namespace korb {

std::optional<MemoryBudget> memoryBudgetFor(int64_t totalMB) {
  if (totalMB <= 0) totalMB = 256;
  if (totalMB <= 160) return MemoryBudget{24, 48, 50};
  if (totalMB <= 320) return MemoryBudget{32, 64, 50};
  return std::nullopt;
}

int64_t budgetTotalMemMB(const Env& env) {
  auto total = readTotalMemMB(env);
  return total && *total > 0 ? *total : 256;
}

namespace {

// The prefix tests are on the whole "NAME=", so GOGCX is neither a setting
// of GOGC nor dropped with it.
bool hasEntry(std::string_view entry, std::string_view prefix) { return entry.starts_with(prefix); }

bool setNonEmpty(const std::vector<std::string>& env, std::string_view prefix) {
  for (const auto& e : env) {
    // The strict size test makes a bare "GOGC=" count as unset, so the tier's value may take its
    // place.
    if (hasEntry(e, prefix) && e.size() > prefix.size()) return true;
  }
  return false;
}

// Drops every entry with the prefix before appending one, so duplicates cannot survive. The kept
// strings are moved out of env, which is whole again only after the final assignment.
void replaceEntry(std::vector<std::string>& env, std::string_view prefix, const std::string& value) {
  std::vector<std::string> kept;
  kept.reserve(env.size() + 1);
  for (auto& e : env) {
    if (!hasEntry(e, prefix)) kept.push_back(std::move(e));
  }
  kept.push_back(std::string(prefix) + value);
  env = std::move(kept);
}

std::mutex gBudgetMu;
ParentMemoryBudget gBudget;

}  // namespace

ParentMemoryBudget decideParentMemoryBudget(int64_t totalMB, const std::vector<std::string>& env) {
  ParentMemoryBudget d;
  auto b = memoryBudgetFor(totalMB);
  if (!b) return d;
  d.applies = true;
  d.serviceMiB = b->serviceMiB;
  d.engineMiB = b->engineMiB;
  d.limitFromEnvironment = setNonEmpty(env, "GOMEMLIMIT=");
  d.gcFromEnvironment = setNonEmpty(env, "GOGC=");
  return d;
}

void configureParentMemoryBudget(const Env& env) {
  ParentMemoryBudget d = decideParentMemoryBudget(budgetTotalMemMB(env), currentEnvironment());
  {
    std::lock_guard lk(gBudgetMu);
    gBudget = d;
  }
  if (!d.applies) return;
  KLOG("[Memory] 低内存设备，启用软内存预算: 主程序=%dMiB, 内核=%dMiB (保留显式环境设置)", d.serviceMiB, d.engineMiB);
}

ParentMemoryBudget parentMemoryBudget() {
  std::lock_guard lk(gBudgetMu);
  return gBudget;
}

std::vector<std::string> coreEnvironment(const std::vector<std::string>& env, int64_t totalMB) {
  std::vector<std::string> out = env;
  auto b = memoryBudgetFor(totalMB);
  if (!b) return out;
  // With 256 MB, "GOMEMLIMIT=" and "GOGC=80" in env give "GOMEMLIMIT=64MiB" at the end of the
  // list, while GOGC stays at 80.
  if (!setNonEmpty(env, "GOMEMLIMIT=")) replaceEntry(out, "GOMEMLIMIT=", strf("%dMiB", b->engineMiB));
  if (!setNonEmpty(env, "GOGC=")) replaceEntry(out, "GOGC=", strf("%d", b->engineGOGC));
  return out;
}

}  // namespace korb
