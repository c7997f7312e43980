/*
 * Runs a local HTTP proxy that sends each request either straight to its target or through a
 * CONNECT tunnel to an agent over TLS. Run opens the listener and starts a detached accept thread;
 * each accepted connection goes to a pool thread, where the handler parses one head at a time,
 * asks the PreProxyHandler for a road and then relays a tunnel or forwards one plain request.
 * Between requests a connection gives its thread back and returns once it is readable. The accept
 * thread, the connections and Stop share one ServerState, whose mutex guards the closed flag and
 * the map of connections. A tunnel leaves that map when it is taken over, so Stop does not end it.
 */
#include "gopkg/local_proxy/local_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "gopkg/local_proxy/relay.h"
#include "gopkg/local_proxy/serving.h"

namespace vek::local_proxy {
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kUserAgent = "vek-local-proxy/1.0";
// Size of the copy buffers in Forward, which has one for the reply and one for the request body,
// as both may be in use at the same time.
constexpr size_t kCopyBuffer = 32 * 1024;
// Bound on the body of an agent reply, which is kept in memory just to be logged when the agent
// refuses a CONNECT.
constexpr size_t kMaxLoggedBody = 64 * 1024;
constexpr auto kAgentKeepAlive = std::chrono::seconds(15);
constexpr auto kTargetKeepAlive = std::chrono::seconds(59);

std::string_view SV(boost::beast::string_view v) { return std::string_view(v.data(), v.size()); }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, so bytes from 0x80 up must pass through
           // unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Hop-by-hop fields, dropped in both directions (lower case).
bool IsHopByHop(std::string_view name) {
  static const char* const kNames[] = {"connection", "keep-alive",        "proxy-authorization", "proxy-connection",
                                       "te",         "trailer",           "transfer-encoding",   "upgrade",
                                       "proxy-authenticate"};
  for (const char* n : kNames) {
    if (IEquals(name, n)) return true;
  }
  return false;
}

// The names that the Connection fields list.
std::vector<std::string> ConnectionTokens(const http::fields& f) {
  std::vector<std::string> out;
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // field with another name.
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    std::string_view v = SV(it->value());
    size_t i = 0;
    // The bound includes v.size() so that the last piece is handled too; after it i is size + 1
    // and the loop ends. With "close, X-Foo" the pieces are "close" and "X-Foo"; a trailing comma
    // gives an empty piece, which is skipped.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      std::string_view tok = v.substr(i, j - i);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) out.emplace_back(tok);
      i = j + 1;
    }
  }
  return out;
}

// Tells whether a field must not be copied to the other side. Content-Length counts as dropped
// because Forward writes the body framing itself, and a copied length could contradict it.
bool Dropped(std::string_view name, const std::vector<std::string>& listed) {
  if (IsHopByHop(name) || IEquals(name, "content-length")) return true;
  for (const auto& l : listed) {
    if (IEquals(name, l)) return true;
  }
  return false;
}

// "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Looks at the character just handled, so the letter after each hyphen is raised and the
    // others are lowered: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string StatusLine(unsigned status) {
  std::string_view reason = SV(http::obsolete_reason(static_cast<http::status>(status)));
  // Beast gives this placeholder for codes it does not know. The reason is then left empty but the
  // space before it stays, as the status line grammar asks: 299 gives "HTTP/1.1 299 " and the line
  // end.
  if (reason == "<unknown-status>") reason = "";
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// A plain-text error reply: the message and a line feed.
std::string ErrorReply(unsigned status, std::string_view msg, bool close) {
  // The line feed is part of the body and so of Content-Length: a message of 7 characters is
  // announced as 8 bytes.
  std::string body = std::string(msg) + "\n";
  return StatusLine(status) +
         fmt::format("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Content-Length: {}\r\n{}\r\n",
                     body.size(), close ? "Connection: close\r\n" : "") +
         body;
}

// Bytes in a Beast buffer, as text.
std::string BufferText(const boost::beast::flat_buffer& b) {
  // A flat_buffer holds its readable bytes in one contiguous piece, so a single pointer and size
  // cover them.
  auto d = b.data();
  return std::string(static_cast<const char*>(d.data()), d.size());
}

bool HasControl(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Listener and the client connections not taken over.
struct ServerState {
  // Guards closed, next and conns, and the hand-over of listenFd between Stop and the end of the
  // accept thread.
  std::mutex mu;
  bool closed = false;
  int listenFd = -1;
  uint64_t next = 0;
  // Weak pointers, so that the map does not keep a finished connection alive; Stop skips those
  // that are gone.
  std::map<uint64_t, std::weak_ptr<TCPConn>> conns;
};

}  // namespace

// fetch_add returns the value before the step, hence the added one: a counter made with 0 gives
// "cid-1" first. The atomic step keeps numbers apart between connection threads.
std::string Counter::NewID() { return "cid-" + std::to_string(counter_.fetch_add(1) + 1u); }

std::shared_ptr<Counter> NewCounter(uint32_t initVal) { return std::make_shared<Counter>(initVal); }

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // and "80" give "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::optional<Target> ParseTarget(std::string_view target, bool connect) {
  Target t;
  if (target.empty()) return std::nullopt;
  if (target.front() == '/' || target == "*") return t;  // origin form: no host
  std::string_view rest = target;
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
      return std::nullopt;
    }
    t.scheme = scheme;
    rest.remove_prefix(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t hash = tail.find('#');
    if (hash != std::string_view::npos) tail = tail.substr(0, hash);
    // The last at sign ends the user information, so one that occurs inside a password does not
    // become part of the host.
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);  // user information is never sent on
    t.authority = std::string(auth);
    if (tail.empty()) t.path = "/";
    else if (tail.front() == '?') t.path = "/" + std::string(tail);
    else t.path = std::string(tail);
  } else {
    // Text without a scheme is accepted as host and port only for CONNECT and for the listen
    // address, which Listen parses in the same way.
    if (!connect) return std::nullopt;
    if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    t.authority = std::string(rest);
  }
  std::string_view a = t.authority;
  if (!a.empty() && a.front() == '[') {
    // For "[::1]:443" close is 4, the host is the 3 characters "::1" and the rest is ":443". A
    // literal without a port leaves an empty rest and an empty port.
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(a.substr(1, close - 1));
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      t.port = std::string(after.substr(1));
    }
    in6_addr a6;
    // Brackets may hold only a numeric IPv6 address; a name, an IPv4 address or an empty pair of
    // brackets is refused here.
    if (inet_pton(AF_INET6, t.host.c_str(), &a6) != 1) return std::nullopt;
  } else {
    size_t colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      if (a.find(':') != colon) return std::nullopt;  // bare IPv6 literal
      t.host = std::string(a.substr(0, colon));
      t.port = std::string(a.substr(colon + 1));
    } else {
      t.host = std::string(a);
    }
  }
  // An empty port passes, so "host" and "host:" both give port "" and the caller picks the
  // default.
  if (!std::all_of(t.port.begin(), t.port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  // The length test comes first: it keeps the number to five digits, so stoul cannot throw for
  // overflow. "65535" passes and "65536" does not.
  if (t.port.size() > 5 || (!t.port.empty() && std::stoul(t.port) > 65535)) return std::nullopt;
  // Percent escapes are not decoded here, so a host that holds one is refused rather than passed
  // on in a form that another reader might take differently.
  if (HasControl(t.host) || t.host.find_first_of(" \\%") != std::string::npos) return std::nullopt;
  return t;
}

namespace {

// What identifies one state of the system trust store: its file and its
// folder (which may be other paths through the environment), each by device,
// inode, size and change time. A store rewritten, replaced or mounted over
// gives another key.
struct TrustStoreKey {
  std::string file, dir;
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    // No real file has this size, so a path that cannot be examined has a stamp of its own and
    // compares equal for as long as it stays that way.
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const {
      // The nanoseconds count as well, so two writes within the same second can be told apart.
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  } fileStamp, dirStamp;
  bool operator==(const TrustStoreKey&) const = default;
};

TrustStoreKey::Stamp stampOf(const char* path) {
  TrustStoreKey::Stamp s;
  struct stat st {};
  // stat follows symbolic links, so a link turned to another file changes the stamp. For the
  // folder, adding or removing an entry changes its modification time.
  if (::stat(path, &st) == 0) s = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return s;
}

}  // namespace

// Parsing the system trust store takes many milliseconds of CPU (every root
// certificate is decoded), and each request to the agent or a hosted site
// asks for its settings. The settings are made once per state of the store
// and shared (a context is only read once made); a store that changes (the
// administration service installs the URL-filtering roots there while we
// run) gives new settings at the next call.
Result<TLSConfig> NewTLSConfig(const std::string& host) {
  auto fail = [](const std::string& why) {
    return Fail(errors::New(fmt::format("failed to read set TLS config, err:{}", why)));
  };
  // The environment variables that OpenSSL defines for its trust store take precedence over its
  // built-in paths.
  const char* file = getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  const char* dir = getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  // The stamps are taken before the store is loaded. If it changes during the load, the cached key
  // is already out of date, so the next call sees a difference and loads again.
  TrustStoreKey key{file, dir, stampOf(file), stampOf(dir)};

  // Never destroyed: contexts must not be freed after the TLS library's own
  // clean-up at exit.
  struct Cache {
    std::mutex mu;
    TrustStoreKey key;
    std::shared_ptr<SSL_CTX> ctx;
  };
  static Cache* const cache = new Cache;
  {
    // The lock covers only the comparison, not the slow load below. Two threads that miss together
    // both load; each uses its own context, and the one stored last stays in the cache.
    std::lock_guard lock(cache->mu);
    if (cache->ctx && cache->key == key) return TLSConfig{cache->ctx, host};
  }
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail("cannot create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // OpenSSL keeps its errors in a queue per thread, and SSL_get_error looks at it. Entries left by
  // a failed load would make a later TLS call on this thread look failed, so the queue is emptied
  // before and after.
  ERR_clear_error();
  // Either source is enough. The folder is only registered here; OpenSSL looks up certificates in
  // it during verification.
  bool haveFile = access(file, R_OK) == 0 && SSL_CTX_load_verify_file(ctx.get(), file) == 1;
  bool haveDir = access(dir, R_OK | X_OK) == 0 && SSL_CTX_load_verify_dir(ctx.get(), dir) == 1;
  ERR_clear_error();
  // A failure is not cached, so the next call tries the store again.
  if (!haveFile && !haveDir) return fail(fmt::format("no readable system trust store ({}, {})", file, dir));
  // Each request to the agent or a hosted site is a connection of its own:
  // it resumes the last session with that server instead of a full handshake.
  EnableSessionResumption(ctx.get());
  {
    std::lock_guard lock(cache->mu);
    // Key and context change under one lock, so a reader cannot pair a new key with an old
    // context.
    cache->key = std::move(key);
    cache->ctx = ctx;
  }
  return TLSConfig{std::move(ctx), host};
}

// Reads just the head of a reply and leaves the body to the caller. Bytes that arrived behind the
// head stay in rdr, so the caller must go on reading through the same buffer.
Result<std::unique_ptr<ReplyParser>> ReadReplyHead(Conn& conn, BufferedReader& rdr) {
  auto p = std::make_unique<ReplyParser>();
  p->header_limit(kMaxHeadBytes);
  p->body_limit(kMaxLoggedBody);
  BeastStream s(conn);
  error_code ec;
  http::read_header(s, rdr.buf, *p, ec);
  if (ec) {
    // An error of the connection itself goes first, since it says more than the code Beast derives
    // from it.
    if (s.LastError()) return Fail(s.LastError());
    if (ec == boost::asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return Fail(errors::New("unexpected EOF"));
    }
    return Fail(errors::New(fmt::format("malformed HTTP response: {}", ec.message())));
  }
  return p;
}

namespace {

// One handler serves all connections of a run. Pool callbacks and relays hold shared pointers to
// it, so it lives until the last of them ends. Several threads use it at once: its own members
// stay unchanged after construction, and the shared counter is atomic.
class handler : public std::enable_shared_from_this<handler> {
 public:
  handler(std::shared_ptr<Counter> counter, std::string fwdProxyAddress, std::shared_ptr<PreProxyHandler> preHandler,
          std::string token, std::shared_ptr<textlog::Logger> log)
      : counter_(std::move(counter)),
        fwdProxyAddress_(std::move(fwdProxyAddress)),
        token_(std::move(token)),
        preHandler_(std::move(preHandler)),
        logOwner_(std::move(log)),
        lplog_(*logOwner_) {}

  // Serves one client connection on the calling thread until it ends, is
  // taken over or waits for its next request; a connection that waits comes
  // back here, on a thread of the serving pool, once it has bytes to read.
  static void Serve(std::shared_ptr<handler> h, std::shared_ptr<TCPConn> c, std::shared_ptr<ServerState> srv,
                    uint64_t key, std::shared_ptr<BufferedReader> rdr, bool waited = false);

 private:
  // Request-scoped state passed between the methods below. The parser points at a local of
  // ServeConn, so nothing that outlives the request, such as a relay callback, may keep it.
  struct Req {
    std::string id;
    std::shared_ptr<TCPConn> client;
    std::shared_ptr<BufferedReader> rdr;  // the client's bytes read beyond what was parsed
    http::request_parser<http::buffer_body>* parser;
    std::shared_ptr<ServerState> srv;
    uint64_t key;
    bool tunnel = false;  // the connection went to a relayed tunnel
  };

  // kEnded makes Serve close the client, kTunnel leaves the socket to the relay, and kWaiting
  // means no request is in progress and the thread can be given back.
  enum class Served { kEnded, kTunnel, kWaiting };
  // waited: the connection comes back from its wait for the next request
  // (or could not wait), so the head is read at once.
  Served ServeConn(const std::shared_ptr<TCPConn>& c, const std::shared_ptr<ServerState>& srv, uint64_t key,
                   const std::shared_ptr<BufferedReader>& rdr, bool waited);
  // Returns true when ServeConn may read another head from the connection. After false, r.tunnel
  // tells a relayed connection from one that must be closed.
  bool ServeHTTP(Req& r);
  void proxyChain(Req& r, const std::string& rawTarget, const std::string& host);
  void proxyConnect(Req& r, const std::string& host, const std::string& port);
  bool proxyChainHTTP(Req& r, const Target& t, const std::string& port);
  bool proxyRequest(Req& r, const Target& t);

  // Replies to a request with a plain-text error; false when the client
  // connection must close afterwards.
  bool Reply(Req& r, unsigned status, std::string_view msg);
  // Splits the agent address; logs and answers when it is not host:port.
  std::optional<std::pair<std::string, std::string>> AgentAddress(Req& r, bool connectRoad);
  // Dials the agent and runs the CONNECT to target on it. On success returns
  // the tunnel (bytes behind the agent's head first); otherwise it has
  // answered the client.
  std::shared_ptr<Conn> OpenAgentTunnel(Req& r, const std::string& target, bool connectRoad, bool& keep);
  // Takes over the client connection: sends the 200 head, removes the
  // connection from the server's care and returns the bytes already read.
  std::optional<std::string> TakeOver(Req& r);
  void Relay(Req& r, const std::string& host, std::string pending, const std::shared_ptr<Conn>& dest, bool chained);
  // One plain request on upstream and its reply to the client, both streamed.
  // Returns whether the client connection can carry another request.
  bool Forward(Req& r, const Target& t, Conn& upstream, bool forwardedFor, bool direct);

  std::shared_ptr<Counter> counter_;
  std::string fwdProxyAddress_;
  std::string token_;
  std::shared_ptr<PreProxyHandler> preHandler_;
  // Connection threads outlive the proxy object; the log goes with them.
  std::shared_ptr<textlog::Logger> logOwner_;
  // Refers to the object that logOwner_ holds. Members are initialised in the order of
  // declaration, so this one must stay below it.
  textlog::Logger& lplog_;
};

void handler::Serve(std::shared_ptr<handler> h, std::shared_ptr<TCPConn> c, std::shared_ptr<ServerState> srv,
                    uint64_t key, std::shared_ptr<BufferedReader> rdr, bool waited) {
  Served served;
  while ((served = h->ServeConn(c, srv, key, rdr, waited)) == Served::kWaiting) {
    const int fd = c->Fd();
    // The callback captures copies, so when no wait can be arranged and the call returns false, c,
    // h and the rest are still valid for the next turn of the loop. The captured c also keeps the
    // descriptor open during the wait.
    if (ServeWhenReadable(fd, Deadline{}, [h, c, srv, key, rdr](bool ok) mutable {
          if (ok) return Serve(std::move(h), std::move(c), std::move(srv), key, std::move(rdr), true);
          (void)c->Close();
          std::lock_guard lock(srv->mu);
          srv->conns.erase(key);
        })) {
      return;
    }
    waited = true;  // no wait to be had: the next head is read here
  }
  // A tunnel must not be closed here, as the relay is using the socket.
  if (served == Served::kEnded) (void)c->Close();
  std::lock_guard lock(srv->mu);
  // TakeOver has already removed a connection that became a tunnel; erasing a missing key does
  // nothing.
  srv->conns.erase(key);
}

handler::Served handler::ServeConn(const std::shared_ptr<TCPConn>& c, const std::shared_ptr<ServerState>& srv,
                                   uint64_t key, const std::shared_ptr<BufferedReader>& rdr, bool waited) {
  // One turn for each request on the connection. Bytes already in the buffer, such as a second
  // request sent together with the first, prevent the wait: the socket might not become readable
  // again for them.
  for (;;) {
    // Between requests the connection waits without a thread.
    if (!waited && rdr->buf.size() == 0 && !ReadableNow(c->Fd())) return Served::kWaiting;
    // The flag covers one head only; before the next request the connection may wait again.
    waited = false;
    http::request_parser<http::buffer_body> p;
    p.header_limit(kMaxHeadBytes);
    // Beast limits request bodies by default. These are streamed through a fixed buffer and do not
    // pile up in memory, so the limit is lifted.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    BeastStream s(*c);
    error_code ec;
    http::read_header(s, rdr->buf, p, ec);
    if (ec) {
      if (ec == boost::asio::error::eof && rdr->buf.size() == 0) return Served::kEnded;
      // The connection itself failed, so no answer is tried. Errors in the text of the head are
      // answered below.
      if (s.LastError()) return Served::kEnded;
      // Both codes mean a head that is too large: the parser reached its own limit, or the read
      // buffer, which Serve's first caller makes with the same bound, is full.
      bool tooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      std::string msg = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
      (void)c->Write(StatusLine(tooLarge ? 431 : 400) +
                     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + msg);
      return Served::kEnded;
    }
    Req r{"", c, rdr, &p, srv, key};
    if (!ServeHTTP(r)) return r.tunnel ? Served::kTunnel : Served::kEnded;
  }
}

bool handler::Reply(Req& r, unsigned status, std::string_view msg) {
  // The connection can be kept only when the request is fully read; otherwise its body bytes would
  // be parsed as the next head. A GET without a body is done after its head, while a POST whose
  // body is still to come forces a close.
  bool keep = r.parser->is_done() && r.parser->get().keep_alive();
  (void)r.client->Write(ErrorReply(status, msg, !keep));
  return keep;
}

bool handler::ServeHTTP(Req& r) {
  r.id = counter_->NewID();
  const auto& req = r.parser->get();
  std::string target(SV(req.target()));
  if (req.method() == http::verb::connect) {
    auto t = ParseTarget(target, true);
    // A malformed target gives an empty host here and so gets the same 403 as a missing one.
    std::string host = t ? t->host : "", port = t ? t->port : "";
    lplog_.Info("[%s] CONNECT to %s:%s", r.id, host, port);
    if (host.empty()) {
      lplog_.Info("[%s] no domain to connect to", r.id);
      return Reply(r, 403, "VLM ITP");
    }
    if (port.empty()) {
      if (t->scheme == "http") {
        port = "80";
        lplog_.Info("[%s] no port specified, using http", r.id);
      } else {
        port = "443";
        lplog_.Info("[%s] no port specified, using https", r.id);
      }
    }
    // Without a pre-handler every CONNECT goes straight to its target.
    Action action = preHandler_ ? preHandler_->CheckProxyToTarget(host) : kActionTarget;
    if (action == kActionChain) {
      // The agent receives the target as the client wrote it; the default port chosen above is
      // used for direct dialling only.
      proxyChain(r, target, host);
      // After either road the connection belongs to a relay or is finished, so no further request
      // is read from it.
      return false;
    }
    if (action == kActionTarget) {
      proxyConnect(r, host, port);
      return false;
    }
    return Reply(r, 500, "domain check failed");
  }
  auto t = ParseTarget(target, false);
  // Origin form such as "/index.html" ends here too: it parses but names no host.
  if (!t || t->host.empty()) {
    lplog_.Info("[%s] no domain to connect to", r.id);
    return Reply(r, 403, "VLM ITP");
  }
  if (t->scheme != "http") return Reply(r, 400, "unsupported protocol scheme \"" + t->scheme + "\"");
  Action action = preHandler_ ? preHandler_->InsecureCheckProxyToTarget(t->host) : kActionTargetInsecure;
  // Both insecure roads return whether the client connection can be kept, unlike the CONNECT roads
  // above.
  if (action == kActionChainInsecure) return proxyChainHTTP(r, *t, t->port.empty() ? "80" : t->port);
  // An action that is neither of the two insecure ones is logged and then handled as a direct
  // request.
  if (action != kActionTargetInsecure) {
    lplog_.Info("[%s] proxy action not determined for %s, default proxy action", r.id, t->host);
  }
  return proxyRequest(r, *t);
}

std::optional<std::pair<std::string, std::string>> handler::AgentAddress(Req& r, bool connectRoad) {
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = fwdProxyAddress_.find(':', i);
    parts.push_back(fwdProxyAddress_.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  // Exactly one colon is accepted: "agent:8443" gives two parts, while "::1:8443" gives four and
  // is refused. The port text is not examined here and goes to DialTCP as it is.
  if (parts.size() != 2 || parts[0].empty()) {
    if (connectRoad) lplog_.Warn("invalid forward proxy address port, %s", fwdProxyAddress_);
    else lplog_.Warn("[%s] invalid forward proxy address port, %s", r.id, fwdProxyAddress_);
    Reply(r, 500, "internal error");
    return std::nullopt;
  }
  return std::make_pair(parts[0], parts[1]);
}

std::shared_ptr<Conn> handler::OpenAgentTunnel(Req& r, const std::string& target, bool connectRoad, bool& keep) {
  // Stays false on the return for a bad agent address; each later failure sets it from the reply
  // it sends. Every failure path has answered the client, so callers just return.
  keep = false;
  auto agent = AgentAddress(r, connectRoad);
  if (!agent) return nullptr;
  const std::string& agentHost = agent->first;
  auto cfg = NewTLSConfig(agentHost);
  if (!cfg) {
    if (connectRoad) lplog_.Error("%s err:%s", r.id, cfg.error().Message());
    else lplog_.Error("[%s] err:%s", r.id, cfg.error().Message());
    keep = Reply(r, 500, "internal error");
    return nullptr;
  }
  std::shared_ptr<Conn> conn;
  errors::Error dialErr;
  // TCP first, then TLS on top of it, with the agent's host name in the settings. A failure of
  // either step leaves conn empty and its reason in dialErr.
  if (auto tcp = DialTCP(agentHost, agent->second, kAgentKeepAlive)) {
    if (auto tls = TLSConn::Client(std::move(*tcp), *cfg)) conn = std::move(*tls);
    else dialErr = tls.error();
  } else {
    dialErr = tcp.error();
  }
  if (!conn) {
    if (connectRoad) {
      lplog_.Error("failed to connect to swg-agent [%s] swg:%s err:%s", r.id, fwdProxyAddress_, dialErr.Message());
    } else {
      lplog_.Error("[%s] failed to connect to swg-agent swg:%s err:%s", r.id, fwdProxyAddress_, dialErr.Message());
    }
    keep = Reply(r, 502, fmt::format("swg agent ({}) is unreachable", agentHost));
    return nullptr;
  }
  // Target and token go into the request line and a field: neither may break
  // out of them.
  if (HasControl(target) || target.find(' ') != std::string::npos || HasControl(token_)) {
    lplog_.Info("failed create new http request [%s] %s", r.id, "invalid target or token");
    (void)conn->Close();
    keep = Reply(r, 500, fmt::format("internal error while creating CONNECT request ({})", agentHost));
    return nullptr;
  }
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: {1}\r\n", target, kUserAgent) +
                     "Proxy-Authorization: Bearer " + token_ + "\r\n\r\n";
  if (auto e = conn->Write(head)) {
    if (connectRoad) lplog_.Info("failed to send CONNECT to swg agent [%s] %s", r.id, e.Message());
    else lplog_.Info("[%s] failed to send CONNECT to swg agent %s", r.id, e.Message());
    (void)conn->Close();
    keep = Reply(r, 502, e.Message());
    return nullptr;
  }
  lplog_.Info(connectRoad ? textlog::FormatString<std::string>("[%s] send CONNECT request to swg-agent")
                          : textlog::FormatString<std::string>("[%s] sent CONNECT request to swg-agent"),
              r.id);
  // Must outlive this call: bytes that come in the same read as the agent's head already belong to
  // the tunnel, and newReaderConn delivers them before it reads from conn.
  auto rdr = std::make_shared<BufferedReader>(kMaxHeadBytes);
  auto reply = ReadReplyHead(*conn, *rdr);
  if (!reply) {
    if (connectRoad) lplog_.Info("failed to check the response for CONNECT from swg agent [%s] %s", r.id, reply.error().Message());
    else lplog_.Info("[%s] failed to check the response for CONNECT from swg agent %s", r.id, reply.error().Message());
    (void)conn->Close();
    keep = Reply(r, 502, reply.error().Message());
    return nullptr;
  }
  lplog_.Info("[%s] received response from swgagent", r.id);
  unsigned status = (*reply)->get().result_int();
  // Just 200 opens the tunnel; other success codes count as refusals.
  if (status != 200) {
    BeastStream s(*conn);
    error_code ec;
    // The refusal's body is read for the log alone; the client learns only the status code.
    // Reaching the body limit is expected for a long page and is not logged as an error.
    if (!(*reply)->is_done()) http::read(s, rdr->buf, **reply, ec);
    if (ec && ec != http::error::body_limit) lplog_.Error("[%s] %s", r.id, ec.message());
    else lplog_.Warn("[%s] response body: %s", r.id, (*reply)->get().body());
    (void)conn->Close();
    keep = Reply(r, 502, fmt::format("upstream response code {}", status));
    return nullptr;
  }
  lplog_.Info("[%s] response status code was 200 as expected", r.id);
  return newReaderConn(rdr, conn);
}

std::optional<std::string> handler::TakeOver(Req& r) {
  {
    // Out of the map before the 200 goes out, so that a Stop from here on leaves the connection
    // alone.
    std::lock_guard lock(r.srv->mu);
    r.srv->conns.erase(r.key);
  }
  // Callers reach this point only with the upstream side open, so the client gets its 200 when
  // there is something to relay to. If the write fails, r.tunnel is still false and Serve closes
  // the client.
  if (auto e = r.client->Write("HTTP/1.1 200 OK\r\n\r\n")) {
    lplog_.Error("[%s] %s", r.id, e.Message());
    return std::nullopt;
  }
  (void)r.client->SetDeadline(Deadline{});
  // A client may send its first tunnel bytes right behind the CONNECT head. They sit in the read
  // buffer and would be lost if the relay read from the socket alone.
  std::string pending = BufferText(r.rdr->buf);
  r.rdr->buf.consume(r.rdr->buf.size());
  return pending;
}

void handler::Relay(Req& r, const std::string& host, std::string pending, const std::shared_ptr<Conn>& dest,
                    bool chained) {
  // The callback below holds its own copies of everything it needs, since it can run after this
  // request and its Req are gone.
  std::shared_ptr<TCPConn> client = r.client;
  Tunnel t;
  t.first = client;
  t.second = dest;
  t.pending = std::move(pending);
  // Each direction logs its end and half-closes; the end of the destination's
  // direction ends the request (and with it the client connection), as when
  // that direction ran on the request's own thread.
  t.directionEnded = [self = shared_from_this(), chained, id = r.id, host, client, dest](RelayDirection dir,
                                                                                        const RelayEnd& end) {
    textlog::Logger& log = self->lplog_;
    if (end.err) log.Warn("[%s] %s", id, end.err.Message());
    else log.Info("[%s] copy end for %s, copied %d bytes", id, host, end.bytes);
    bool forth = dir == RelayDirection::kForth;
    // Closes the reading side of the source and the writing side of the sink. When the client has
    // finished sending, the destination sees the end of input but can still send its answer back.
    auto e1 = closeRead(forth ? static_cast<Conn&>(*client) : *dest);
    auto e2 = closeWrite(forth ? *dest : static_cast<Conn&>(*client));
    if (chained) {
      if (e1) log.Error("%s", e1.Message());
      if (e2) log.Error("%s", e2.Message());
    }
    // Only the end of the direction from the destination closes the client entirely; an end of the
    // other direction leaves the answer running.
    if (!forth) {
      log.Info("[%s] all done", id);
      (void)client->Close();
    }
  };
  // The tunnel was moved into the call, so the failure path closes both ends through the pointers
  // kept here. r.tunnel stays false and Serve treats the connection as ended.
  if (auto e = StartRelay(std::move(t))) {
    lplog_.Error("[%s] %s", r.id, e.Message());
    (void)client->Close();
    (void)dest->Close();
    lplog_.Info("[%s] all done", r.id);
    return;
  }
  // Set only once the relay runs; from here on Serve must leave the client socket open.
  r.tunnel = true;
}

void handler::proxyChain(Req& r, const std::string& rawTarget, const std::string& host) {
  // The optional is read without a test because ServeHTTP has parsed the same text in the same way
  // and found a host in it.
  lplog_.Info("[%s] proxying %s:%s through swg-agent:%s", r.id, host, ParseTarget(rawTarget, true)->port,
              fwdProxyAddress_);
  bool keep = false;
  // The agent tunnel comes before TakeOver, because a failure can be answered with a normal error
  // reply only while no 200 has been sent.
  auto tunnel = OpenAgentTunnel(r, rawTarget, true, keep);
  if (!tunnel) return;
  auto pending = TakeOver(r);
  if (!pending) {
    (void)tunnel->Close();
    return;
  }
  lplog_.Info("[%s] hijack succeeded to %s", r.id, host);
  Relay(r, host, std::move(*pending), tunnel, true);
}

void handler::proxyConnect(Req& r, const std::string& host, const std::string& port) {
  lplog_.Info("[%s] proxying directly to target %s:%s", r.id, host, port);
  // Dialled before the client is taken over, so that an unreachable target can still be reported
  // as 502.
  auto dest = DialTCP(host, port, kTargetKeepAlive);
  if (!dest) {
    Reply(r, 502, fmt::format("upstream server ({}) is unreachable", JoinHostPort(host, port)));
    return;
  }
  std::shared_ptr<Conn> d = std::move(*dest);
  lplog_.Info("[%s] backend dial succeeded to %s:%s", r.id, host, port);
  auto pending = TakeOver(r);
  if (!pending) {
    (void)d->Close();
    lplog_.Info("[%s] closed backend to %s:%s", r.id, host, port);
    return;
  }
  lplog_.Info("[%s] hijack succeeded to %s", r.id, host);
  Relay(r, host, std::move(*pending), d, false);
}

bool handler::proxyChainHTTP(Req& r, const Target& t, const std::string& port) {
  // The query is left out of the log: "/a?b" is logged as "/a". Without a question mark find
  // returns npos and the whole path is kept.
  lplog_.Info("[%s] proxying insecure scheme=%s request %s:%s through swg-agent:%s", r.id, t.scheme,
              t.host + t.path.substr(0, t.path.find('?')), port, fwdProxyAddress_);
  bool keep = false;
  // Plain HTTP also goes through a CONNECT on this road, with the port written out, as in
  // "example.com:80". The request then travels inside the tunnel in origin form.
  auto tunnel = OpenAgentTunnel(r, JoinHostPort(t.host, port), false, keep);
  if (!tunnel) return keep;
  // The tunnel serves this one request. No client address is added, and an X-Forwarded-For that
  // the client sent passes through like other fields.
  keep = Forward(r, t, *tunnel, false, false);
  (void)tunnel->Close();
  lplog_.Info("[%s] all done", r.id);
  return keep;
}

bool handler::proxyRequest(Req& r, const Target& t) {
  auto dest = DialTCP(t.host, t.port.empty() ? "80" : t.port, kTargetKeepAlive);
  bool keep;
  if (!dest) {
    // Same rule as in Reply: an unread request body rules out another request on the connection.
    // The 502 of this road has no body.
    keep = r.parser->is_done() && r.parser->get().keep_alive();
    (void)r.client->Write(StatusLine(502) + (keep ? "Content-Length: 0\r\n\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  } else {
    keep = Forward(r, t, **dest, true, true);
    (void)(*dest)->Close();
  }
  lplog_.Info("[%s] proxy request directly to %s", r.id, t.host);
  return keep;
}

// Writes the rewritten request head, starts a thread for the request body if there is one, then
// reads the reply and streams it to the client. Both bodies pass through fixed buffers, so their
// size does not matter for memory. The caller closes upstream afterwards.
bool handler::Forward(Req& r, const Target& t, Conn& upstream, bool forwardedFor, bool direct) {
  auto& p = *r.parser;
  const auto& req = p.get();
  const bool head = req.method() == http::verb::head;
  // Request head in origin form.
  auto listed = ConnectionTokens(req);
  // Host comes from the target, which has no user information left, and the client's own Host
  // field is skipped below, so the two cannot differ.
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string(SV(req.method_string())), t.path, t.authority);
  std::string priorXFF;
  bool expectContinue = false;
  for (const auto& f : req) {
    std::string_view name = SV(f.name_string());
    if (Dropped(name, listed) || IEquals(name, "host")) continue;
    // The expectation is met by the proxy itself, which sends the 100 reply below; it is not
    // passed to the destination.
    if (IEquals(name, "expect")) {
      expectContinue = IEquals(SV(f.value()), "100-continue");
      continue;
    }
    if (forwardedFor && IEquals(name, "x-forwarded-for")) {
      priorXFF += (priorXFF.empty() ? "" : ", ") + std::string(SV(f.value()));
      continue;
    }
    out += fmt::format("{}: {}\r\n", std::string(name), std::string(SV(f.value())));
  }
  if (forwardedFor) {
    std::string ip = r.client->RemoteAddr();
    size_t colon = ip.rfind(':');
    ip = ip.substr(0, colon);
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    out += "X-Forwarded-For: " + (priorXFF.empty() ? ip : priorXFF + ", " + ip) + "\r\n";
  }
  const bool chunkedIn = p.chunked();
  const bool hasBody = !p.is_done();
  if (hasBody) {
    // A chunked body is chunked again on the way out, with chunk sizes that follow the reads here
    // and not those of the client. The same condition sets chunkOut below, and the two must agree
    // or the body would not match its head.
    if (chunkedIn || !p.content_length()) out += "Transfer-Encoding: chunked\r\n";
    else out += fmt::format("Content-Length: {}\r\n", *p.content_length());
  }
  out += "\r\n";
  // A failed write does not stop the exchange: the body task still reads the client's body and
  // discards it, and reading the reply then decides what the client is told.
  bool upstreamOk = !upstream.Write(out);
  // The request body goes on a thread of its own while the reply is read, so
  // that a destination may answer before the body has ended.
  if (hasBody && expectContinue) (void)r.client->Write("HTTP/1.1 100 Continue\r\n\r\n");
  const bool chunkOut = hasBody && (chunkedIn || !p.content_length());
  // Starts true without a body. It is atomic because the body task sets it while this thread may
  // be reading it.
  std::atomic<bool> bodyDone{!hasBody};
  // Parser, request and upstream are captured by reference, so the task must end before Forward
  // returns; BodyJoin sees to that. upstreamOk is the task's own copy.
  auto sendBody = [&p, &r, &upstream, &bodyDone, chunkOut, upstreamOk]() mutable {
    std::vector<char> buf(kCopyBuffer);
    BeastStream cs(*r.client);
    while (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      error_code ec;
      http::read_some(cs, r.rdr->buf, p, ec);
      // need_buffer only says that the buffer given to the parser is full; the loop writes it out
      // and offers it again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        (void)upstream.Close();  // the client broke off its own request
        return;
      }
      // After a read, size holds the room left over, not the bytes read: with 32768 offered and
      // 32000 left, 768 bytes arrived.
      size_t n = buf.size() - p.get().body().size;
      if (n > 0 && upstreamOk) {
        std::string_view data(buf.data(), n);
        // The chunk size is written in hexadecimal, so 768 bytes are announced as "300".
        if (chunkOut) upstreamOk = !upstream.Write(fmt::format("{:x}\r\n", n)) && !upstream.Write(data) && !upstream.Write("\r\n");
        else upstreamOk = !upstream.Write(data);
      }
    }
    if (chunkOut && upstreamOk) (void)upstream.Write("0\r\n\r\n");
    // Set even if upstream stopped taking data: what counts is that the client's body has been
    // read to its end and the next head can follow.
    bodyDone = true;
  };
  std::thread bodyTask;
  if (hasBody) {
    try {
      bodyTask = std::thread(sendBody);
    } catch (const std::system_error&) {
      // With no thread to be had, the whole body is sent first and the reply is read afterwards.
      sendBody();
    }
  }
  // Ends the body task: a body still unread when the reply is over ends the
  // client connection, since nothing else would wake it.
  struct BodyJoin {
    // The guard is declared after the thread and the flag, so it is destroyed before them on every
    // return below. A thread still joinable at its own destruction would end the process.
    std::thread& t;
    std::atomic<bool>& done;
    TCPConn& client;
    ~BodyJoin() {
      // Not joinable when there was no body or when it was sent on this thread.
      if (!t.joinable()) return;
      if (!done) (void)client.Close();
      t.join();
    }
  } bodyJoin{bodyTask, bodyDone, *r.client};
  std::vector<char> buf(kCopyBuffer);
  // Reply head; interim replies are not passed on.
  auto urdr = std::make_shared<BufferedReader>(kMaxHeadBytes);
  BeastStream us(upstream);
  std::unique_ptr<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    // A Beast parser handles a single message, so each interim reply needs a fresh one. The buffer
    // stays the same, as it may already hold the start of the next head.
    rp = std::make_unique<http::response_parser<http::buffer_body>>();
    rp->header_limit(kMaxHeadBytes);
    rp->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD may announce a length without sending a body; without this the parser would
    // wait for bytes that do not come.
    if (head) rp->skip(true);
    error_code ec;
    http::read_header(us, urdr->buf, *rp, ec);
    if (ec) {
      lplog_.Info("[%s] unable to read response for proxied inner http request", r.id);
      bool keep = p.get().keep_alive();
      // The direct road answers with an empty 502, the agent road with one that carries a text.
      if (direct) {
        (void)r.client->Write(StatusLine(502) + (keep ? "Content-Length: 0\r\n\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n"));
        return keep;
      }
      (void)r.client->Write(ErrorReply(502, "unable to read response from upstream", !keep));
      return keep;
    }
    unsigned st = rp->get().result_int();
    // 101 is the exception among the 1xx codes: no further reply head follows it, so it ends the
    // loop.
    if (st >= 100 && st < 200 && st != 101) continue;
    break;
  }
  const auto& res = rp->get();
  unsigned status = res.result_int();
  bool keep = req.keep_alive();
  auto rlisted = ConnectionTokens(res);
  std::string rhead = StatusLine(status);
  bool noBody = head || status == 204 || status == 304 || status == 101 || (status >= 100 && status < 200);
  for (const auto& f : res) {
    std::string_view name = SV(f.name_string());
    // Tested before Dropped, which would remove the field. For HEAD or 304 the length describes a
    // body that is not sent, so it is passed on as information.
    if (noBody && IEquals(name, "content-length") && !rp->chunked()) {
      rhead += fmt::format("Content-Length: {}\r\n", std::string(SV(f.value())));
      continue;
    }
    if (Dropped(name, rlisted)) continue;
    rhead += fmt::format("{}: {}\r\n", CanonicalName(name), std::string(SV(f.value())));
  }
  bool chunkReply = false;
  if (!noBody) {
    // A known length is announced as it is; otherwise an HTTP/1.1 client gets chunks. An HTTP/1.0
    // client does not know chunks and has to read until the connection closes.
    if (rp->content_length() && !rp->chunked()) rhead += fmt::format("Content-Length: {}\r\n", *rp->content_length());
    else if (req.version() >= 11) {
      rhead += "Transfer-Encoding: chunked\r\n";
      chunkReply = true;
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  if (!keep) rhead += "Connection: close\r\n";
  rhead += "\r\n";
  if (r.client->Write(rhead)) {
    lplog_.Info("[%s] unable to write proxied respBytes to http client", r.id);
    return false;
  }
  while (!noBody && !rp->is_done()) {
    rp->get().body().data = buf.data();
    rp->get().body().size = buf.size();
    error_code ec;
    http::read_some(us, urdr->buf, *rp, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      lplog_.Info("[%s] unable to convert response body to respBytes", r.id);
      return false;  // the reply is cut: only closing tells the client
    }
    size_t n = buf.size() - rp->get().body().size;
    // A read may take in only framing and no body bytes. Writing a chunk for it would send size 0,
    // which is the mark for the end of the body, and cut the reply short.
    if (n == 0) continue;
    std::string_view data(buf.data(), n);
    errors::Error we = chunkReply ? r.client->Write(fmt::format("{:x}\r\n", n) + std::string(data) + "\r\n")
                                  : r.client->Write(data);
    if (we) {
      lplog_.Info("[%s] unable to write proxied respBytes to http client", r.id);
      return false;
    }
  }
  // The closing chunk goes out only after a complete reply. The error returns above skip it, so
  // the client can tell a cut reply from a finished one.
  if (chunkReply && r.client->Write("0\r\n\r\n")) return false;
  // If the request body is still being read, its remaining bytes would be taken for the next head,
  // so the connection is given up; BodyJoin then closes it to wake the body task.
  return keep && bodyDone;
}

// Owns the settings and the current run. The accept thread and the connections hold shared
// pointers of their own and do not use this object, so it may be destroyed while they finish.
// server_ has no lock, so Run and Stop must not be called at the same time.
class localProxy : public LocalProxy {
 public:
  localProxy(std::string listenAddress, std::string fwdProxyAddress, std::shared_ptr<PreProxyHandler> preHandler,
             std::string token, std::shared_ptr<textlog::Logger> log, AcceptOptions accept)
      : listenAddress_(std::move(listenAddress)),
        fwdProxyAddress_(std::move(fwdProxyAddress)),
        counter_(NewCounter(0)),
        preHandler_(std::move(preHandler)),
        token_(std::move(token)),
        logOwner_(std::move(log)),
        lplog_(*logOwner_),
        accept_(accept) {}
  // A set server_ means a listener is running; after a successful Stop there is nothing left to do
  // here.
  ~localProxy() override {
    if (server_) (void)Stop();
  }

  errors::Error Run() override;
  errors::Error Stop() override;

 private:
  static void Serve(std::shared_ptr<ServerState> srv, std::shared_ptr<handler> h, std::shared_ptr<textlog::Logger> log,
                    std::string listen, std::string agent, AcceptOptions accept);

  std::string listenAddress_;
  std::string fwdProxyAddress_;
  // Kept across runs, so request numbers go on counting after a Stop and a new Run.
  std::shared_ptr<Counter> counter_;
  std::shared_ptr<PreProxyHandler> preHandler_;
  std::string token_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<textlog::Logger> logOwner_;
  textlog::Logger& lplog_;
  AcceptOptions accept_;
};

errors::Error Listen(const std::string& address, int& fdOut) {
  auto t = ParseTarget(address, true);
  unsigned port = 0;
  if (!t || t->port.empty() ||
      std::from_chars(t->port.data(), t->port.data() + t->port.size(), port).ptr != t->port.data() + t->port.size()) {
    return errors::New(fmt::format("listen tcp {}: invalid address", address));
  }
  auto fd = ListenTCP(t->host, port, fmt::format("listen tcp {}", address));
  if (!fd) return fd.error();
  fdOut = *fd;
  return {};
}

errors::Error localProxy::Run() {
  if (server_) return errors::New("local proxy is already running");
  auto h = std::make_shared<handler>(counter_, fwdProxyAddress_, preHandler_, token_, logOwner_);
  auto srv = std::make_shared<ServerState>();
  int fd = -1;
  // The listener is opened on the calling thread, so an address that cannot be used is returned to
  // the caller. server_ is still empty then, and Run can be tried again.
  if (auto e = Listen(listenAddress_, fd)) {
    lplog_.Error("failed to start HTTP connect listener, %s", e.Message());
    return e;
  }
  srv->listenFd = fd;
  server_ = srv;
  // The thread gets copies of all it needs, because it is detached and may run longer than this
  // object.
  std::thread(Serve, srv, h, logOwner_, listenAddress_, fwdProxyAddress_, accept_).detach();
  return {};
}

void localProxy::Serve(std::shared_ptr<ServerState> srv, std::shared_ptr<handler> h,
                       std::shared_ptr<textlog::Logger> logp, std::string listen, std::string agent,
                       AcceptOptions accept) {
  textlog::Logger& log = *logp;
  log.Info("HTTP Connect listener started on listen:%s, swg-agent:%s", listen, agent);
  auto err = AcceptLoop(
      srv->listenFd, "HTTP Connect listener", log, accept,
      [&] {
        std::lock_guard lock(srv->mu);
        return srv->closed;
      },
      [&](std::shared_ptr<TCPConn> conn) {
        uint64_t key;
        {
          std::lock_guard lock(srv->mu);
          // Tested under the same lock that Stop holds while it sets the flag and walks the map. A
          // new connection is therefore either in the map in time to be closed by Stop or refused
          // here.
          if (srv->closed) return false;
          // Keys count up from 1 within a run and are not used twice, so a late erase cannot hit
          // another connection.
          key = ++srv->next;
          srv->conns[key] = conn;
        }
        // If the pool does not take the job, the connection is closed and forgotten, and accepting
        // goes on with the next one.
        if (!ServeOnPool([h, srv, conn, key] {
              handler::Serve(h, conn, srv, key, std::make_shared<BufferedReader>(kMaxHeadBytes));
            })) {
          (void)conn->Close();
          std::lock_guard lock(srv->mu);
          srv->conns.erase(key);
        }
        return true;
      });
  log.Warn("HTTP server returned, err:%s", err ? err.Message() : std::string("http: Server closed"));
  // Closing the descriptor and clearing the number happen under one lock; otherwise Stop could
  // shut down an unrelated descriptor that had received the same number.
  std::lock_guard lock(srv->mu);
  ::close(srv->listenFd);
  srv->listenFd = -1;
}

errors::Error localProxy::Stop() {
  if (!server_) {
    lplog_.Info("HTTP server was not initialized, just return");
    return {};
  }
  {
    std::lock_guard lock(server_->mu);
    // Set before the shutdown, so that an accept loop woken by it finds the flag and takes the end
    // as intended.
    server_->closed = true;
    // Shutdown wakes the accept thread but leaves the descriptor open, as Serve closes it on its
    // way out. On another error than ENOTCONN server_ stays set, so Stop can be called again; the
    // client connections are not closed in that case.
    if (server_->listenFd >= 0 && ::shutdown(server_->listenFd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      auto e = errors::New(fmt::format("close tcp {}: {}", listenAddress_, std::strerror(errno)));
      lplog_.Error("error while closing HTTP server err:%s", e.Message());
      return e;
    }
    for (auto& [key, weak] : server_->conns) {
      if (auto c = weak.lock()) (void)c->Close();
    }
  }
  // Comes after the block that holds the lock: this may drop the last reference to the state, and
  // its mutex must not be destroyed while locked.
  server_.reset();
  lplog_.Info("HTTP server closed");
  return {};
}

}  // namespace

// preHandler may be null, which makes every request go direct. logger must not be null, as the
// constructor takes a reference to what it points at. The proxy does not listen until Run is
// called.
std::unique_ptr<LocalProxy> NewLocalProxy(const std::string& listenAddress, const std::string& fwdProxyAddress,
                                          std::shared_ptr<PreProxyHandler> preHandler, const std::string& token,
                                          std::shared_ptr<textlog::Logger> logger, AcceptOptions accept) {
  return std::make_unique<localProxy>(listenAddress, fwdProxyAddress, std::move(preHandler), token, std::move(logger),
                                      accept);
}

}  // namespace vek::local_proxy
