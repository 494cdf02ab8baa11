// The kernel's word that an address appeared on one of the router's
// interfaces or went from it (a DHCP or PPPoE renewal, a new LAN address),
// read from a routing socket joined to the address groups of both families.
#pragma once

#include <chrono>
#include <span>

#include "base/clock.h"

namespace korb {

class AddressNotices {
 public:
  // What ended a wait.
  enum class Wait { Notice, Quiet, Stopped };
  // Without a routing socket (a kernel or sandbox that refuses one) no
  // notice comes on its own: a wait of at least this long then ends as a
  // notice after this long, a shorter one ends quiet, and the caller looks
  // at the addresses as often.
  static constexpr std::chrono::seconds kPollWithoutSocket{2};

  AddressNotices();
  ~AddressNotices();
  AddressNotices(const AddressNotices&) = delete;
  AddressNotices& operator=(const AddressNotices&) = delete;

  // Whether the kernel's notices arrive (else the waits poll).
  bool listening() const { return fd_ >= 0; }
  // Waits at most limit for a notice, or until stop fires; every notice
  // already queued is taken with it, so a burst ends one wait.
  Wait wait(const StopSignal& stop, std::chrono::milliseconds limit);

 private:
  // Reads what is queued; true when any of it tells of an address that
  // counts.
  bool drain();

  int fd_ = -1;
};

// Whether one routing-socket message tells of an address that counts: a
// new or deleted address other than an IPv6 link-local one (those are
// refused as a whole range, whatever they are). Messages that do not fit
// their own length are passed over.
bool countsAsAddressNotice(std::span<const unsigned char> message);

}  // namespace korb
