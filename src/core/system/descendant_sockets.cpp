#include "core/system/descendant_sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korb {
namespace {

// The process table and the fd directories describe this process's own
// kernel at this moment: they are read where the kernel shows them, not
// through the sandbox root that files describing the machine go through.
constexpr const char* kProc = "/proc";

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// A decimal name of /proc, as a PID; 0 for any other name.
pid_t pidOf(const char* name) {
  pid_t pid = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return pid;
}

// The parent of the process, from "PID (comm) S PPID …"; comm may hold
// blanks and parentheses, but at most 15 bytes of them, so the last ")"
// lies within the first few dozen bytes. 0 when the process is gone.
pid_t parentOf(int procFd, pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(buf, static_cast<size_t>(n));
  const size_t close = stat.rfind(')');
  // ") S PPID"
  if (close == std::string_view::npos || close + 4 >= stat.size()) return 0;
  pid_t ppid = 0;
  for (size_t i = close + 4; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ppid = ppid * 10 + (stat[i] - '0');
  }
  return ppid;
}

// The sockets still looked for: their inodes, and where each one's holder
// goes.
struct Wanted {
  std::vector<uint32_t> inodes;
  std::vector<SocketHolder>* holders = nullptr;
  std::vector<bool> found;
  size_t left = 0;

  // The inode of a "socket:[N]" link; 0 for any other.
  static uint32_t inodeOf(std::string_view link) {
    constexpr std::string_view kPrefix = "socket:[";
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
    uint64_t n = 0;
    for (char c : link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1)) {
      if (c < '0' || c > '9' || n > UINT32_MAX) return 0;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
  }
  void take(uint32_t inode, SocketHolder holder) {
    for (size_t i = 0; i < inodes.size(); ++i) {
      if (inodes[i] != inode || found[i]) continue;
      found[i] = true;
      (*holders)[i] = holder;
      --left;
    }
  }
};

// Looks through one process's descriptors, counting them against budget;
// false when the budget ran out before the table did.
bool scanDescriptors(int procFd, pid_t pid, Wanted& wanted, SocketHolder holder, size_t& budget) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
  const int fd = ::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // gone, or no table to read
  Dir dir(::fdopendir(fd));
  if (!dir.get()) {
    ::close(fd);
    return true;
  }
  char link[64];
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    if (budget == 0) return false;
    --budget;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, link, sizeof link);
    if (n <= 0) continue;
    const uint32_t inode = Wanted::inodeOf(std::string_view(link, static_cast<size_t>(n)));
    if (inode == 0) continue;
    wanted.take(inode, holder);
    if (wanted.left == 0) return true;
  }
  return true;
}

// The parents the last readings found, by PID and the inode /proc gave the
// process's entry. A PID freed and given to another process comes with a
// new entry, so a parent read once holds while its entry does: a question
// reads the stat files only of processes that are new since the last one,
// not of the whole table (hundreds of processes on a desktop, a hundred on
// a router, against the few a question is about).
class ParentCache {
 public:
  // (parent, child) of every process of the table but self; cut when the
  // table had more than limit processes.
  bool family(DIR* proc, pid_t self, size_t limit, std::vector<std::pair<pid_t, pid_t>>& out) {
    const int procFd = ::dirfd(proc);
    std::lock_guard lk(mu_);
    ++generation_;
    bool cut = false;
    size_t seen = 0;
    while (const dirent* e = ::readdir(proc)) {
      const pid_t pid = pidOf(e->d_name);
      if (pid <= 0 || pid == self) continue;
      if (++seen > limit) {
        cut = true;
        break;
      }
      Entry& known = entries_[pid];
      if (known.entry != e->d_ino || known.parent <= 0) {
        known.entry = e->d_ino;
        known.parent = parentOf(procFd, pid);
      }
      known.generation = generation_;
      if (known.parent > 0) out.emplace_back(known.parent, pid);
    }
    // What this reading did not see is gone (or past the cut: read again
    // next time).
    std::erase_if(entries_, [this](const auto& kv) { return kv.second.generation != generation_; });
    return cut;
  }

 private:
  struct Entry {
    ino_t entry = 0;
    pid_t parent = 0;
    uint64_t generation = 0;
  };
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<pid_t, Entry> entries_;
};

ParentCache& parentCache() {
  static ParentCache* cache = new ParentCache;
  return *cache;
}

}  // namespace

SocketHolder socketHolder(uint32_t inode, const DescendantScanLimits& limits) {
  return socketHolders({inode}, limits).front();
}

std::vector<SocketHolder> socketHolders(const std::vector<uint32_t>& inodes, const DescendantScanLimits& limits,
                                        const StopSignal* cancel) {
  std::vector<SocketHolder> holders(inodes.size(), SocketHolder::Other);
  if (inodes.empty()) return holders;
  Wanted wanted{inodes, &holders, std::vector<bool>(inodes.size(), false), inodes.size()};
  Dir proc(::opendir(kProc));
  if (!proc.get()) return std::vector<SocketHolder>(inodes.size(), SocketHolder::Unknown);
  const int procFd = ::dirfd(proc.get());
  // (parent, child), sorted by parent below, for finding each one's children.
  std::vector<std::pair<pid_t, pid_t>> family;
  const pid_t self = ::getpid();
  bool cut = parentCache().family(proc.get(), self, limits.processes, family);
  std::sort(family.begin(), family.end());

  // Breadth first from this process; each child is reached through its one
  // parent, so none is seen twice, unless a PID was reused while the table
  // was read: the list never holds more than the table.
  std::vector<pid_t> descendants;
  {
    std::vector<pid_t> queue{self};
    for (size_t next = 0; next < queue.size() && queue.size() <= family.size() + 1; ++next) {
      auto it = std::lower_bound(family.begin(), family.end(), std::make_pair(queue[next], pid_t{0}));
      for (; it != family.end() && it->first == queue[next]; ++it) queue.push_back(it->second);
    }
    descendants.assign(queue.begin() + 1, queue.end());
  }
  std::vector<pid_t> others{self};
  {
    std::vector<pid_t> sorted = descendants;
    std::sort(sorted.begin(), sorted.end());
    std::vector<pid_t> all;
    all.reserve(family.size());
    for (const auto& [parent, child] : family) all.push_back(child);
    std::sort(all.begin(), all.end(), std::greater<>());
    for (pid_t pid : all) {
      if (!std::binary_search(sorted.begin(), sorted.end(), pid)) others.push_back(pid);
    }
  }

  const auto stopped = [cancel] { return cancel && cancel->stopped(); };
  size_t budget = limits.others;
  for (pid_t pid : others) {
    if (wanted.left == 0 || stopped()) break;
    // Past the budget the rest are looked for among the descendants: found
    // there, a socket is theirs whoever else may hold it.
    if (!scanDescriptors(procFd, pid, wanted, SocketHolder::Other, budget)) break;
  }
  budget = limits.descriptors;
  for (pid_t pid : descendants) {
    if (wanted.left == 0) break;
    if (stopped() || !scanDescriptors(procFd, pid, wanted, SocketHolder::Descendant, budget)) {
      cut = true;
      break;
    }
  }
  if (cut) {
    for (size_t i = 0; i < inodes.size(); ++i) {
      if (!wanted.found[i]) holders[i] = SocketHolder::Unknown;
    }
  }
  return holders;
}

}  // namespace korb
