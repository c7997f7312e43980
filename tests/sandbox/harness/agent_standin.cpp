/*
 * Runs a small TLS server that plays an HTTP CONNECT proxy. Start loads the certificate, binds the
 * listener and starts the accept thread, which hands each connection to the pool. There, Handle
 * does the handshake, records the request, checks the credentials, dials the target and then
 * relays bytes both ways. The request list and the count of running connections are shared between
 * threads under mu_. Destruction stops accepting first, then waits for that count to reach zero
 * before the TLS context is freed.
 */
#include "tests/sandbox/harness/agent_standin.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace sandbox {
namespace {

// Small writes (a reply head, a TLS record) leave at once, as an agent's do,
// instead of waiting for the peer to acknowledge the one before.
void SendAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns a connected socket that the caller must close, or -1. A colon separates the port only
// when it comes after any closing bracket: "[::1]:8443" gives "::1" and "8443", while "[::1]"
// keeps port 443.
int DialHostPort(const std::string& hostport) {
  std::string host = hostport, port = "443";
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in order; resetting fd to -1 after a failure makes the function
  // return -1 when none connects.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      SendAtOnce(fd);
      break;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// An empty string counts as written, because SSL_write has undefined behaviour for a length of
// zero.
bool WriteAll(SSL* ssl, const std::string& s) { return s.empty() || SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; }

}  // namespace

Result<std::unique_ptr<AgentStandin>> AgentStandin::Start(AgentStandinOptions opts) {
  std::unique_ptr<AgentStandin> a(new AgentStandin(std::move(opts)));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored at once so that the destructor frees the context on the error returns below too.
  a->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, a->opts_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, a->opts_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(errors::New("agent stand-in: cannot load certificate " + a->opts_.certFile));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a->opts_.port);
  if (inet_pton(AF_INET, a->opts_.listenHost.c_str(), &sa.sin_addr) != 1) {
    return Fail(errors::New("agent stand-in: listen host must be an IPv4 address"));
  }
  a->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(a->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(a->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(a->listenFd_, 64) != 0) {
    return Fail(errors::New(fmt::format("agent stand-in: listen: {}", std::strerror(errno))));
  }
  // With port 0 the kernel picks a free port, so the real one is read back for Address().
  socklen_t len = sizeof sa;
  getsockname(a->listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  a->port_ = ntohs(sa.sin_port);
  // Started last, since Serve uses the context and the listening socket. The raw pointer stays
  // valid when the unique_ptr is moved to the caller.
  a->acceptor_ = std::thread([p = a.get()] { p->Serve(); });
  return a;
}

AgentStandin::~AgentStandin() {
  Stop();
  {
    // Stop has joined the acceptor, so the count can no longer rise. An open tunnel holds the
    // destructor here until its Handle returns.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string AgentStandin::Address() const { return opts_.listenHost + ":" + std::to_string(port_); }

std::vector<AgentRequest> AgentStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void AgentStandin::Stop() {
  // stopping_ is set before the shutdown so that Serve, woken from accept4, sees it and returns.
  // The descriptor is closed only after the join; otherwise its number could be reused while
  // accept4 still uses it. Connections already accepted carry on.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

void AgentStandin::Serve() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    SendAtOnce(fd);
    {
      // Counted before Submit, so a connection still queued in the pool already keeps the
      // destructor waiting.
      std::lock_guard lock(mu_);
      ++running_;
    }
    if (!pool_.Submit([this, fd] {
          Handle(fd);
          // The thread's TLS-library state goes before the connection
          // counts as ended: the stand-in's threads end once it has gone,
          // maybe as the process exits.
          OPENSSL_thread_stop();
          std::lock_guard lock(mu_);
          if (--running_ == 0) idle_.notify_all();
        })) {
      close(fd);
      std::lock_guard lock(mu_);
      // Needs no notify: the destructor waits on idle_ only after joining this thread.
      --running_;
    }
  }
}

void AgentStandin::Handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int target = -1;
  auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    if (target >= 0) close(target);
  };
  if (SSL_accept(ssl) != 1) return done();
  (SSL_session_reused(ssl) == 1 ? resumed_ : full_)++;
  std::string head;
  char buf[16384];
  size_t end;
  // One read may carry bytes beyond the blank line; they are kept in rest for the target.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || head.size() > 65536) return done();
    head.append(buf, n);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  AgentRequest req;
  req.resumed = SSL_session_reused(ssl) == 1;
  req.head = head;
  req.requestLine = head.substr(0, head.find("\r\n"));
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos && at + 2 < head.size()) {
    at += 2;
    std::string line = head.substr(at, head.find("\r\n", at) - at);
    // The colon is part of the name, so "X-Proxy-Authorization:" does not match the "-Access:"
    // header. Case is ignored, and a repeated header overwrites the earlier value.
    auto field = [&line](const char* name, std::string& out) {
      size_t n = strlen(name);
      if (strncasecmp(line.c_str(), name, n) != 0) return;
      out = line.substr(n);
      while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    };
    field("Proxy-Authorization:", req.authorization);
    field("X-Proxy-Authorization:", req.idToken);
    field("X-Proxy-Authorization-Access:", req.accessToken);
    field("X-VLM-Request-ID:", req.requestId);
  }
  {
    // Recorded before any answer goes out, so a client that has its reply can already find the
    // request in Requests(), refused or not.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  auto answer = [&](unsigned status) {
    std::string body = fmt::format("agent says {}", status);
    if (opts_.echoHead && status == opts_.status) body += ": " + req.head;
    WriteAll(ssl, fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                              body.size(), body));
  };
  // A status of 0 or 200 means proxy normally; any other refuses every request before credentials
  // are looked at.
  if (opts_.status != 0 && opts_.status != 200) {
    answer(opts_.status);
    return done();
  }
  // 8 is the length of "CONNECT ". In "CONNECT a.test:443 HTTP/1.1" the last space is at 18, so 10
  // characters are taken: "a.test:443".
  std::string connectTarget = req.requestLine.substr(8, req.requestLine.rfind(' ') - 8);
  const bool open = std::find(opts_.openTargets.begin(), opts_.openTargets.end(), connectTarget) != opts_.openTargets.end();
  bool twoTokens = !opts_.expectedIDToken.empty() || !opts_.expectedAccessToken.empty();
  // Open targets skip the check. If either expected token is set, both headers must match and
  // Proxy-Authorization must be absent or empty; otherwise the single bearer token is compared.
  if (!open && (twoTokens ? (req.idToken != opts_.expectedIDToken || req.accessToken != opts_.expectedAccessToken ||
                             !req.authorization.empty())
                          : req.authorization != "Bearer " + opts_.expectedToken)) {
    answer(407);
    return done();
  }
  target = DialHostPort(opts_.dialOverride.empty() ? connectTarget : opts_.dialOverride);
  if (target < 0) {
    answer(502);
    return done();
  }
  // afterHead goes out in the same write as the reply head, so the client can receive tunnel bytes
  // along with it.
  if (!WriteAll(ssl, "HTTP/1.1 200 Connection established\r\n\r\n" + opts_.afterHead)) return done();
  if (!rest.empty() && write(target, rest.data(), rest.size()) < 0) return done();
  bool clientOpen = true;
  for (;;) {
    // poll ignores a negative descriptor, so a client side that has ended no longer wakes the
    // loop.
    pollfd p[2] = {{clientOpen ? fd : -1, POLLIN, 0}, {target, POLLIN, 0}};
    // Bytes already decrypted inside the TLS library are invisible to poll, which could then block
    // with data in hand. When poll is skipped, revents stay zero and only the client branch runs.
    if (SSL_pending(ssl) == 0 && poll(p, 2, -1) < 0) break;
    if (clientOpen && (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) continue;
        clientOpen = false;
        // Passes on only the end of the client's input; the target's remaining output still flows
        // back until it closes.
        shutdown(target, SHUT_WR);
      } else if (write(target, buf, n) < 0) {
        break;
      }
      continue;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(target, buf, sizeof buf);
      if (n <= 0) break;
      if (!WriteAll(ssl, std::string(buf, n))) break;
    }
  }
  done();
}

}  // namespace sandbox
