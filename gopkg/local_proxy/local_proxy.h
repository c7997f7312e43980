// The URL-filtering forward proxy: for each browser request a pre-proxy
// decision says whether it goes to its destination directly or is chained
// through the secure web gateway agent (TLS, then a CONNECT that carries the
// device's reporting token as a bearer token).
//
// Each client connection is served on a thread of its own until it becomes a
// CONNECT tunnel, which the relay's event loops carry on (relay.h). The token goes
// only into the CONNECT sent to the agent: never to a destination, never into
// a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "gopkg/local_proxy/conn.h"

namespace vek::local_proxy {

// The road of one request.
using Action = std::string;
inline const Action kActionTarget = "target";
inline const Action kActionChain = "chain";
inline const Action kActionTargetInsecure = "targetinsecure";
inline const Action kActionChainInsecure = "chaininsecure";

// Bound on a request or reply head that the proxy reads.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

class LocalProxy {
 public:
  virtual ~LocalProxy() = default;
  // Opens the listener and serves on a thread of its own; a listener that
  // cannot be opened is returned as the error.
  virtual errors::Error Run() = 0;
  virtual errors::Error Stop() = 0;
};

class PreProxyHandler {
 public:
  virtual ~PreProxyHandler() = default;
  // "target" or "chain" for the host of a CONNECT request.
  virtual Action CheckProxyToTarget(const std::string& host) = 0;
  // "targetinsecure" or "chaininsecure" for the host of a plain request.
  virtual Action InsecureCheckProxyToTarget(const std::string& host) = 0;
};

class Counter {
 public:
  explicit Counter(uint32_t initVal) : counter_(initVal) {}
  // "cid-N" with the counter after adding 1 (wrapping after 4294967295).
  std::string NewID();

 private:
  std::atomic<uint32_t> counter_;
};
std::shared_ptr<Counter> NewCounter(uint32_t initVal);

// accept sets how the listener takes connections (descriptor headroom,
// back-off). The proxy's threads share logger, so it lasts as long as the
// last of them.
std::unique_ptr<LocalProxy> NewLocalProxy(const std::string& listenAddress, const std::string& fwdProxyAddress,
                                          std::shared_ptr<PreProxyHandler> preHandler, const std::string& token,
                                          std::shared_ptr<textlog::Logger> logger, AcceptOptions accept = {});

// System trust store as roots, host as server name.
Result<TLSConfig> NewTLSConfig(const std::string& host);

// A request target split as the proxy reads it.
struct Target {
  std::string scheme;     // "http", "https" or empty (authority form)
  std::string authority;  // host[:port] as written, brackets kept
  std::string host;       // brackets removed
  std::string port;       // may be empty
  std::string path;       // path and query ("/" when empty), absolute form only
};
// Parses an authority-form ("host:port") or absolute-form target; an
// origin-form target ("/x") gives an empty host. nullopt for a target that
// is neither.
std::optional<Target> ParseTarget(std::string_view target, bool connect);

// "host:port", an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

// Reads a reply head from conn through rdr (bytes beyond the head stay in
// rdr). A head longer than kMaxHeadBytes or malformed is an error.
using ReplyParser = boost::beast::http::response_parser<boost::beast::http::string_body>;
Result<std::unique_ptr<ReplyParser>> ReadReplyHead(Conn& conn, BufferedReader& rdr);

}  // namespace vek::local_proxy
