// The rows of a connection list: one per live connection with the route it
// takes, as both readers give them (mihomo's controller, the kernel's
// connection-tracking table), filtered and cut to a limit.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korb {

inline constexpr int64_t kCaptureDefaultLimit = 200;

struct ConnEntry {
  std::string proto;
  std::string state;
  std::string srcIp;
  std::string dstIp;
  std::string sport;
  std::string dport;
  std::string packets;
  std::string bytes;
  std::string linkType;  // "proxy" or "direct"
  bool operator==(const ConnEntry&) const = default;
};

nlohmann::ordered_json toJSON(const ConnEntry& e);

struct CaptureFilters {
  std::string src;    // exact source address
  std::string proto;  // lower case
  std::string dport;  // exact destination port text
  int64_t limit = kCaptureDefaultLimit;
};

// Whether the row is shown: the filters match and neither end is 127.0.0.1.
bool captureEntryMatches(const ConnEntry& e, const CaptureFilters& f);

// The rows gathered for one answer, up to the filters' limit.
class CaptureRows {
 public:
  explicit CaptureRows(const CaptureFilters& filters) : filters_(filters) {}
  // Keeps the row when it passes the filters; false once the limit is held.
  bool offer(ConnEntry e);
  bool full() const { return static_cast<int64_t>(rows_.size()) >= filters_.limit; }
  const std::vector<ConnEntry>& rows() const { return rows_; }
  const CaptureFilters& filters() const { return filters_; }
  // {"connections": rows, "total": n}; an empty list is null when asked.
  nlohmann::ordered_json answer(bool emptyAsNull) const;

 private:
  const CaptureFilters& filters_;
  std::vector<ConnEntry> rows_;
};

}  // namespace korb
