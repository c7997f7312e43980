// An ICMP echo pinger over a raw (privileged) ICMP socket, IPv4 or IPv6.
//
//   PingerOptions o;
//   o.count = 12; o.interval = 1s; o.timeout = 12s;
//   o.onRecv = [&](size_t bytes, int seq, auto rtt) { p->Stop(); };
//   auto p = Pinger::New("198.18.0.1", o);   // fails without CAP_NET_RAW
//   (*p)->Run(ctx);
//
// Replies are matched on the pinger's own identifier, the sequence number of
// a request it sent and the target's address: a raw socket sees every echo
// reply of the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"

namespace vek::wgs {

struct PingerOptions {
  // Replies to wait for (and requests to send); 0 means no limit.
  int count = 0;
  // Time between two requests.
  std::chrono::milliseconds interval{1000};
  // Limit of one whole run; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Bytes of payload after the ICMP header.
  size_t size = 24;
  // Called after each request is sent, with its sequence number.
  std::function<void(int seq)> onSend;
  // Called for each matching reply: ICMP bytes received (header and
  // payload), sequence number, round-trip time.
  std::function<void(size_t bytes, int seq, std::chrono::nanoseconds rtt)> onRecv;
};

class Pinger {
 public:
  // Opens the raw ICMP socket for addr (an IPv4 or IPv6 address). Fails when
  // the address does not parse or the socket cannot be opened (without
  // CAP_NET_RAW: "socket: Operation not permitted").
  static Result<std::unique_ptr<Pinger>> New(const std::string& addr, PingerOptions options);
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;
  ~Pinger();

  // Sends a request at once and then one every interval, and hands matching
  // replies to onRecv. Ends without error after count replies, or when count
  // requests went out and one interval passed after the last one, at the
  // run's timeout, or once Stop was called (from any thread, also from the
  // hooks); ends with ctx.Err() when ctx is done first, and with the socket's
  // error when a request cannot be sent. Callable again after it ended
  // (sequence numbers go on); after Stop every run ends at once.
  errors::Error Run(const context::Context& ctx);
  void Stop();

  const std::string& Addr() const { return addr_; }
  // Totals over all runs.
  int PacketsSent() const { return sent_.load(); }
  int PacketsRecv() const { return recv_.load(); }

 private:
  struct Impl;
  Pinger(std::string addr, PingerOptions options, std::unique_ptr<Impl> impl);
  void Wake();

  std::string addr_;
  PingerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> sent_{0};
  std::atomic<int> recv_{0};
  std::mutex run_mu_;  // one run at a time
};

}  // namespace vek::wgs
