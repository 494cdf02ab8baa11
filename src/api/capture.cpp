/*
 * Turns a capture query into filters, gathers the connections that pass them and writes the kept
 * rows as JSON. Rows enter through offer, which tests each one and tells the caller whether to go
 * on; answer then builds the reply. CaptureRows only refers to its filters, so they must outlive
 * it.
 */
#include "api/capture.h"

#include <httplib.h>

#include "base/strings.h"

namespace korb {

nlohmann::ordered_json toJSON(const ConnEntry& e) {
  return nlohmann::ordered_json{{"proto", e.proto},     {"state", e.state}, {"src_ip", e.srcIp},
                                {"dst_ip", e.dstIp},    {"sport", e.sport}, {"dport", e.dport},
                                {"packets", e.packets}, {"bytes", e.bytes}, {"link_type", e.linkType}};
}

CaptureFilters parseCaptureFilters(const httplib::Request& req) {
  CaptureFilters f;
  f.src = req.get_param_value("src");
  f.proto = asciiLower(req.get_param_value("proto"));
  f.dport = req.get_param_value("dport");
  if (auto n = parseDecimalInt(req.get_param_value("limit")); n && *n > 0) f.limit = *n;
  return f;
}

bool captureEntryMatches(const ConnEntry& e, const CaptureFilters& f) {
  if (!f.src.empty() && f.src != e.srcIp) return false;
  if (!f.proto.empty() && f.proto != asciiLower(e.proto)) return false;
  if (!f.dport.empty() && f.dport != e.dport) return false;
  return e.srcIp != "127.0.0.1" && e.dstIp != "127.0.0.1";
}

bool isReservedIP(std::string_view ip) {
  std::vector<std::string_view> parts = splitOn(ip, '.');
  if (parts.size() < 4) return false;
  int64_t a = parseDecimalInt(parts[0]).value_or(0);
  int64_t b = parseDecimalInt(parts[1]).value_or(0);
  return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254);
}

ProxiedSources ProxiedSources::of(const std::vector<DeviceGroup>& enabledGroups) {
  ProxiedSources p;
  for (const auto& g : enabledGroups) {
    if (g.allDevices) {
      p.all = true;
      // One all-devices group settles the answer, since contains then accepts every address; the
      // gathered ones are no longer needed.
      p.ips.clear();
      return p;
    }
    for (const auto& m : g.members) {
      if (!m.ip.empty()) p.ips.insert(m.ip);
    }
  }
  return p;
}

bool CaptureRows::offer(ConnEntry e) {
  if (full()) return false;
  if (captureEntryMatches(e, filters_)) rows_.push_back(std::move(e));
  // The result speaks of room, not of this row: a row the filters reject still returns true, and
  // with a limit of 2 the second kept row returns false.
  return !full();
}

nlohmann::ordered_json CaptureRows::answer(bool emptyAsNull) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : rows_) list.push_back(toJSON(e));
  if (rows_.empty() && emptyAsNull) list = nullptr;
  return nlohmann::ordered_json{{"connections", std::move(list)}, {"total", rows_.size()}};
}

}  // namespace korb
