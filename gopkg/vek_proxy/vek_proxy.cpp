/*
 * Runs an HTTP proxy that answers /pac and /health itself, tunnels CONNECT requests to the hosted
 * websites with the configured tokens, and forwards other plain requests to their origin. The
 * accept thread registers a connection in the shared ServerState under a key and hands it to the
 * serving pool, where serveClient, ServeConn and serveHTTP carry it from request to request. A
 * connection that becomes a tunnel leaves ServerState and belongs to the relay from then on. Stop
 * uses the same state to shut sockets down and to wait for the handlers, so each path that ends a
 * connection has to report there.
 */
#include "gopkg/vek_proxy/vek_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <thread>


#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "base/random/random.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/local_proxy/relay.h"
#include "gopkg/local_proxy/serving.h"
#include "gopkg/vek_proxy/http/http.h"

namespace vek::vek_proxy {

namespace bhttp = boost::beast::http;
namespace lp = local_proxy;
using boost::system::error_code;

namespace {

// A forwarded request has one buffer of this size, used first for the request body and then for
// the reply body. A full piece is 32768 bytes, which as a chunk gets the size line "8000".
constexpr size_t kRelayBuffer = 32 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(30);

std::string_view SV(boost::beast::string_view v) { return {v.data(), v.size()}; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a char above 0x7f can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool sameNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b)); }

// Used before text goes into a request head or a log line, where a CR or LF would start a new
// line. Tab (0x09) counts as a control character too; bytes from 0x80 up do not.
bool hasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// For a code that Beast has no phrase for, the phrase is left empty but the space before it stays,
// since the status line needs it: 599 gives "HTTP/1.1 599 " and the line end.
std::string statusText(unsigned status) {
  std::string_view reason = SV(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  if (reason == "<unknown-status>") reason = "";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// One whole reply with a body of its own.
std::string response(unsigned status, std::string_view contentType, std::string_view body, bool keep) {
  // Content-Length counts the bytes of body, which is how the client finds the end of the reply on
  // a connection that stays open. With keep false the reply announces the close, and the caller
  // has to carry it out.
  return statusText(status) + fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n{}\r\n", contentType, body.size(),
                                          keep ? "" : "Connection: close\r\n") +
         std::string(body);
}

lp::Deadline ahead(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// "local->remote" of a connection, for the relay's log lines.
std::string ends(const lp::Conn& c) { return c.LocalAddr() + "->" + c.RemoteAddr(); }

// A forwarded request's connection to its origin, read for as long as the
// client is there: a read that has to wait watches the client's connection
// too and ends with "context canceled" once the client went away (its end of
// stream, a reset, or Stop shutting it down). Bytes the client sends
// meanwhile stay unread.
class ClientWatchingConn : public lp::Conn {
 public:
  // Keeps a reference to the origin and just the descriptor number of the client, so both
  // connections must outlive this object; proxyRequest holds them for as long as it reads the
  // reply.
  ClientWatchingConn(lp::TCPConn& origin, const lp::TCPConn& client) : origin_(origin), clientFd_(client.Fd()) {}

  // Tries the read first and polls only when it would have to wait; r.wait then holds the poll
  // events to wait for. The poll has no time limit, so a silent origin is waited for until one of
  // the two sockets reports something.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      lp::TryIO r = origin_.TryRead(buf);
      if (r.err) return Fail(r.err);
      if (r.wait == 0) return r.n;
      // POLLRDHUP alone is asked for on the client, without POLLIN, so that data from it does not
      // end the wait. Poll reports POLLHUP and POLLERR even when they are not asked for, which
      // covers a reset.
      pollfd p[2] = {{origin_.Fd(), r.wait, 0}, {clientFd_, POLLRDHUP, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return Fail(errors::New(fmt::format("poll: {}", std::strerror(errno))));
      }
      // Checked before the next try at the origin: when both sockets report at once, the client's
      // departure wins.
      if (p[1].revents != 0) return Fail(errors::New("context canceled"));
    }
  }
  errors::Error Write(std::string_view data) override { return origin_.Write(data); }
  errors::Error Close() override { return origin_.Close(); }
  std::string LocalAddr() const override { return origin_.LocalAddr(); }
  std::string RemoteAddr() const override { return origin_.RemoteAddr(); }
  errors::Error SetDeadline(lp::Deadline t) override { return origin_.SetDeadline(t); }
  errors::Error SetReadDeadline(lp::Deadline t) override { return origin_.SetReadDeadline(t); }
  errors::Error SetWriteDeadline(lp::Deadline t) override { return origin_.SetWriteDeadline(t); }

 private:
  lp::TCPConn& origin_;
  const int clientFd_;
};

}  // namespace

HostedSiteMatcher::HostedSiteMatcher(const std::vector<std::string>& sites) {
  // The generated PAC's literal "/.../" without its slashes; ECMAScript
  // syntax, as the browser reads it.
  std::string literal = pac::hostPattern(sites);
  // Cuts exactly one character off both ends, "/abc/" becoming "abc". This relies on hostPattern
  // returning a literal without flags behind its closing slash.
  re_ = std::regex(literal.substr(1, literal.size() - 2), std::regex::ECMAScript);
}

bool HostedSiteMatcher::Match(const std::string& host) const {
  // No site host is longer than a DNS name (and a trailing dot); the bound
  // also keeps the matcher's recursion shallow whatever a client sends.
  if (host.size() > 254) return false;
  // regex_search accepts a match anywhere in the host, so the anchoring has to come from the
  // pattern itself. The host is lowered first because the pattern is built from lower-case site
  // hosts.
  return std::regex_search(lower(host), re_);
}

// Accepts a bare host with an explicit, non-zero port: "h:443" gives h and 443, while "h", "h:0"
// and anything with a scheme give none. std::stoul throws on text that is not a number, so this
// counts on ParseTarget to let only numeric ports through.
std::optional<HostPort> splitTarget(const std::string& target) {
  auto t = lp::ParseTarget(target, true);
  if (!t || !t->scheme.empty() || t->host.empty() || t->port.empty()) return std::nullopt;
  if (std::stoul(t->port) == 0) return std::nullopt;
  return HostPort{t->host, t->port};
}

namespace detail {

// What the accept thread, the handlers and the server object share about one run of the server. mu
// guards all fields, and the methods take it themselves, except dropBackends, so they must not be
// called with mu held. active equals the number of entries whose active flag is set. cv is
// signalled when a count may have changed, for waitHandlers.
struct ServerState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int listenFd = -1;
  uint64_t next = 0;
  struct Entry {
    // Weak, so that being registered does not keep a connection open; closeAll skips one that is
    // already gone.
    std::weak_ptr<lp::TCPConn> conn;
    bool active = false;  // a request is being handled
    // Duplicates of the descriptors of the request's backend connections:
    // shutting one down wakes whatever waits on that socket, and the
    // duplicate keeps the socket valid whatever its owner does meanwhile.
    std::vector<int> backends;
  };
  std::map<uint64_t, Entry> conns;
  int active = 0;
  // Connections served on a thread of the serving pool that are still the
  // server's (not yet ended, not taken over by a tunnel).
  int threads = 0;
  // Keys of connections that a tunnel took over but whose serving thread has not yet reported its
  // end. They keep threads from being lowered twice: with threads at 3, takeOver(7) makes it 2 and
  // records 7, and threadDone(7) then just erases the record.
  std::set<uint64_t> taken;

  // Closes the duplicates without shutting the sockets down, so the owner's connection goes on
  // unharmed. The caller must hold mu.
  static void dropBackends(Entry& e) {
    for (int fd : e.backends) ::close(fd);
    e.backends.clear();
  }
  // Does nothing for an unknown key or an unchanged state, which keeps the count right. ServeConn
  // relies on this after a takeover: the entry is gone by then, and its setActive(key, false) must
  // not lower active a second time.
  void setActive(uint64_t key, bool on) {
    std::lock_guard lock(mu);
    auto it = conns.find(key);
    if (it == conns.end() || it->second.active == on) return;
    it->second.active = on;
    if (!on) dropBackends(it->second);
    active += on ? 1 : -1;
    cv.notify_all();
  }
  // Lowers active itself when the entry was busy, because no later setActive can find the entry.
  // Removing a key twice is harmless.
  void remove(uint64_t key) {
    std::lock_guard lock(mu);
    auto it = conns.find(key);
    if (it == conns.end()) return;
    if (it->second.active) active--;
    dropBackends(it->second);
    conns.erase(it);
    cv.notify_all();
  }
  // A backend connection of the request on key; false once the server is
  // closed, so that nothing dialled after Stop goes on.
  bool watch(uint64_t key, int fd) {
    std::lock_guard lock(mu);
    // closeAll sets closed under the same mutex, so a backend is either registered before closeAll
    // walks the entries, and shut down there, or refused here. None can slip in between.
    if (closed) return false;
    auto it = conns.find(key);
    if (it == conns.end()) return true;
    // The duplicate is close-on-exec, so that a program started by this process does not hold the
    // socket open.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) it->second.backends.push_back(dup);
    return true;
  }
  // Stops the listener and shuts down every connection the server still
  // serves, requests in flight and their backends included. Tunnels already
  // taken over are not the server's any more.
  void closeAll() {
    std::lock_guard lock(mu);
    // The listener is shut down once, but the walk below runs on every call, so a repeated Stop
    // reaches the connections again. It is shut down and not closed because the accept thread
    // still uses the descriptor; serve closes it after its loop has ended.
    if (!closed) {
      closed = true;
      ::shutdown(listenFd, SHUT_RDWR);
    }
    for (auto& [key, entry] : conns) {
      if (auto c = entry.conn.lock()) (void)c->Close();
      for (int fd : entry.backends) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
  }
  // Waits until no handler of the server runs, or until `until` or ctx ends
  // it; true when none runs.
  bool waitHandlers(std::chrono::steady_clock::time_point until, const context::Context* ctx) {
    std::unique_lock lock(mu);
    // Both counts are needed: active covers requests being handled, and threads also covers
    // connections that sit idle between requests or have not reported their end yet.
    while (active > 0 || threads > 0) {
      if (ctx && ctx->Done()) return false;
      if (std::chrono::steady_clock::now() >= until) return false;
      // Nothing signals cv when ctx is cancelled, so the wait is cut into slices of 20 ms and ctx
      // and the time are looked at again after each.
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
  }
  // The connection became a tunnel: the server neither waits for nor closes it.
  void takeOver(uint64_t key) {
    // Runs before the lock is taken here, because remove locks the same non-recursive mutex and
    // would deadlock inside it.
    remove(key);
    std::lock_guard lock(mu);
    if (taken.insert(key).second) threads--;
    cv.notify_all();
  }
  // To be called once for each registered connection, when its serving ends or the pool refused
  // it. An erase that finds nothing means no tunnel took the key, so the connection still counts
  // in threads and is taken off now.
  void threadDone(uint64_t key) {
    remove(key);
    std::lock_guard lock(mu);
    if (taken.erase(key) == 0) threads--;
    cv.notify_all();
  }
};

// Lives on ServeConn's stack for a single request, and parser points to a local there. Whatever
// outlasts the request, such as a tunnel, has to copy the shared pointers and must not keep a
// reference to this.
struct vekProxyHandler::Req {
  std::string id;
  std::shared_ptr<lp::TCPConn> client;
  std::shared_ptr<lp::BufferedReader> rdr;
  bhttp::request_parser<bhttp::buffer_body>* parser;
  std::shared_ptr<ServerState> srv;
  uint64_t key;
  bool tunnel = false;  // the connection went to a relayed tunnel
};

// sites_ reads this->config because the parameter of the same name has been moved from by then.
// Members are initialised in the order of their declaration, so config must be declared before
// sites_.
vekProxyHandler::vekProxyHandler(Configuration config, std::shared_ptr<pac::PacGenerator> gen)
    : config(std::move(config)), sites_(this->config.HostedWebsites), pacGenerator(std::move(gen)) {}

// Clears the cached script under the same lock that swaps the generator, so the next /pac request
// generates from the new one and cannot be given the old text.
errors::Error vekProxyHandler::UpdatePacGenerator(std::shared_ptr<pac::PacGenerator> gen) {
  if (!gen) return errors::New("invalid pac generator, pac generator is nil");
  std::unique_lock lock(mu);
  pacGenerator = std::move(gen);
  pacContent.clear();
  return {};
}

// Has to be called before the handler serves requests, as isSelf reads both values without a lock.
// NewVEKProxyServer does so before it creates the server.
void vekProxyHandler::SetSelf(std::string host, std::string port) {
  selfHost_ = lower(std::move(host));
  selfPort_ = std::move(port);
}

// Tells whether a destination is this proxy, which would otherwise connect to itself in a loop.
// The comparison is textual, without a name look-up. When the proxy listens on port 8080,
// "LOCALHOST." with 8080 matches after lowering and dropping the dot, and with 8081 it does not. A
// wildcard listen address makes any host with the right port count.
bool vekProxyHandler::isSelf(const std::string& hostIn, const std::string& port) const {
  if (port != selfPort_) return false;
  std::string host = lower(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == selfHost_ || host == "localhost" || selfHost_ == "0.0.0.0" || selfHost_ == "::") return true;
  in_addr a4;
  in6_addr a6;
  // The first octet decides, so the whole 127 block counts as loopback, not just its usual
  // address; the all-zero address counts too.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127 || a4.s_addr == 0;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

// Serves requests on one connection until it ends, becomes a tunnel or has to wait for its next
// request. kWaiting is returned only between requests and with nothing buffered; the caller then
// calls again with waited set, and headDeadline tells it how long the wait may last.
vekProxyHandler::Served vekProxyHandler::ServeConn(const std::shared_ptr<lp::TCPConn>& c,
                                                   const std::shared_ptr<ServerState>& srv, uint64_t key,
                                                   const std::shared_ptr<lp::BufferedReader>& rdr, bool waited,
                                                   lp::Deadline& headDeadline) {
  for (;;) {
    {
      std::lock_guard lock(srv->mu);
      if (srv->closed) return Served::kEnded;
    }
    // The time for a head starts before the idle wait, and a call with waited set does not renew
    // it. Waiting for the first byte and reading the head thus share one requestHeadTimeout.
    if (!waited) {
      headDeadline = ahead(config.requestHeadTimeout);
      (void)c->SetDeadline(headDeadline);
      // Between requests the connection waits without a thread.
      if (rdr->buf.size() == 0 && !lp::ReadableNow(c->Fd())) return Served::kWaiting;
    }
    // Applies to the first head of this call; the next turn of the loop sets a fresh deadline.
    waited = false;
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(lp::kMaxHeadBytes);
    // Beast limits a request body to 1 MB by default, which would break larger uploads. Bodies are
    // passed on in pieces, so their size needs no bound here.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    lp::BeastStream s(*c);
    error_code ec;
    bhttp::read_header(s, rdr->buf, p, ec);
    // Past its head a request waits on its client as long as the client
    // keeps the connection: a body, a reply or a tunnel may be quiet for hours.
    (void)c->SetDeadline(lp::Deadline{});
    if (ec) {
      if (s.LastError() || (ec == boost::asio::error::eof && rdr->buf.size() == 0)) return Served::kEnded;
      // Two ways for a head to be too big: the parser reaches its header limit, or the read buffer
      // is full. Either way the connection ends after the reply, since the start of a next request
      // cannot be found behind a broken head.
      bool tooLarge = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      (void)c->Write(response(tooLarge ? 431 : 400, "text/plain; charset=utf-8",
                              tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request", false));
      return Served::kEnded;
    }
    srv->setActive(key, true);
    Req r{"", c, rdr, &p, srv, key};
    bool keep = serveHTTP(r);
    srv->setActive(key, false);
    // The two results differ in who closes the connection: for kEnded it is serveClient, for
    // kTunnel the relay.
    if (!keep) return r.tunnel ? Served::kTunnel : Served::kEnded;
  }
}

namespace {

// Serves a client connection on the calling thread; one that waits for its
// next request comes back on a thread of the serving pool once it has bytes
// to read (or its head's time is up).
void serveClient(std::shared_ptr<vekProxyHandler> h, std::shared_ptr<ServerState> srv,
                 std::shared_ptr<lp::TCPConn> conn, uint64_t key, std::shared_ptr<lp::BufferedReader> rdr,
                 bool waited) {
  lp::Deadline headDeadline{};
  vekProxyHandler::Served served;
  while ((served = h->ServeConn(conn, srv, key, rdr, waited, headDeadline)) == vekProxyHandler::Served::kWaiting) {
    const int fd = conn->Fd();
    // The callback holds shared pointers to everything the connection needs, since no thread
    // serves it meanwhile. threadDone has not been called, so the connection still counts in
    // threads and Stop waits for it. With ok false nothing can be read in time, and the connection
    // is closed and reported here.
    if (lp::ServeWhenReadable(fd, headDeadline, [h, srv, conn, key, rdr](bool ok) mutable {
          if (ok) return serveClient(std::move(h), std::move(srv), std::move(conn), key, std::move(rdr), true);
          (void)conn->Close();
          srv->threadDone(key);
        })) {
      return;
    }
    waited = true;  // no wait to be had: the next head is read here
  }
  // A tunnel's connection stays open here because its relay is still using it. threadDone is due
  // in both cases, and for a tunnel it clears the key that takeOver recorded.
  if (served == vekProxyHandler::Served::kEnded) (void)conn->Close();
  srv->threadDone(key);
}

}  // namespace

// The connection can be kept only when the request was read to its end; body bytes left unread
// would be parsed as the next request. The return value says whether the reply left the connection
// open.
bool vekProxyHandler::reply(Req& r, unsigned status, const std::string& msg) {
  bool keep = r.parser->is_done() && r.parser->get().keep_alive();
  (void)r.client->Write(response(status, "text/plain; charset=utf-8", msg + "\n", keep));
  return keep;
}

bool vekProxyHandler::serveHTTP(Req& r) {
  const auto& req = r.parser->get();
  // Comes before any look at the path, because a CONNECT target is a host and port and has no
  // path.
  if (req.method() == bhttp::verb::connect) return handleConnect(r);
  std::string target(SV(req.target()));
  std::string path = target;
  if (auto t = lp::ParseTarget(target, false); t && !t->scheme.empty()) path = t->path;
  // Drops the query, so "/pac?x=1" is served like "/pac". When there is no "?", find returns npos
  // and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  if (path == "/pac") return handlePac(r);
  if (path == "/health") {
    config.Logger.Info("VEK Proxy server health check");
    bool keep = r.parser->is_done() && req.keep_alive();
    (void)r.client->Write(response(200, "text/plain; charset=utf-8", "OK", keep));
    return keep;
  }
  return proxyRequest(r);
}

bool vekProxyHandler::handlePac(Req& r) {
  std::string body;
  {
    std::unique_lock lock(mu);
    // Empty text stands for "not generated yet". The lock is held while the script is made, so
    // requests arriving together wait for one generation and share its result. A failure leaves
    // the text empty, and the next request tries again.
    if (pacContent.empty()) {
      auto generated = pacGenerator->GeneratePac();
      if (!generated) {
        config.Logger.Warn("unable to generate pac content, error: %s", generated.error().Message());
        // Released before writing, so that a slow client does not hold up others that need mu. The
        // copy into body below serves the same end for the good case.
        lock.unlock();
        return reply(r, 400, "unable to generate pac content");
      }
      pacContent = std::move(*generated);
    }
    body = pacContent;
  }
  bool keep = r.parser->is_done() && r.parser->get().keep_alive();
  (void)r.client->Write(response(200, "application/x-ns-proxy-autoconfig", body, keep));
  return keep;
}

Result<std::optional<std::string>> vekProxyHandler::checkPacUrl(const std::string& key, const std::string& host) {
  std::unique_lock lock(mu);
  // A key found with an empty value is a real answer, "no proxy", and differs from a key not
  // found. The lock stays held through the evaluation, so two requests for the same new key lead
  // to one evaluation; other users of mu wait meanwhile.
  if (auto it = pacResult.find(key); it != pacResult.end()) {
    config.Logger.Info("found cached pac result for: %s", host);
    return it->second;
  }
  // A failed evaluation leaves "none" behind: the URL goes direct from then on.
  pacResult[key] = std::nullopt;
  auto found = config.PacParser->FindProxyForURL(key);
  if (!found) return Fail(found.error());
  pacResult[key] = *found;
  return *found;
}

// Checks from cheap to costly: the form of the target, whether it is a hosted website, whether it
// is this proxy, and then the PAC look-up. The result is false on all paths, because the
// connection either ends or now belongs to a tunnel, which r.tunnel tells ServeConn.
bool vekProxyHandler::handleConnect(Req& r) {
  auto uuid = cryptorand::UUIDv4();
  if (!uuid) {
    config.Logger.Error("unable to make a request id, err: %s", uuid.error().Message());
    reply(r, 500, "internal server error");
    return false;
  }
  r.id = *uuid;
  std::string target(SV(r.parser->get().target()));
  auto hp = splitTarget(target);
  if (!hp) {
    // The target is repeated in the log and in the reply, so one with control characters is
    // replaced by a fixed word.
    std::string shown = hasCtl(target) ? "(invalid)" : target;
    config.Logger.Warn("[%s] invalid forward proxy address port, %s", r.id, shown);
    reply(r, 502, fmt::format("[{}] invalid forward proxy address port: {}", r.id, shown));
    return false;
  }
  // The tokens are meant for the hosted websites alone.
  if (!sites_.Match(hp->host)) {
    config.Logger.Warn("[%s] refusing CONNECT to %s: not a hosted website", r.id, target);
    reply(r, 403, fmt::format("[{}] {} is not a hosted website", r.id, target));
    return false;
  }
  if (isSelf(hp->host, hp->port)) {
    config.Logger.Warn("[%s] refusing CONNECT to the proxy itself: %s", r.id, target);
    reply(r, 403, fmt::format("[{}] refusing CONNECT to the proxy itself: {}", r.id, target));
    return false;
  }
  if (config.PacParser) {
    config.Logger.Info("PacParser is present, checking for pac url: %s", target);
    auto found = checkPacUrl("http://" + target, target);
    if (!found) {
      std::string msg = fmt::format("[{}] error when checking for pac file, error: {}", r.id, found.error().Message());
      config.Logger.Warn("%s", msg);
      reply(r, 500, msg);
      return false;
    }
    if (*found) {
      auto u = http::ParseURL(**found);
      std::string proxy = u ? http::HostPort(*u) : **found;
      config.Logger.Info("[%s] upstream proxy found, proxy host: %s", r.id, proxy);
      proxyConnectViaUpstreamProxy(r, target, proxy);
      return false;
    }
  }
  config.Logger.Info("[%s] no upstream proxy found, connecting to destination: %s", r.id, target);
  proxyConnect(r, target);
  return false;
}

// Sends the CONNECT with the request id and both tokens on conn (a TLS
// connection to the hosted website) and reads its reply. On a 200 the
// connection comes back with the bytes read past the reply in front;
// otherwise the client has been answered.
std::shared_ptr<lp::Conn> vekProxyHandler::tokenedConnect(Req& r, const std::string& target,
                                                          std::shared_ptr<lp::Conn> conn) {
  // Dereferenced below without a check, since handleConnect has already split the same target and
  // refused it if that failed.
  auto hp = splitTarget(target);
  if (hasCtl(config.IDToken) || hasCtl(config.AccessToken) || hasCtl(r.id)) {
    config.Logger.Error("[%s] failed create new http request, err: %s", r.id, "invalid header field value");
    (void)conn->Close();
    reply(r, 500, fmt::format("[{}] internal error while creating CONNECT request for: {}", r.id, hp->host));
    return nullptr;
  }
  (void)conn->SetDeadline(ahead(config.connectReplyTimeout));
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nX-VLM-Request-ID: {1}\r\n", target, r.id) +
                     "X-Proxy-Authorization: " + config.IDToken + "\r\nX-Proxy-Authorization-Access: " +
                     config.AccessToken + "\r\n\r\n";
  if (auto e = conn->Write(head)) {
    config.Logger.Error("[%s] failed to send CONNECT to upstream: %s, err: %s", r.id, target, e.Message());
    (void)conn->Close();
    reply(r, 502, e.Message());
    return nullptr;
  }
  config.Logger.Info("[%s] send CONNECT request to upstream: %s", r.id, target);
  auto rdr = std::make_shared<lp::BufferedReader>(lp::kMaxHeadBytes);
  // On failure readConnectReply has already answered the client, so closing the backend is all
  // that is left to do.
  if (!readConnectReply(r, target, *conn, *rdr)) {
    (void)conn->Close();
    return nullptr;
  }
  // The relay keeps its own idle bound.
  (void)conn->SetDeadline(lp::Deadline{});
  return lp::newReaderConn(rdr, conn);
}

// Serves both kinds of CONNECT, the plain one to an upstream proxy and the one with tokens inside
// TLS. On false the client has its 502, and the caller must not answer again. Bytes read past the
// reply head stay in rdr for the caller to deal with.
bool vekProxyHandler::readConnectReply(Req& r, const std::string& target, lp::Conn& conn, lp::BufferedReader& rdr) {
  auto head = lp::ReadReplyHead(conn, rdr);
  if (!head) {
    config.Logger.Error("[%s] failed to check the response for CONNECT from upstream: %s, err: %s", r.id, target,
                        head.error().Message());
    reply(r, 502, head.error().Message());
    return false;
  }
  config.Logger.Info("[%s] received response from upstream: %s", r.id, target);
  unsigned status = (*head)->get().result_int();
  // Exactly 200 is success; another 2xx code, such as 204, is refused as well.
  if (status != 200) {
    lp::BeastStream s(conn);
    error_code ec;
    // The body is read for the log alone. Reaching the body limit is no error here: the part read
    // so far is logged.
    if (!(*head)->is_done()) bhttp::read(s, rdr.buf, **head, ec);
    if (ec && ec != bhttp::error::body_limit) {
      config.Logger.Error("[%s] %s", r.id, ec.message());
    } else {
      config.Logger.Warn("[%s] response body: %s", r.id, redact((*head)->get().body()));
    }
    reply(r, 502, fmt::format("[{}] upstream response code: {}", r.id, status));
    return false;
  }
  config.Logger.Info("[%s] response status code was 200 as expected", r.id);
  return true;
}

// A peer may echo what it was sent: the tokens never reach the log.
std::string vekProxyHandler::redact(std::string text) const {
  for (const std::string* token : {&config.IDToken, &config.AccessToken}) {
    // An empty token would be found at every position, and the loop would insert the replacement
    // for ever.
    if (token->empty()) continue;
    for (size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
      text.replace(at, token->size(), "[redacted]");
    }
  }
  return text;
}

// The direct way: connect, TLS handshake, then the CONNECT with the tokens. Each stage sets a
// deadline of its own, replacing the one before.
void vekProxyHandler::proxyConnect(Req& r, const std::string& target) {
  config.Logger.Info("[%s] proxying request for: %s", r.id, target);
  auto hp = splitTarget(target);
  auto tlsConfig = lp::NewTLSConfig(hp->host);
  if (!tlsConfig) {
    config.Logger.Error("[%s] new tls config for host: %s, err: %s", r.id, hp->host, tlsConfig.error().Message());
    reply(r, 502, fmt::format("[{}] tls config error for host: {}", r.id, hp->host));
    return;
  }
  std::shared_ptr<lp::Conn> conn;
  errors::Error dialErr;
  if (auto tcp = lp::DialTCP(hp->host, hp->port, kKeepAlive, ahead(config.dialTimeout))) {
    // Registered before the handshake, so that Stop can also wake a handshake that hangs. The
    // registered duplicate stays valid when the connection moves into the TLS object below.
    if (!watchBackend(r, (*tcp)->Fd(), target)) return;
    (void)(*tcp)->SetDeadline(ahead(config.tlsHandshakeTimeout));
    if (auto tls = lp::TLSConn::Client(std::move(*tcp), *tlsConfig)) conn = std::move(*tls);
    else dialErr = tls.error();
  } else {
    dialErr = tcp.error();
  }
  // A failed connect and a failed handshake both end here: the client gets the same 502, and the
  // log has the cause from dialErr.
  if (!conn) {
    config.Logger.Error("[%s] failed to connect to upstream server: [%s], err: %s", r.id, target, dialErr.Message());
    reply(r, 502, fmt::format("[{}] upstream server {} is unreachable", r.id, hp->host));
    return;
  }
  auto backend = tokenedConnect(r, target, conn);
  if (!backend) return;
  takeOverAndRelay(r, hp->host, backend, false);
}

// Two CONNECTs in a row on one socket: a plain one to the upstream proxy, and after a TLS
// handshake with the website through that tunnel, a second one with the tokens. The order matters,
// as the tokens must not be written before TLS is up.
void vekProxyHandler::proxyConnectViaUpstreamProxy(Req& r, const std::string& target, const std::string& proxy) {
  config.Logger.Info("[%s] proxying request %s via proxy host: %s", r.id, target, proxy);
  // The proxy entry needs an explicit port: "p:3128" passes, a bare "p" is answered with 502.
  auto php = splitTarget(proxy);
  if (!php) {
    config.Logger.Warn("[%s] invalid forward proxy address port, %s", r.id, proxy);
    reply(r, 502, fmt::format("[{}] invalid forward proxy address port: {}", r.id, proxy));
    return;
  }
  auto hp = splitTarget(target);
  auto tcp = lp::DialTCP(php->host, php->port, kKeepAlive, ahead(config.dialTimeout));
  if (!tcp) {
    config.Logger.Error("[%s] failed to connect to upstream server: [%s], err: %s", r.id, proxy, tcp.error().Message());
    reply(r, 502, fmt::format("[{}] upstream server {} is unreachable", r.id, php->host));
    return;
  }
  std::unique_ptr<lp::TCPConn> proxyConn = std::move(*tcp);
  if (!watchBackend(r, proxyConn->Fd(), target)) return;
  (void)proxyConn->SetDeadline(ahead(config.connectReplyTimeout));
  // The proxy sees the target and nothing else: the tokens go inside TLS.
  if (auto e = proxyConn->Write(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target))) {
    config.Logger.Error("[%s] failed to send CONNECT to upstream: %s, err: %s", r.id, target, e.Message());
    reply(r, 502, e.Message());
    return;
  }
  lp::BufferedReader prdr(lp::kMaxHeadBytes);
  if (!readConnectReply(r, target, *proxyConn, prdr)) return;
  // Made for the website's host, not the proxy's, because the handshake runs through the proxy and
  // ends at the website.
  auto tlsConfig = lp::NewTLSConfig(hp->host);
  if (!tlsConfig) {
    config.Logger.Error("[%s] new tls config for host: %s, err: %s", r.id, hp->host, tlsConfig.error().Message());
    reply(r, 502, fmt::format("[{}] tls config error for host: {}", r.id, hp->host));
    return;
  }
  // The website speaks only after our hello: bytes behind the proxy's reply
  // are not the website's.
  if (prdr.buf.size() != 0) {
    config.Logger.Error("[%s] tls handshake failed for host: %s, err: %s", r.id, hp->host,
                        "unexpected data after the proxy's reply");
    reply(r, 502, fmt::format("[{}]tls handshake failed for host: {}", r.id, hp->host));
    return;
  }
  (void)proxyConn->SetDeadline(ahead(config.tunnelHandshakeTimeout));
  auto tls = lp::TLSConn::Client(std::move(proxyConn), *tlsConfig);
  if (!tls) {
    config.Logger.Error("[%s] tls handshake failed for host: %s, err: %s", r.id, hp->host, tls.error().Message());
    reply(r, 502, fmt::format("[{}]tls handshake failed for host: {}", r.id, hp->host));
    return;
  }
  (void)(*tls)->SetDeadline(lp::Deadline{});
  std::shared_ptr<lp::Conn> conn = std::move(*tls);
  auto backend = tokenedConnect(r, target, conn);
  if (!backend) return;
  takeOverAndRelay(r, hp->host, backend, true);
}

// False means the server is stopping. The client is then closed without a reply, and the caller
// has to return at once. Plain forwarded requests have no id, so the log prefix is left out for
// them.
bool vekProxyHandler::watchBackend(Req& r, int fd, const std::string& target) {
  if (r.srv->watch(r.key, fd)) return true;
  config.Logger.Info("%svek proxy is stopping, request for %s dropped", r.id.empty() ? "" : "[" + r.id + "] ", target);
  (void)r.client->Close();
  return false;
}

void vekProxyHandler::takeOverAndRelay(Req& r, const std::string& host, std::shared_ptr<lp::Conn> backend,
                                       bool viaProxy) {
  // From here on the connection is the tunnel's: a shutdown of the server
  // neither waits for it nor closes it.
  r.srv->takeOver(r.key);
  std::shared_ptr<lp::TCPConn> client = r.client;
  (void)client->SetDeadline(lp::Deadline{});
  // The client hears its 200 only now, after the backend has accepted its own CONNECT, so a
  // failure before this point could still be answered with an error status.
  if (auto e = client->Write("HTTP/1.1 200 OK\r\n\r\n")) {
    config.Logger.Warn("error writing status to client: %s", e.Message());
    (void)client->Close();
    (void)backend->Close();
    return;
  }
  if (viaProxy) config.Logger.Info("[%s] hijack succeeded to: %s", r.id, host);
  else config.Logger.Info("[%s] hijacked client connection succeeded, client host: %s", r.id, host);
  lp::Tunnel t;
  // Bytes the client sent behind its CONNECT go first.
  t.first = lp::newReaderConn(r.rdr, client);
  t.second = backend;
  // No idle bound: a quiet tunnel (a WebSocket, say) lasts until a peer ends it.
  auto self = shared_from_this();
  // The callbacks run after the request has returned, so they hold shared pointers; self keeps the
  // handler and its logger alive. This works because the handler is owned by a shared_ptr. Reads
  // from the client go through clientSide, which has the buffered bytes, while writes go to client
  // directly.
  t.directionEnded = [self, clientSide = t.first, client, backend](lp::RelayDirection dir, const lp::RelayEnd& end) {
    bool forth = dir == lp::RelayDirection::kForth;
    lp::Conn& src = forth ? *clientSide : *backend;
    lp::Conn& dst = forth ? *backend : static_cast<lp::Conn&>(*client);
    const char* label = forth ? "client to backend" : "backend to client";
    // The half-close tells the peer, so that the other direction ends too; a
    // connection without one is closed whole.
    (void)lp::closeWrite(dst);
    if (end.err) {
      self->config.Logger.Info("[%s] Error during copy from %s to %s: %s", label, ends(src), ends(dst),
                               end.err.Message());
    } else {
      self->config.Logger.Info("[%s] copied %d bytes from %s to %s", label, end.bytes, ends(src), ends(dst));
    }
  };
  t.done = [self, id = r.id, client, backend] {
    self->config.Logger.Info("[%s] all done", id);
    (void)client->Close();
    (void)backend->Close();
  };
  // t is moved from here; the closes below use the function's own pointers. On failure r.tunnel
  // stays false, and ServeConn reports the connection as ended.
  if (auto e = lp::StartRelay(std::move(t))) {
    config.Logger.Error("[%s] %s", r.id, e.Message());
    (void)client->Close();
    (void)backend->Close();
    return;
  }
  r.tunnel = true;
}

// Forwards one plain request and its reply over a new connection to the origin. Both sides are
// told "Connection: close" and the result is false on all paths, so a client connection carries at
// most one forwarded request, and it is the last one.
bool vekProxyHandler::proxyRequest(Req& r) {
  auto& p = *r.parser;
  const auto& req = p.get();
  std::string target(SV(req.target()));
  std::string authority, path = target;
  if (auto t = lp::ParseTarget(target, false); t && !t->scheme.empty()) {
    authority = t->authority;
    path = t->path;
  } else if (auto h = req.find(bhttp::field::host); h != req.end()) {
    authority = std::string(SV(h->value()));
  }
  auto dest = lp::ParseTarget(authority, true);
  // Only paths starting with "/" are forwarded, so a target of "*" gets a 400.
  if (!dest || dest->host.empty() || !dest->scheme.empty() || path.empty() || path.front() != '/') {
    reply(r, 400, "missing or invalid host");
    return false;
  }
  std::string port = dest->port.empty() ? "80" : dest->port;
  if (isSelf(dest->host, port)) {
    config.Logger.Warn("refusing to forward a request to the proxy itself: %s", authority);
    reply(r, 403, "refusing to forward a request to the proxy itself");
    return false;
  }
  auto finish = [&](bool) {
    config.Logger.Info("vek proxy request sent to: %s", authority);
    return false;
  };
  auto up = lp::DialTCP(dest->host, port, kKeepAlive, ahead(config.dialTimeout));
  if (!up) {
    config.Logger.Warn("http: proxy error: %s", up.error().Message());
    (void)r.client->Write(statusText(502) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return finish(false);
  }
  auto& upstream = **up;
  if (!watchBackend(r, upstream.Fd(), authority)) return false;
  // Fields named by Connection and the hop-by-hop fields stay on this hop.
  std::vector<std::string> listed = {"connection", "proxy-connection", "keep-alive", "proxy-authenticate",
                                     "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
                                     "content-length", "host"};
  // Beast keeps fields of the same name next to each other, so walking on from the first
  // Connection field reaches all of them. "close, X-Foo" adds "close" and "x-foo" to the list.
  for (auto it = req.find(bhttp::field::connection); it != req.end() && it->name() == bhttp::field::connection; ++it) {
    std::string v(SV(it->value()));
    for (size_t i = 0; i <= v.size();) {
      // Behind the last comma find gives npos, which min turns into the end of the text; i then
      // becomes size + 1 and ends the loop. A token of blanks is erased whole and skipped.
      size_t j = std::min(v.find(',', i), v.size());
      std::string tok = v.substr(i, j - i);
      tok.erase(0, tok.find_first_not_of(" \t"));
      tok.erase(tok.find_last_not_of(" \t") + 1);
      if (!tok.empty()) listed.push_back(lower(tok));
      i = j + 1;
    }
  }
  auto dropped = [&](std::string_view name) {
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return sameNoCase(name, l); });
  };
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string(SV(req.method_string())), path, authority);
  std::string forwardedFor;
  for (const auto& f : req) {
    std::string_view name = SV(f.name_string());
    if (dropped(name)) continue;
    // Several such fields are joined in order and the client's own address is added last: "a" and
    // "b" from client c become "a, b, c".
    if (sameNoCase(name, "x-forwarded-for")) {
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + std::string(SV(f.value()));
      continue;
    }
    head += fmt::format("{}: {}\r\n", std::string(name), std::string(SV(f.value())));
  }
  std::string clientIp = r.client->RemoteAddr();
  // Cuts at the last colon, since an IPv6 address has colons of its own; the brackets around one
  // are then removed.
  clientIp = clientIp.substr(0, clientIp.rfind(':'));
  if (!clientIp.empty() && clientIp.front() == '[') clientIp = clientIp.substr(1, clientIp.size() - 2);
  head += "X-Forwarded-For: " + (forwardedFor.empty() ? clientIp : forwardedFor + ", " + clientIp) + "\r\n";
  const bool hasBody = !p.is_done();
  // A body without a known length was sent in chunks, and it goes on in chunks of our own making,
  // not with the client's boundaries.
  const bool chunked = hasBody && !p.content_length();
  if (hasBody) head += chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", *p.content_length());
  head += "Connection: close\r\n\r\n";
  bool ok = !upstream.Write(head);
  std::vector<char> buf(kRelayBuffer);
  lp::BeastStream cs(*r.client);
  while (ok && !p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    error_code ec;
    bhttp::read_some(cs, r.rdr->buf, p, ec);
    // need_buffer says that the buffer is full and the body has more, which is the normal case for
    // a large body and no failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return finish(false);  // the client broke off its own request
    // After the read, size holds the room left in the buffer: 32768 minus 32000 left means 768
    // bytes arrived, sent as a chunk of size "300".
    size_t n = buf.size() - p.get().body().size;
    // An empty piece must not be sent, as a chunk of size zero would end the body early.
    if (n == 0) continue;
    std::string_view data(buf.data(), n);
    ok = chunked ? !upstream.Write(fmt::format("{:x}\r\n", n)) && !upstream.Write(data) && !upstream.Write("\r\n")
                 : !upstream.Write(data);
  }
  if (ok && chunked) ok = !upstream.Write("0\r\n\r\n");
  lp::BufferedReader urdr(lp::kMaxHeadBytes);
  // The reply may be long in coming and quiet between its parts; it is
  // waited for while the client is there to take it.
  ClientWatchingConn watched(upstream, *r.client);
  lp::BeastStream us(watched);
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> rp;
  for (;;) {
    // A parser handles one message, so each interim reply takes a new one. urdr is kept across the
    // rounds because it may already hold the start of the next reply.
    rp = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    rp->header_limit(lp::kMaxHeadBytes);
    rp->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The reply to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that do not come.
    if (req.method() == bhttp::verb::head) rp->skip(true);
    error_code ec;
    if (ok) bhttp::read_header(us, urdr.buf, *rp, ec);
    if (!ok || ec) {
      std::string why = !ok ? std::string("write to upstream failed") : us.LastError() ? us.LastError().Message() : ec.message();
      config.Logger.Warn("http: proxy error: %s", why);
      (void)r.client->Write(statusText(502) + "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return finish(false);
    }
    unsigned st = rp->get().result_int();
    // 101 is let through to the client as a final reply; the other 1xx codes are dropped and the
    // next head is read.
    if (st >= 100 && st < 200 && st != 101) continue;  // interim replies stay here
    break;
  }
  const auto& res = rp->get();
  std::vector<std::string> rlisted = listed;
  std::string rhead = statusText(res.result_int());
  for (const auto& f : res) {
    std::string_view name = SV(f.name_string());
    if (dropped(name)) continue;
    rhead += fmt::format("{}: {}\r\n", std::string(name), std::string(SV(f.value())));
  }
  // The length field was filtered out above and is restored from the parser. A chunked reply is
  // passed on without its chunk framing, so there the close of the connection marks the end of the
  // body.
  if (rp->content_length() && !rp->chunked()) rhead += fmt::format("Content-Length: {}\r\n", *rp->content_length());
  rhead += "Connection: close\r\n\r\n";
  if (r.client->Write(rhead)) return finish(false);
  while (!rp->is_done()) {
    rp->get().body().data = buf.data();
    rp->get().body().size = buf.size();
    error_code ec;
    bhttp::read_some(us, urdr.buf, *rp, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    // The client already has the reply's head, so an origin that breaks off can no longer become a
    // 502; the connection just ends.
    if (ec) break;
    size_t n = buf.size() - rp->get().body().size;
    if (n > 0 && r.client->Write(std::string_view(buf.data(), n))) break;
  }
  (void)upstream.Close();
  return finish(false);
}

}  // namespace detail

namespace {

using detail::ServerState;
using detail::vekProxyHandler;

std::string listenText(const Configuration& c) { return fmt::format("{}:{}", c.ListenAddress, c.ListenPort); }

// The brackets of an IPv6 address are removed for the socket call, while the error text keeps the
// address as it was configured.
Result<int> bindListener(const std::string& address, unsigned port) {
  std::string host = address;
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return lp::ListenTCP(host, port, fmt::format("listen tcp {}:{}", address, port));
}

// Ties one listener to the handler. mu guards the members that change, and Start and Stop hold it
// throughout, so they exclude each other and IsRunning waits for them. Each Start creates a new
// ServerState; the handler with its caches lives on from one run to the next.
class vekProxyServer : public VEKHttpProxy {
 public:
  vekProxyServer(Configuration config, std::shared_ptr<vekProxyHandler> handler)
      : config(std::move(config)), innerProxyHandler(std::move(handler)) {}
  // The accept thread uses a reference to config.Logger, and destroying a joinable std::thread
  // ends the program, so the thread has to be joined before the members go.
  ~vekProxyServer() override { shutdownAll(); }

  bool IsRunning() override {
    std::shared_lock lock(mu);
    return running;
  }

  errors::Error Start() override {
    std::unique_lock lock(mu);
    if (running) return errors::New("vek proxy server is already running");
    config.Logger.Info("starting vek proxy server on: %s:%d", config.ListenAddress, config.ListenPort);
    // Bound on the caller's thread, so that a port in use is reported as the result of Start and
    // not just in the log.
    auto fd = bindListener(config.ListenAddress, config.ListenPort);
    if (!fd) {
      config.Logger.Warn("vek proxy server failed to start: %s", fd.error().Message());
      return fd.error();
    }
    auto srv = std::make_shared<ServerState>();
    srv->listenFd = *fd;
    try {
      // The logger goes by reference, as std::thread would copy it otherwise; the state and the
      // handler are shared pointers and are copied. If no thread can be created, the descriptor is
      // closed below, because serve will not run to do it.
      acceptor_ = std::thread(serve, srv, innerProxyHandler, std::ref(config.Logger), config.accept);
    } catch (const std::system_error& e) {
      ::close(*fd);
      return errors::New(fmt::format("vek proxy server failed to start: {}", e.what()));
    }
    httpServer = srv;
    running = true;
    return {};
  }

  errors::Error Stop(const context::Context& ctx) override {
    std::unique_lock lock(mu);
    if (!running) {
      config.Logger.Info("vek proxy is not running");
      return {};
    }
    config.Logger.Info("VEK Proxy server is shutting down");
    // Whatever the peers do, no request outlives this: their connections
    // are shut down, and a handler that wakes finds nothing to answer.
    httpServer->closeAll();
    // Only an ended ctx makes Stop fail; when stopTimeout runs out by itself, Stop carries on.
    // After a failure running is still true and httpServer is kept, so Stop can be called again.
    if (!httpServer->waitHandlers(ahead(config.stopTimeout), &ctx) && ctx.Done()) {
      return errors::New(fmt::format("VEK Proxy server failed to shutdown: {}", ctx.Err().Message()));
    }
    // The shutdown of the listener in closeAll ends the accept loop, so the join has to come after
    // it.
    if (acceptor_.joinable()) acceptor_.join();
    // A handler still in a name look-up or a connect ends on its own, when
    // that returns, without answering.
    httpServer.reset();
    running = false;
    return {};
  }

  // Just stores the list. The served script takes it up when UpdateUpstreamPac next builds a
  // generator, so a change of both calls this first.
  errors::Error UpdateHostedService(std::vector<std::string> hostedWebsites) override {
    std::unique_lock lock(mu);
    config.HostedWebsites = std::move(hostedWebsites);
    return {};
  }

  // Combines the parser's text with the current site list. The locks are taken in the order
  // server, then handler, inside UpdatePacGenerator; code that nests them must keep that order.
  errors::Error UpdateUpstreamPac(std::shared_ptr<pac::PacParser> parser) override {
    if (!parser) return errors::New("invalid pac parser, pac parser is nil");
    std::unique_lock lock(mu);
    auto text = parser->GetPac();
    if (!text) return text.error();
    return innerProxyHandler->UpdatePacGenerator(pac::NewPacGenerator(config.HostedWebsites, *text, listenText(config)));
  }

 private:
  static void serve(std::shared_ptr<ServerState> srv, std::shared_ptr<vekProxyHandler> h, textlog::Logger& log,
                    lp::AcceptOptions accept) {
    auto failure = lp::AcceptLoop(
        srv->listenFd, "vek proxy server", log, accept,
        [&] {
          std::lock_guard lock(srv->mu);
          return srv->closed;
        },
        [&](std::shared_ptr<lp::TCPConn> conn) {
          uint64_t key;
          {
            std::lock_guard lock(srv->mu);
            // Looked at again under the lock, because closeAll may have run since the connection
            // was accepted. Once registered it is within reach of closeAll.
            if (srv->closed) {
              (void)conn->Close();
              return false;
            }
            key = ++srv->next;
            srv->conns[key] = ServerState::Entry{conn, false, {}};
            // Counted before the pool gets the connection, so waitHandlers cannot see zero while a
            // connection is still queued. When the pool refuses it, threadDone below takes the
            // count back.
            srv->threads++;
          }
          if (!lp::ServeOnPool([h, srv, conn, key] {
                detail::serveClient(h, srv, conn, key, std::make_shared<lp::BufferedReader>(lp::kMaxHeadBytes), false);
              })) {
            (void)conn->Close();
            srv->threadDone(key);
          }
          return true;
        });
    if (failure) log.Warn("vek proxy server failed to start: %s", failure.Message());
    else log.Info("vek proxy server stopped.");
    // The descriptor is closed and its field set to -1 under one lock, so closeAll cannot shut
    // down a number that the system has since given to something else.
    std::lock_guard lock(srv->mu);
    ::close(srv->listenFd);
    srv->listenFd = -1;
  }

  // On destruction nothing may outlive the object's listener thread.
  void shutdownAll() {
    std::unique_lock lock(mu);
    // Null before the first Start and after a completed Stop, when there is nothing to end. After
    // a failed Stop it is still set, and the rest is done here.
    if (!httpServer) return;
    httpServer->closeAll();
    if (acceptor_.joinable()) acceptor_.join();
    (void)httpServer->waitHandlers(ahead(config.stopTimeout), nullptr);
  }

  Configuration config;
  std::shared_ptr<ServerState> httpServer;
  std::shared_mutex mu;
  bool running = false;
  std::shared_ptr<vekProxyHandler> innerProxyHandler;
  std::thread acceptor_;
};

}  // namespace

// Builds the generator, the handler and the server, without listening yet; that is left to Start.
// An empty address or port 0 is refused, since both become part of the PAC script's proxy address.
// A parser whose text cannot be read makes the whole call fail.
Result<std::shared_ptr<VEKHttpProxy>> NewVEKProxyServer(Configuration config) {
  if (config.ListenAddress.empty() || config.ListenPort == 0) {
    return Fail(errors::New(fmt::format("invalid listen address or listen port, address: {}, port: {}",
                                        config.ListenAddress, config.ListenPort)));
  }
  std::string upstream = pac::DefaultUpstreamPac;
  if (config.PacParser) {
    auto text = config.PacParser->GetPac();
    if (!text) return Fail(text.error());
    upstream = *text;
  }
  auto gen = pac::NewPacGenerator(config.HostedWebsites, upstream, listenText(config));
  // The handler gets a copy of config, so later changes to the server's copy do not reach it by
  // themselves; a new PAC script is passed on through UpdatePacGenerator.
  auto handler = std::make_shared<vekProxyHandler>(config, gen);
  handler->SetSelf(config.ListenAddress, std::to_string(config.ListenPort));
  return std::shared_ptr<VEKHttpProxy>(std::make_shared<vekProxyServer>(std::move(config), std::move(handler)));
}

}  // namespace vek::vek_proxy
