// The connection list of "/api/capture": one row per live connection with
// the route it takes, read from mihomo's controller when mihomo runs, else
// from the kernel's connection-tracking table.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/store/records.h"

namespace httplib {
struct Request;
}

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

// First value of each query key; a limit that is missing, not a decimal
// integer, or not positive is the default.
CaptureFilters parseCaptureFilters(const httplib::Request& req);

// Whether the row is shown: the filters match and neither end is 127.0.0.1.
bool captureEntryMatches(const ConnEntry& e, const CaptureFilters& f);

// Whether an IPv4 destination is outside the internet (private, loopback,
// shared, link-local, multicast and above). Anything that is not four
// dotted parts is not.
bool isReservedIP(std::string_view ip);

// The sources whose traffic the device groups send through the proxy.
struct ProxiedSources {
  bool all = false;  // an enabled all-devices group
  std::unordered_set<std::string> ips;

  static ProxiedSources of(const std::vector<DeviceGroup>& enabledGroups);
  bool contains(const std::string& ip) const { return all || ips.contains(ip); }
};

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
