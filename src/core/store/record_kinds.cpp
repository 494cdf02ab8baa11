/*
 * Supplies the steps RecordList calls through its function pointers: defaults on add, derived
 * values after an update, and null for empty lists on copies handed out.
 */
#include "core/store/record_kinds.h"

#include "core/links/country.h"

namespace korb::recordkinds {

void fillInNode(ProxyNode& n, const Clock& clock) {
  n.createdAt = Time::now(clock);
  // RecordList::add has set the ID by now: node 7 without a tag gets "proxy-7".
  if (n.outboundTag.empty()) n.outboundTag = "proxy-" + std::to_string(n.id);
  if (n.testResult.empty()) n.testResult = "untested";
  if (n.nodeType.empty()) n.nodeType = "user";
  refreshNodeCountry(n, clock);
}

// Runs on add and after each update, so a country written directly to the record is overwritten.
void refreshNodeCountry(ProxyNode& n, const Clock&) { n.country = nodeCountry(n.name, n.link, n.countryOverride); }

void fillInGroup(DeviceGroup& g, const Clock&) {
  if (g.members.isNull()) g.members.markSet();
}

void fillInNodeGroup(NodeGroup& g, const Clock& clock) { g.createdAt = Time::now(clock); }

void fillInSubSource(SubSource& s, const Clock& clock) {
  // A source added with its download's time keeps it.
  if (s.updatedAt.isZero()) s.updatedAt = Time::now(clock);
  if (s.nodes.isNull()) s.nodes.markSet();
}

void fillInServer(SelfHostedServer& s, const Clock& clock) {
  s.createdAt = Time::now(clock);
  // Reuses the one clock reading, so a new server's two times are equal.
  s.updatedAt = s.createdAt;
  if (s.status.empty()) s.status = "pending";
  if (s.nextLinkId < 1) s.nextLinkId = 1;
  if (s.links.isNull()) s.links.markSet();
}

void stampServer(SelfHostedServer& s, const Clock& clock) { s.updatedAt = Time::now(clock); }

void fillInCustomPolicy(CustomPolicy& p, const Clock& clock) {
  p.createdAt = Time::now(clock);
  if (p.rules.isNull()) p.rules.markSet();
}

void copyOutSubSource(SubSource& s) {
  // Turns an empty list into null on the copy only; the stored one stays [].
  if (s.nodes.empty()) s.nodes.setNull();
}

void copyOutServer(SelfHostedServer& s) {
  if (s.links.empty()) s.links.setNull();
}

}  // namespace korb::recordkinds
