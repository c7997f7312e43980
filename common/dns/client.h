// The DNS client: our own transport (UDP, TCP with the two-byte length
// prefix, DNS over TLS) on Boost.Asio, carrying Message values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "common/dns/message.h"

namespace vek::dns {

using Duration = std::chrono::steady_clock::duration;

// The error of an exchange that ran out of time (dial, read or write).
extern const errors::Error ErrTimeout;  // "timeout error"

// Settings of a DNS-over-TLS connection.
struct TlsConfig {
  // The name the server's certificate must carry; also sent as SNI. Empty:
  // the host part of the server address.
  std::string ServerName;
  // Trusted roots in PEM; empty: the system's trust store.
  std::string RootCAsPEM;
};

// An open connection to one DNS server. A connection is used by one
// exchange at a time; Close may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // The server's address in canonical form: "host:port", an IPv6 host in
  // brackets ("[2001:db8::1]:853").
  virtual std::string RemoteAddress() const = 0;
  // "udp", "tcp" or "tcp-tls".
  virtual std::string Network() const = 0;
  // Writes one message / reads one message, each within its time-out.
  virtual errors::Error WriteMsg(const Message& m, Duration timeout) = 0;
  // A reply that fails to decode is an error.
  virtual Result<Message> ReadMsg(Duration timeout) = 0;
  // True when the peer has closed its side or the connection failed: a
  // look at the socket that never blocks (for stream connections: readable
  // with nothing buffered means EOF or a reset; unread data also counts as
  // unusable, since a reply to nothing asked cannot be matched).
  virtual bool Dead() = 0;
  virtual void Close() = 0;
};

// What an exchange gives: a reply, its round-trip time, and an error. A
// reply that failed to decode leaves Reply empty with the decode error.
struct ExchangeReply {
  std::optional<Message> Reply;
  Duration Rtt{};
  errors::Error Err;
};

class Client {
 public:
  std::string Net = "udp";  // "udp", "tcp" or "tcp-tls"
  // EDNS0 payload size to advertise on UDP and to size the read buffer; 0:
  // not set (512, or larger when the query itself advertises more).
  uint16_t UDPSize = 0;
  Duration DialTimeout = std::chrono::seconds(2);
  Duration ReadTimeout = std::chrono::seconds(2);
  Duration WriteTimeout = std::chrono::seconds(2);
  std::optional<TlsConfig> TLSConfig;  // for "tcp-tls"

  // Dials server ("host:port") on the client's network, bounded by the dial
  // time-out and ctx.
  Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx, const std::string& server) const;
  // An exchange on a fresh connection; cancelling ctx (or its deadline) ends
  // it early with ctx's error.
  ExchangeReply ExchangeContext(const context::Context& ctx, const Message& query, const std::string& server) const;
  // An exchange on an open connection, bounded by the client's time-outs only.
  ExchangeReply ExchangeWithConn(const Message& query, Conn& conn) const;
};

// Dials network ("udp", "tcp" or "tcp-tls") to server ("host:port") within
// timeout, cancelled with ctx. TCP keep-alive is set at keepAlive when it is
// positive. tls is used for "tcp-tls" only.
Result<std::unique_ptr<Conn>> DialConn(const context::Context& ctx, const std::string& network,
                                       const std::string& server, const std::optional<TlsConfig>& tls,
                                       Duration timeout, Duration keepAlive = Duration::zero());

// The canonical form of a server address "host:port" / "[v6]:port": an IP
// host in its normalised text (IPv6 in brackets); other hosts unchanged.
std::string CanonicalAddress(const std::string& hostport);

// Joins host and port as "host:port", a host with a colon (an IPv6
// address) in brackets: "[2001:db8::1]:53".
std::string JoinHostPort(std::string_view host, uint16_t port);
// The same for each host of a list, in order.
std::vector<std::string> JoinHostPorts(const std::vector<std::string>& hosts, uint16_t port);

// Splits "host:port" or "[v6]:port"; an error when there is no port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& hostport);

}  // namespace vek::dns
