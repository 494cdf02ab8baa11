/*
 * Plays the far end of a network. A background thread reads the IP packets the kernel routes into
 * a TUN device, turns echo requests into replies in place and writes each one back once its delay
 * has run out. The constructor finishes the device, link and addresses before it starts that
 * thread, and starts none if a step fails. Delays and counters are shared with the test under mu_,
 * while the queue of pending replies is local to serve().
 */
#include "support/tun_echo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/poll_wait.h"
#include "base/strf.h"

namespace korb::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Adds up big-endian 16-bit words without folding, so that a sum can be carried from one block to
// the next through the last argument. An odd last byte counts as the high half of a word: 01 02 03
// gives 0x0102 + 0x0300 = 0x0402.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

// Folds the carries back in until 16 bits remain, then inverts, as the Internet checksum asks. One
// pass may not do: 0x1FFFE becomes 0x10000, then 1, and the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The reply to an echo request, with the destination it was sent to; none
// for any other packet (the kernel's own IPv6 chatter, say).
std::optional<std::pair<std::string, std::vector<uint8_t>>> replyTo(std::vector<uint8_t> p) {
  char text[INET6_ADDRSTRLEN] = {};
  if (p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 1) {
    // The header length is counted in 32-bit words, so a first byte of 0x45 means 5 * 4 = 20
    // bytes; options make it longer and move the ICMP part.
    const size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (hl < 20 || p.size() < hl + 8 || p[hl] != 8) return std::nullopt;
    ::inet_ntop(AF_INET, &p[16], text, sizeof text);
    // The destination was turned into text first, because this swap moves it into the source
    // field.
    std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
    p[8] = 64;
    // A checksum is computed with its own field at zero, here and for each one below.
    put16(&p[10], 0);
    put16(&p[10], fold(sum16(p.data(), hl)));
    p[hl] = 0;
    put16(&p[hl + 2], 0);
    put16(&p[hl + 2], fold(sum16(&p[hl], p.size() - hl)));
    return std::make_pair(std::string(text), std::move(p));
  }
  // 48 is the fixed 40-byte IPv6 header plus 8 bytes of ICMPv6. Only ICMPv6 directly after that
  // header matches; a packet with extension headers gets no reply.
  if (p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && p[40] == 128) {
    ::inet_ntop(AF_INET6, &p[24], text, sizeof text);
    std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
    p[7] = 64;
    p[40] = 129;
    put16(&p[42], 0);
    // The pseudo-header: both addresses, the message length, the next header.
    const size_t len = p.size() - 40;
    uint32_t sum = sum16(&p[8], 32);
    sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + 58;
    put16(&p[42], fold(sum16(&p[40], len, sum)));
    return std::make_pair(std::string(text), std::move(p));
  }
  return std::nullopt;
}

}  // namespace

TunEchoResponder::TunEchoResponder(const NetNamespace& ns) {
  static std::atomic<int> counter{0};
  // A number per process keeps the names of several responders apart.
  const std::string dev = strf("tdping%d", counter.fetch_add(1));
  // The device belongs to the namespace of the thread that makes it.
  error_ = ns.onThread([&]() -> std::string {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return strf("open /dev/net/tun: %s", std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) return strf("TUNSETIFF: %s", std::strerror(errno));
    return "";
  });
  if (!error_.empty()) return;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", dev, "up"},
           {"addr", "add", "10.77.0.1/24", "dev", dev},
           {"addr", "add", "fd77::1/64", "dev", dev, "nodad"},
       }) {
    if (auto st = ns.ip(args); !st) {
      error_ = st.error().message();
      return;
    }
  }
  task_ = std::thread([this] { serve(); });
}

TunEchoResponder::~TunEchoResponder() {
  // The thread must have ended before the descriptor is closed, as serve() polls, reads and writes
  // it.
  stop_.stop();
  if (task_.joinable()) task_.join();
  if (fd_ >= 0) ::close(fd_);
}

void TunEchoResponder::answer(const std::string& ip, std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delays_[ip] = delay;
}

size_t TunEchoResponder::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t TunEchoResponder::maxWaiting() const {
  std::lock_guard lk(mu_);
  return maxWaiting_;
}

std::optional<std::chrono::milliseconds> TunEchoResponder::delayFor(const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = delays_.find(ip);
  if (it == delays_.end()) return std::nullopt;
  return it->second;
}

void TunEchoResponder::serve() {
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> packet;
  };
  std::vector<Due> waiting;
  std::vector<uint8_t> buf(2048);
  while (!stop_.stopped()) {
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const Due& d : waiting) {
      // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the reply is due.
      // Overdue replies are clamped to no wait at all.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(d.at - now, Clock::duration{})));
    }
    pollfd p{fd_, POLLIN, 0};
    if (pollUntilStopped({&p, 1}, wait, &stop_) > 0) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) {
        auto reply = replyTo(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
        if (reply) {
          // Looked up before the lock below is taken: delayFor() locks mu_ itself, and the mutex
          // is not recursive.
          auto delay = delayFor(reply->first);
          std::lock_guard lk(mu_);
          // Requests to addresses without a delay are counted too, but get no place in the queue.
          ++requests_;
          if (delay) {
            waiting.push_back({Clock::now() + *delay, std::move(reply->second)});
            maxWaiting_ = std::max(maxWaiting_, waiting.size());
          }
        }
      }
    }
    // The time is read again because the poll may have waited; with the older value, replies that
    // fell due meanwhile would stay for another round.
    const auto later = Clock::now();
    std::erase_if(waiting, [&](const Due& d) {
      if (d.at > later) return false;
      (void)!::write(fd_, d.packet.data(), d.packet.size());
      return true;
    });
  }
}

}  // namespace korb::testing
