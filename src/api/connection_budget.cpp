/*
 * Books connections against shares: admit records a newcomer and may name a waiting stranger to
 * shut, setPhase and setPeer keep that record current, and uncount takes it out of the totals. A
 * refused connection gets a record too, and records last until remove. The flags counted and spare
 * say which totals a record was added to, so eviction, release and remove may follow one another
 * without subtracting twice. Nothing here locks, so the caller must keep calls from overlapping.
 */
#include "api/connection_budget.h"

namespace korb {

ConnectionBudget::Admission ConnectionBudget::admit(Key key, const std::string& address, Peer peer, TimePoint now) {
  Conn& c = conns_[key];
  c = Conn{address, peer, now, Phase::Head, now, false};
  const bool trusted = peer == Peer::Trusted;
  auto at = perAddress_.find(address);
  const size_t fromAddress = at == perAddress_.end() ? 0 : at->second;
  // The count covers both sides of an address, whichever limit it is held against. With a limit of
  // 8, the eighth connection finds 7 and passes, the ninth finds 8 and does not.
  if (fromAddress >= (trusted ? limits_.perTrustedAddress : limits_.perUntrustedAddress)) {
    return trusted ? admitSpare(c) : Admission{};
  }

  Admission out{true, nullptr};
  if (!trusted && (untrusted_ >= limits_.untrusted || counted() >= limits_.total)) {
    out.evicted = victim(now);
    if (!out.evicted) return {};
  } else if (trusted && counted() >= limits_.total) {
    // A trusted peer is not turned away: past the listener's own limit it
    // waits to be accepted, as it would anyway.
    out.evicted = victim(now);
  }
  // The victim leaves the totals before the newcomer joins them: a full 64 drops to 63 and returns
  // to 64. Its record stays until remove.
  if (out.evicted) uncount(conns_.at(out.evicted));
  c.counted = true;
  ++perAddress_[address];
  ++(trusted ? trusted_ : untrusted_);
  return out;
}

ConnectionBudget::Admission ConnectionBudget::admitSpare(Conn& c) {
  if (spare_ >= limits_.spareTotal) return {};
  auto at = sparePerAddress_.find(c.address);
  if ((at == sparePerAddress_.end() ? 0 : at->second) >= limits_.sparePerTrustedAddress) return {};
  c.spare = true;
  ++sparePerAddress_[c.address];
  ++spare_;
  return {true, nullptr, true};
}

ConnectionBudget::Key ConnectionBudget::victim(TimePoint now) const {
  Key best = nullptr;
  TimePoint bestSince{};
  for (const auto& [key, c] : conns_) {
    if (!c.counted || c.peer != Peer::Untrusted || c.phase == Phase::Handling) continue;
    if (now - c.opened < limits_.evictableAfter) continue;
    // Age and rank use different clocks: a connection opened 10 s ago that returned to Head 0.2 s
    // ago may be cut, but one waiting 3 s goes first.
    if (!best || c.phaseSince < bestSince) {
      best = key;
      bestSince = c.phaseSince;
    }
  }
  return best;
}

void ConnectionBudget::uncount(Conn& c) {
  if (c.spare) {
    c.spare = false;
    --spare_;
    auto at = sparePerAddress_.find(c.address);
    // Dropping an address at zero keeps the map no larger than the set of addresses now holding a
    // share.
    if (at != sparePerAddress_.end() && --at->second == 0) sparePerAddress_.erase(at);
    return;
  }
  if (!c.counted) return;
  c.counted = false;
  --(c.peer == Peer::Trusted ? trusted_ : untrusted_);
  auto at = perAddress_.find(c.address);
  if (at != perAddress_.end() && --at->second == 0) perAddress_.erase(at);
}

void ConnectionBudget::setPhase(Key key, Phase phase, TimePoint now) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  it->second.phase = phase;
  it->second.phaseSince = now;
}

void ConnectionBudget::setPeer(Key key, Peer peer) {
  auto it = conns_.find(key);
  if (it == conns_.end() || it->second.peer == peer) return;
  Conn& c = it->second;
  // Its address's share stays: the per-address count holds both sides.
  if (c.counted) {
    // The old c.peer picks the total to lower, so it must change only after this.
    --(c.peer == Peer::Trusted ? trusted_ : untrusted_);
    ++(peer == Peer::Trusted ? trusted_ : untrusted_);
  }
  c.peer = peer;
}

void ConnectionBudget::release(Key key) {
  if (auto it = conns_.find(key); it != conns_.end()) uncount(it->second);
}

void ConnectionBudget::remove(Key key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  uncount(it->second);
  conns_.erase(it);
}

Peer ConnectionBudget::peerOf(Key key) const {
  auto it = conns_.find(key);
  return it == conns_.end() ? Peer::Untrusted : it->second.peer;
}

bool ConnectionBudget::spare(Key key) const {
  auto it = conns_.find(key);
  return it != conns_.end() && it->second.spare;
}

}  // namespace korb
