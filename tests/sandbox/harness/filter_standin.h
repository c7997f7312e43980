// Stand-ins for the DNS filter's peers inside the sandbox: a filtering
// resolver (UDP, TCP and DNS over TLS on 127.0.0.31; it records every device
// tag it receives and answers the health-probe name) and a captive-portal
// probe host; and kdig against the local DNS proxy.
#pragma once

#include <atomic>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/harness/test_certs.h"

namespace sandbox {

inline const std::string kFilterAddr = "127.0.0.31";
inline const std::string kPortalAddr = "127.0.0.41";
// The first of the tunnel service's built-in block-page addresses.
inline const std::string kBlockPageAddr = "203.0.113.101";

// The body of POST /tun/baseconfig that switches DNS filtering on with the
// filtering stand-in as the organisation's resolver.
std::string FilterOnBaseConfig();

// What the filtering stand-in saw of one query.
struct Seen {
  std::string transport;  // "udp", "tcp", "tls"
  std::string name;
  int optRecords = 0;
  std::vector<std::string> tags;
};

// The filtering resolver: answers the probe name with the probe address
// (or another one while probeOk is false), "big.test." with 40 addresses,
// a name under "filtered.test." (one the organisation's policy blocks) with
// the filter's block-page address kBlockPageAddr, every other name with
// 10.77.0.1. Over UDP a reply larger than the query's
// advertised size (512 without OPT or below 512) comes back truncated.
// With certs it serves DNS over TLS on port 853 too.
class FilterStandIn {
 public:
  explicit FilterStandIn(const Certs* certs);
  ~FilterStandIn();
  FilterStandIn(const FilterStandIn&) = delete;
  FilterStandIn& operator=(const FilterStandIn&) = delete;

  std::atomic<bool> probeOk{true};
  std::vector<Seen> SeenFor(const std::string& name);
  // Whether the stand-in blocks the name (fully qualified, with the dot).
  static bool IsFiltered(const std::string& name);

 private:
  std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& wire, const std::string& transport);
  void udpLoop();
  template <class Stream>
  void serveStream(Stream& s, const std::string& transport);
  void acceptLoop(boost::asio::ip::tcp::acceptor& a, bool tls);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket udp_{io_};
  boost::asio::ip::tcp::acceptor tcp_{io_};
  boost::asio::ip::tcp::acceptor tls_{io_};
  boost::asio::ssl::context tlsctx_{boost::asio::ssl::context::tls_server};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<Seen> seen_;
  std::mutex threads_mu_;
  std::vector<std::thread> connThreads_;
  std::vector<std::thread> threads_;
};

// The captive-portal probe host on kPortalAddr:80: answers every GET with
// `status`.
class PortalStandIn {
 public:
  PortalStandIn();
  ~PortalStandIn();
  std::atomic<int> status{204};
  std::atomic<int> requests{0};

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor a_{io_};
  std::thread thread_;
};

struct KdigResult {
  std::string out;
  std::vector<std::string> addresses;
  bool truncated = false;
};

// kdig @server args...: its output, the A records' addresses, TC.
KdigResult KdigAt(const std::string& server, std::vector<std::string> args);
// The same against the local DNS proxy, @127.0.0.5.
KdigResult Kdig(std::vector<std::string> args);

}  // namespace sandbox
