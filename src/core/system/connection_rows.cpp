/*
 * Filters offered connections one at a time and, once the limit is held or the caller stops
 * offering, serializes the kept rows to JSON in the order they came.
 */
#include "core/system/connection_rows.h"

#include "base/strings.h"

namespace korb {

nlohmann::ordered_json toJSON(const ConnEntry& e) {
  return nlohmann::ordered_json{{"proto", e.proto},     {"state", e.state}, {"src_ip", e.srcIp},
                                {"dst_ip", e.dstIp},    {"sport", e.sport}, {"dport", e.dport},
                                {"packets", e.packets}, {"bytes", e.bytes}, {"link_type", e.linkType}};
}

bool captureEntryMatches(const ConnEntry& e, const CaptureFilters& f) {
  if (!f.src.empty() && f.src != e.srcIp) return false;
  // Only the row's side is folded, so the filter must already be lower case: "tcp" matches a row's
  // "TCP".
  if (!f.proto.empty() && f.proto != asciiLower(e.proto)) return false;
  if (!f.dport.empty() && f.dport != e.dport) return false;
  return e.srcIp != "127.0.0.1" && e.dstIp != "127.0.0.1";
}

bool CaptureRows::offer(ConnEntry e) {
  if (full()) return false;
  if (captureEntryMatches(e, filters_)) rows_.push_back(std::move(e));
  // The row that fills the last place is kept and still returns false: with a limit of 2, the
  // second match does.
  return !full();
}

nlohmann::ordered_json CaptureRows::answer(bool emptyAsNull) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : rows_) list.push_back(toJSON(e));
  if (rows_.empty() && emptyAsNull) list = nullptr;
  return nlohmann::ordered_json{{"connections", std::move(list)}, {"total", rows_.size()}};
}

}  // namespace korb
