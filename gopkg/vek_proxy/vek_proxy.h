// The hosted-website proxy: a local plain-HTTP proxy through which browsers
// reach the organisation's hosted websites. It serves the generated PAC at
// /pac (hosted sites to this proxy, every other host where the upstream PAC
// sends it), answers /health, forwards plain requests, and turns a CONNECT to
// a hosted site into a TLS connection to that site carrying a CONNECT with the
// user's reporting and access tokens, directly or through the upstream proxy
// that the upstream PAC names.
//
// The tokens go only to the hosted sites of the configuration, only inside
// TLS, and never into a log line. Each client connection is served on a
// thread of its own until it becomes a tunnel, which the local proxies'
// relay loops carry on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "gopkg/local_proxy/conn.h"
#include "gopkg/vek_proxy/pac/pac.h"

namespace vek::vek_proxy {

struct Configuration {
  textlog::Logger& Logger;  // vekproxy.log
  std::string ListenAddress;
  unsigned ListenPort = 0;
  std::string IDToken;      // the reporting token
  std::string AccessToken;  // the access token
  std::shared_ptr<pac::PacParser> PacParser;  // may be null
  std::vector<std::string> HostedWebsites;
  // Deadline of the TLS handshake inside an upstream proxy's tunnel.
  std::chrono::steady_clock::duration tunnelHandshakeTimeout = std::chrono::seconds(5);
  // The steps that set a tunnel or a forwarded request up have bounds. A TCP
  // connection to a hosted website, an upstream proxy or a forwarded
  // request's origin:
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(10);
  // The TLS handshake with a hosted website reached directly:
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Sending a CONNECT (to a hosted website or an upstream proxy) and
  // reading its reply head:
  std::chrono::steady_clock::duration connectReplyTimeout = std::chrono::seconds(30);
  // A client's request head, from the moment the connection waits for one
  // (an idle kept-alive connection is closed after it). Past its head nothing
  // on the client's side has a time-out: a tunnel, a forwarded request's body
  // and its reply stay open however long they are quiet, and a forwarded
  // request ends when its client goes away.
  std::chrono::steady_clock::duration requestHeadTimeout = std::chrono::seconds(60);
  // How long Stop waits, after it closed the connections of the requests in
  // flight, for their handlers to end. A handler still in a name look-up or
  // a connect finds its connection closed and answers nothing.
  std::chrono::steady_clock::duration stopTimeout = std::chrono::seconds(2);
  // How the listener takes connections (descriptor headroom, back-off).
  local_proxy::AcceptOptions accept = {};
};

class VEKHttpProxy {
 public:
  virtual ~VEKHttpProxy() = default;
  virtual bool IsRunning() = 0;
  virtual errors::Error Start() = 0;
  virtual errors::Error Stop(const context::Context& ctx) = 0;
  virtual errors::Error UpdateHostedService(std::vector<std::string> hostedWebsites) = 0;
  virtual errors::Error UpdateUpstreamPac(std::shared_ptr<pac::PacParser> parser) = 0;
};

Result<std::shared_ptr<VEKHttpProxy>> NewVEKProxyServer(Configuration config);

// Whether host (a CONNECT target's host, any case) is one of the sites, with
// the generated PAC's matching.
class HostedSiteMatcher {
 public:
  explicit HostedSiteMatcher(const std::vector<std::string>& sites);
  bool Match(const std::string& host) const;

 private:
  std::regex re_;
};

// A CONNECT target as the proxy accepts it: exactly "host:port" with a
// non-empty host and a decimal port in 1..65535 (IPv6 literals in brackets).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitTarget(const std::string& target);

namespace detail {

struct ServerState;

class vekProxyHandler : public std::enable_shared_from_this<vekProxyHandler> {
 public:
  vekProxyHandler(Configuration config, std::shared_ptr<pac::PacGenerator> gen);

  errors::Error UpdatePacGenerator(std::shared_ptr<pac::PacGenerator> gen);
  // The listener's own address, to refuse requests that would loop.
  void SetSelf(std::string host, std::string port);

  enum class Served { kEnded, kTunnel, kWaiting };
  // Serves one client connection until it ends, closes, is taken over (a
  // tunnel, whose end closes it) or waits for its next request without a
  // thread: rdr holds what was read beyond the last request, and headDeadline
  // is the deadline of the head the connection waits for. waited: it comes
  // back from that wait (the head's deadline stays).
  Served ServeConn(const std::shared_ptr<local_proxy::TCPConn>& c, const std::shared_ptr<ServerState>& srv,
                   uint64_t key, const std::shared_ptr<local_proxy::BufferedReader>& rdr, bool waited,
                   local_proxy::Deadline& headDeadline);

  Result<std::optional<std::string>> checkPacUrl(const std::string& key, const std::string& host);

 private:
  struct Req;
  bool serveHTTP(Req& r);
  bool handlePac(Req& r);
  bool handleConnect(Req& r);
  void proxyConnect(Req& r, const std::string& target);
  void proxyConnectViaUpstreamProxy(Req& r, const std::string& target, const std::string& proxy);
  bool proxyRequest(Req& r);
  // Takes over the client connection and hands it and backend to the relay.
  void takeOverAndRelay(Req& r, const std::string& host, std::shared_ptr<local_proxy::Conn> backend, bool viaProxy);
  // Registers a backend connection of the request, which Stop shuts down;
  // false when the server is stopping (the request ends unanswered).
  bool watchBackend(Req& r, int fd, const std::string& target);
  bool reply(Req& r, unsigned status, const std::string& msg);
  bool isSelf(const std::string& host, const std::string& port) const;
  // Sends the tokened CONNECT on conn and reads the reply; null after it has
  // answered the client.
  std::shared_ptr<local_proxy::Conn> tokenedConnect(Req& r, const std::string& target,
                                                     std::shared_ptr<local_proxy::Conn> conn);
  // Reads a CONNECT reply through rdr; false after it has answered the client.
  bool readConnectReply(Req& r, const std::string& target, local_proxy::Conn& conn, local_proxy::BufferedReader& rdr);
  std::string redact(std::string text) const;

  const Configuration config;
  const HostedSiteMatcher sites_;
  std::shared_ptr<pac::PacGenerator> pacGenerator;
  std::map<std::string, std::optional<std::string>> pacResult;
  std::shared_mutex mu;
  std::string pacContent;
  std::string selfHost_, selfPort_;
};

}  // namespace detail

}  // namespace vek::vek_proxy
