/*
 * Finds out whether the network sits behind a captive portal by fetching a small page and judging
 * the status code alone: 2xx means open, 3xx means a portal. A probe goes from URL parsing through
 * a single asynchronous HTTP exchange to that verdict. When the plain HTTP probe gets no response,
 * the host is looked up directly at the servers of a resolv.conf file, over UDP and then TCP, and
 * probed by address; an HTTPS probe by name comes last. The functions share no mutable state and
 * block the calling thread for as long as their time-outs allow.
 */
#include "common/dnsfilter/cportal.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include <optional>

#include "base/context/context.h"
#include "common/dns/client.h"
#include "common/dns/message.h"
#include "common/utils/resolvconf.h"

namespace vek::dnsfilter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Works as a marker as well as a message: checkForCPortal goes on to its fallbacks only when the
// first probe fails with this error, so it has to be returned unwrapped or stay recognisable to
// Is().
const errors::Error ErrorNoResponseFromCPortal = errors::New("failed to get any response from captive portal");

namespace {

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

Result<Url> parseUrl(const std::string& url) {
  Url u;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = url.substr(8);
  } else {
    return Fail(errors::New("unsupported url " + url));
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  u.port = u.tls ? "443" : "80";
  // The colons of an IPv6 literal must not be taken for the port separator, so the brackets are
  // matched first: "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail(errors::New("bad host in url " + url));
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail(errors::New("no host in url " + url));
  return u;
}

// GET target, within timeout; the status code or the transport failure.
Result<unsigned> httpGet(const Url& u, Duration timeout, const std::string& rootCAsPEM) {
  // Runs the chain resolve, connect, handshake for https, write, read header on a private
  // io_context in the calling thread. The handlers capture these locals by reference, so nothing
  // may leave the function while a handler can still run.
  asio::io_context io;
  beast::error_code ec;
  unsigned status = 0;
  bool finished = false;
  // finished records that there is an outcome, ec whether it was a failure. Both are needed, since
  // an exchange cut off by the time limit leaves ec clear and status at 0.
  auto fail = [&](beast::error_code e) {
    ec = e;
    finished = true;
  };

  tcp::resolver resolver(io);
  beast::tcp_stream tcpStream(io);
  std::optional<ssl::context> sslctx;
  // Layered over tcpStream by reference, so both use one socket and the deadline set on tcpStream
  // also covers TLS traffic. Whether it holds a value decides which stream send and onWrite use.
  std::optional<beast::ssl_stream<beast::tcp_stream&>> tlsStream;
  beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  // parseUrl removed the brackets, so a colon left in the host means an IPv6 literal. The Host
  // header needs them back, plus a port that is not the default: "::1" with 8080 becomes
  // "[::1]:8080".
  bool v6 = u.host.find(':') != std::string::npos;
  std::string hostHeader = v6 ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? "443" : "80")) hostHeader += ":" + u.port;
  req.set(http::field::host, hostHeader);
  req.set(http::field::user_agent, "vekwgs");
  req.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);

  // The status line and headers are enough for the verdict, so the body is not read. Redirects are
  // not followed either, which lets the caller see the 3xx itself.
  auto onRead = [&](beast::error_code e, size_t) {
    if (e) return fail(e);
    status = parser.get().result_int();
    finished = true;
  };
  auto onWrite = [&](beast::error_code e, size_t) {
    if (e) return fail(e);
    if (tlsStream)
      http::async_read_header(*tlsStream, buf, parser, onRead);
    else
      http::async_read_header(tcpStream, buf, parser, onRead);
  };
  auto send = [&] {
    if (tlsStream)
      http::async_write(*tlsStream, req, onWrite);
    else
      http::async_write(tcpStream, req, onWrite);
  };
  auto onConnect = [&](beast::error_code e, const tcp::endpoint&) {
    if (e) return fail(e);
    if (!u.tls) return send();
    sslctx.emplace(ssl::context::tls_client);
    beast::error_code cec;
    // Given root certificates replace the system's default ones; they are not added to them.
    if (!rootCAsPEM.empty())
      sslctx->add_certificate_authority(asio::buffer(rootCAsPEM), cec);
    else
      sslctx->set_default_verify_paths(cec);
    if (cec) return fail(cec);
    sslctx->set_verify_mode(ssl::verify_peer);
    sslctx->set_verify_callback(ssl::host_name_verification(u.host));
    tlsStream.emplace(tcpStream, *sslctx);
    if (!v6) SSL_set_tlsext_host_name(tlsStream->native_handle(), u.host.c_str());
    tlsStream->async_handshake(ssl::stream_base::client, [&](beast::error_code he) {
      if (he) return fail(he);
      send();
    });
  };
  // This deadline covers the operations of the stream but not name resolution, which is why
  // run_for below limits the whole exchange as well.
  tcpStream.expires_after(timeout);
  resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    if (e) return fail(e);
    tcpStream.async_connect(r, onConnect);
  });
  io.run_for(timeout);
  // Out of time with operations still pending: cancelling and closing makes them complete with
  // errors, and the short second run delivers those while the captured locals still exist. The
  // result is the time-out, whatever these late handlers set.
  if (!finished) {
    resolver.cancel();
    beast::error_code ignore;
    tcpStream.socket().close(ignore);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    return Fail(errors::New("Get \"" + std::string(u.tls ? "https://" : "http://") + hostHeader + u.target +
                            "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }
  if (ec) return Fail(errors::New(ec.message()));
  return status;
}

}  // namespace

// Returns false for an open network and true for a redirect. Errors come in two kinds:
// ErrorNoResponseFromCPortal when the URL is unusable or the exchange failed, and a descriptive
// one when a server did answer, but with another status such as 404.
Result<bool> sendCPortalProbe(textlog::Logger& log, const std::string& url, Duration timeout,
                              const std::string& rootCAsPEM) {
  auto u = parseUrl(url);
  if (!u) {
    log.Error("dns filter, captive portal probe failed, url:%s, error:%s", url, u.error().Message());
    return Fail(ErrorNoResponseFromCPortal);
  }
  auto status = httpGet(*u, timeout, rootCAsPEM);
  if (!status) {
    log.Error("dns filter, captive portal probe got no response, url:%s, error:%s", url, status.error().Message());
    return Fail(ErrorNoResponseFromCPortal);
  }
  unsigned code = *status;
  if (code >= 200 && code <= 299) {
    log.Info("dns filter, network/captive portal open for connection, url:%s. Status code: %d\n", url, code);
    return false;
  }
  if (code >= 300 && code <= 399) {
    log.Info("dns filter, captive portal redirect detected, url:%s. Status code: %d\n", url, code);
    return true;
  }
  std::string text = fmt::format("dns filter, unexpected response from captive portal, url:{}, status:{} {}", url,
                                 code, std::string(http::obsolete_reason(static_cast<http::status>(code))));
  log.Info("%s", text);
  return Fail(errors::New(text));
}

std::vector<std::string> resolvConfNameServers(const std::string& path) {
  std::vector<std::string> out;
  auto file = utils::ReadResolvConf(path);
  if (!file) return out;
  for (auto addr : file->nameservers) {
    // The address alone; a scope id or port is not part of the format.
    auto pct = addr.find('%');
    if (pct != std::string::npos) addr.resize(pct);
    boost::system::error_code ec;
    auto a = asio::ip::make_address(addr, ec);
    if (ec) continue;
    out.push_back(a.is_v6() ? "[" + a.to_string() + "]:53" : a.to_string() + ":53");
  }
  return out;
}

// Asks for A and then AAAA records, trying the servers in file order until one answers for that
// type. Failures are logged here and reach the caller as an empty list.
std::vector<std::string> resolveDnsRequestByProto(const std::string& name, const std::string& network,
                                                  Duration timeout, const std::string& resolvConf) {
  auto fail = [&](const std::string& why) {
    textlog::Global().Warn("dns filter, failed dns resolution by proto:%s, error:%s", network, why);
    return std::vector<std::string>{};
  };
  auto servers = resolvConfNameServers(resolvConf);
  if (servers.empty()) return fail("no name servers in " + resolvConf);
  // One context serves all queries, so timeout is the budget of the whole lookup; slow servers
  // early on leave less for the later ones.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  dns::Client client;
  client.Net = network;
  client.UDPSize = 1232;
  client.DialTimeout = client.ReadTimeout = client.WriteTimeout = timeout;
  std::vector<std::string> addrs;
  // Stays in place when servers answer successfully but without a record of the wanted type.
  std::string lastErr = "no such host";
  for (uint16_t type : {dns::TypeA, dns::TypeAAAA}) {
    for (const auto& server : servers) {
      auto q = dns::Message::NewQuery(name, type);
      auto r = client.ExchangeContext(ctx, q, server);
      if (r.Err || !r.Reply) {
        lastErr = r.Err ? r.Err.Message() : "no reply";
        continue;
      }
      if (r.Reply->Rcode() != dns::RcodeSuccess) {
        lastErr = "lookup " + name + ": " + dns::RcodeName(r.Reply->Rcode());
        // A name error concerns the name, not the server, so the remaining servers are not asked
        // for this type. Other codes, such as a server failure, move on to the next server.
        if (r.Reply->Rcode() == dns::RcodeNameError) break;
        continue;
      }
      for (const auto& rr : r.Reply->Answer()) {
        // An answer may also hold other records, such as the CNAMEs leading to the address.
        if (rr.Type() != type) continue;
        std::string text = rr.String();
        // The address is the last field of the record's text, so everything after the final blank
        // is taken.
        auto pos = text.find_last_of(" \t");
        addrs.push_back(text.substr(pos == std::string::npos ? 0 : pos + 1));
      }
      break;  // this server answered
    }
  }
  cancel();
  if (addrs.empty()) return fail(lastErr);
  std::string list;
  for (size_t i = 0; i < addrs.size(); ++i) list += fmt::format("{}\"{}\"", i ? " " : "", addrs[i]);
  textlog::Global().Info("dns filter, resolved fqdn:%s by proto:%s, IP:[%s]", name, network, list);
  return addrs;
}

Result<bool> checkForCPortal(textlog::Logger& log, const CPortalOptions& opts,
                             const std::vector<std::string>& localNameServers) {
  auto first = sendCPortalProbe(log, "http://" + opts.probeHost + "/connecttest.txt", opts.probeTimeout,
                                opts.rootCAsPEM);
  // This tests whether there is a verdict, not whether it is true: open and redirect both end the
  // check here, and so does an unexpected status, because a server was reached.
  if (first || !first.error().Is(ErrorNoResponseFromCPortal)) return first;

  std::string ns;
  for (size_t i = 0; i < localNameServers.size(); ++i) ns += fmt::format("{}\"{}\"", i ? " " : "", localNameServers[i]);
  textlog::Global().Info("dns filter, check with UDP/TCP based dns resolution, ns:[%s]", ns);
  std::string absolute = opts.probeHost;
  // The trailing dot marks the name as fully qualified: "example.com" becomes "example.com.", and
  // a name already ending in a dot is kept.
  if (absolute.empty() || absolute.back() != '.') absolute += '.';
  auto addrs = resolveDnsRequestByProto(absolute, "udp", opts.resolveTimeout, opts.resolvConf);
  if (addrs.empty()) addrs = resolveDnsRequestByProto(absolute, "tcp", opts.resolveTimeout, opts.resolvConf);
  if (!addrs.empty()) {
    // A records were collected first, so this is an IPv4 address whenever one was found. An IPv6
    // address needs brackets for parseUrl to split it properly.
    std::string host = addrs.front().find(':') != std::string::npos ? "[" + addrs.front() + "]" : addrs.front();
    auto byAddr = sendCPortalProbe(log, "http://" + host + "/connecttest.txt", opts.probeTimeout, opts.rootCAsPEM);
    // Unlike after the first probe, any error here, even an unexpected status, leads on to the
    // HTTPS attempt, whose result is final.
    if (byAddr) return byAddr;
  }
  return sendCPortalProbe(log, "https://" + opts.probeHost + "/connecttest.txt", opts.probeTimeout, opts.rootCAsPEM);
}

}  // namespace vek::dnsfilter
