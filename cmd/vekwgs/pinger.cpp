/*
 * Measures round-trip time to one IPv4 or IPv6 address with ICMP echo requests over a raw socket.
 * New parses the address, opens the socket with a filter and creates an eventfd. Run then does the
 * sending, waiting and receiving in a single loop on the caller's thread. Each request's send time
 * is stored under its sequence number, and the matching reply takes it out to yield the round
 * trip. Stop and a finished context end the loop by writing to the eventfd that Run polls beside
 * the socket.
 */
#include "cmd/vekwgs/pinger.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace vek::wgs {

namespace {

using Clock = std::chrono::steady_clock;

errors::Error ErrnoError(std::string_view what, int err = errno) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as a high
// byte, carries are folded back in and the result is inverted. For 08 00 00 00 12 34 00 01 the sum
// is 0x1a35 and the result 0xe5ca.
uint16_t Checksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

struct Pinger::Impl {
  int fd = -1;
  int wake = -1;
  bool v6 = false;
  sockaddr_storage dst{};
  socklen_t dstlen = 0;
  uint16_t id = 0;
  uint16_t seq = 0;
  // An entry goes when its reply arrives or its send fails; an unanswered one stays until its
  // sequence number comes round again.
  std::unordered_map<uint16_t, Clock::time_point> pending;  // sequence -> send time

  // -1 marks a descriptor not yet opened, so the failure returns in New release just what was
  // opened.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  // The raw socket is not connected, so echo replies from other hosts arrive too and are told
  // apart by address.
  bool FromTarget(const sockaddr_storage& from) const {
    if (v6) {
      return from.ss_family == AF_INET6 &&
             std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                         &reinterpret_cast<const sockaddr_in6&>(dst).sin6_addr, sizeof(in6_addr)) == 0;
    }
    return from.ss_family == AF_INET && reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
                                            reinterpret_cast<const sockaddr_in&>(dst).sin_addr.s_addr;
  }
};

Result<std::unique_ptr<Pinger>> Pinger::New(const std::string& addr, PingerOptions options) {
  auto impl = std::make_unique<Impl>();
  auto* in4 = reinterpret_cast<sockaddr_in*>(&impl->dst);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&impl->dst);
  if (::inet_pton(AF_INET, addr.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    impl->dstlen = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    impl->dstlen = sizeof(sockaddr_in6);
    impl->v6 = true;
  } else {
    return Fail(errors::New(fmt::format("invalid address: {}", addr)));
  }

  impl->fd = impl->v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                      : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (impl->fd < 0) return Fail(ErrnoError("socket"));
  // Only echo replies reach the socket.
  if (impl->v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    if (::setsockopt(impl->fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
      return Fail(ErrnoError("setsockopt ICMP6_FILTER"));
    }
  } else {
    // A set bit blocks that ICMP type. ICMP_ECHOREPLY is 0, so the mask is 0xfffffffe.
    icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
    if (::setsockopt(impl->fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      return Fail(ErrnoError("setsockopt ICMP_FILTER"));
    }
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return Fail(ErrnoError("eventfd"));
  std::random_device rd;
  // The random identifier separates this pinger's replies from those to other ping programs on the
  // host.
  impl->id = static_cast<uint16_t>(rd());
  impl->seq = static_cast<uint16_t>(rd());
  return std::unique_ptr<Pinger>(new Pinger(addr, std::move(options), std::move(impl)));
}

Pinger::Pinger(std::string addr, PingerOptions options, std::unique_ptr<Impl> impl)
    : addr_(std::move(addr)), options_(std::move(options)), impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr's deleter requires.
Pinger::~Pinger() = default;

void Pinger::Wake() {
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

// The flag is set before the wake, so the loop finds it once poll returns.
void Pinger::Stop() {
  stopped_ = true;
  Wake();
}

// Returns success on Stop, on timeout, when count replies are in, or when the wait after the last
// request ends, so lost replies are not an error.
errors::Error Pinger::Run(const context::Context& ctx) {
  std::lock_guard run(run_mu_);
  Impl& s = *impl_;
  uint64_t drain;
  // Clears wakes left from earlier. None is lost by this, as the loop checks stopped_ and ctx
  // before it polls.
  while (::read(s.wake, &drain, sizeof drain) > 0) {
  }
  auto reg = ctx.OnDone([this] { Wake(); });

  const auto start = Clock::now();
  const auto deadline = options_.timeout.count() > 0 ? start + options_.timeout : Clock::time_point::max();
  // At least 1 ms, so a zero interval cannot turn the loop into nonstop sending.
  const auto interval = std::max(options_.interval, std::chrono::milliseconds(1));
  auto nextSend = start;
  Clock::time_point lastSend{};
  int runSent = 0, runRecv = 0;

  std::vector<unsigned char> req(8 + options_.size, 0);
  for (size_t i = 8; i < req.size(); ++i) req[i] = static_cast<unsigned char>(i);
  unsigned char buf[65536];

  for (;;) {
    if (stopped_) return {};
    if (ctx.Done()) return ctx.Err();
    auto now = Clock::now();
    if (now >= deadline) return {};
    if (options_.count > 0 && runRecv >= options_.count) return {};

    const bool sending = options_.count == 0 || runSent < options_.count;
    if (sending && now >= nextSend) {
      uint16_t seq = s.seq++;
      req[0] = s.v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
      req[1] = 0;
      // The buffer is reused, and the checksum must be computed with its own field zero.
      req[2] = req[3] = 0;
      req[4] = s.id >> 8;
      req[5] = s.id & 0xff;
      req[6] = seq >> 8;
      req[7] = seq & 0xff;
      if (!s.v6) {
        uint16_t sum = Checksum(req.data(), req.size());
        req[2] = sum >> 8;
        req[3] = sum & 0xff;
      }  // the kernel fills in the ICMPv6 checksum
      s.pending[seq] = Clock::now();
      if (::sendto(s.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&s.dst), s.dstlen) < 0) {
        // Saved first, since erase could change errno.
        int err = errno;
        s.pending.erase(seq);
        return ErrnoError("sendto", err);
      }
      lastSend = now;
      // Counted from now, not from the planned time, so a delay is not followed by a burst.
      nextSend = now + interval;
      ++runSent;
      ++sent_;
      if (options_.onSend) options_.onSend(seq);
      continue;
    }
    // The last request gets one interval for its reply: with count 3 and 1 s, sends fall at 0, 1
    // and 2 s and the wait ends at 3 s.
    if (!sending && now >= lastSend + interval) return {};

    auto until = std::min(deadline, sending ? nextSend : lastSend + interval);
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of spinning on zero timeouts.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd pfd[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    int n = ::poll(pfd, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll");
    }
    if (pfd[1].revents) {
      // Unless drained, the eventfd would stay readable and each later poll would return at once.
      while (::read(s.wake, &drain, sizeof drain) > 0) {
      }
    }
    if (!(pfd[0].revents & POLLIN)) continue;
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      ssize_t got = ::recvfrom(s.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromlen);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return ErrnoError("recvfrom");
      }
      auto received = Clock::now();
      const unsigned char* icmp = buf;
      size_t len = static_cast<size_t>(got);
      if (!s.v6) {  // an IPv4 raw socket hands over the IP header too
        // The header length is in 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        size_t ihl = len > 0 ? (buf[0] & 0x0f) * 4u : 0;
        if (ihl < 20 || len < ihl) continue;
        icmp += ihl;
        len -= ihl;
      }
      if (len < 8 || !s.FromTarget(from)) continue;
      if (icmp[0] != (s.v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY) || icmp[1] != 0) continue;
      uint16_t id = (icmp[4] << 8) | icmp[5];
      uint16_t seq = (icmp[6] << 8) | icmp[7];
      if (id != s.id) continue;
      auto it = s.pending.find(seq);
      if (it == s.pending.end()) continue;  // not ours, or a duplicate
      auto rtt = received - it->second;
      s.pending.erase(it);
      ++runRecv;
      ++recv_;
      // len covers the ICMP header and payload without the IP header. The callback runs with
      // run_mu_ held; it may call Stop, which the next line notices.
      if (options_.onRecv) options_.onRecv(len, seq, std::chrono::duration_cast<std::chrono::nanoseconds>(rtt));
      if (stopped_ || (options_.count > 0 && runRecv >= options_.count)) break;
    }
  }
}

}  // namespace vek::wgs
