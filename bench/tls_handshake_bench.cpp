// What one TLS connection costs the client side in the TLS library alone,
// as a chained request of the URL-filtering proxy or a hosted-website
// request makes one: TCP connect on loopback, TLS 1.3 handshake (X25519, a
// P-256 certificate checked against one trusted root), one byte read (the
// server's session tickets come with it), close. The CPU column is the
// client thread's own time; a server thread in the same process answers.
// Resumed: every connection after the first offers the last session ticket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

struct Peer {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* server = nullptr;
  int listenFd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  Peer() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listenFd, 128);
    socklen_t len = sizeof sa;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop = true;
    shutdown(listenFd, SHUT_RDWR);
    thread.join();
    close(listenFd);
    SSL_CTX_free(server);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void Serve() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop) return;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = SSL_new(server);
      SSL_set_fd(ssl, fd);
      char b = 'x';
      if (SSL_accept(ssl) == 1 && SSL_write(ssl, &b, 1) == 1) (void)SSL_read(ssl, &b, 1);
      SSL_free(ssl);
      close(fd);
    }
  }
};

// The newest session ticket the server gave, as the proxies keep it.
SSL_SESSION* latest = nullptr;
int KeepLatest(SSL*, SSL_SESSION* sess) {
  if (latest) SSL_SESSION_free(latest);
  latest = sess;
  return 1;  // the reference is ours
}

void Handshakes(benchmark::State& state, bool resume) {
  Peer peer;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), peer.cert);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepLatest);
  int64_t resumed = 0;
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(peer.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      state.SkipWithError("connect");
      close(fd);
      break;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (resume && latest) SSL_set_session(ssl, latest);
    char b;
    if (SSL_connect(ssl) != 1 || SSL_read(ssl, &b, 1) != 1) {
      state.SkipWithError("handshake");
      SSL_free(ssl);
      close(fd);
      break;
    }
    resumed += SSL_session_reused(ssl);
    (void)SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  if (latest) SSL_SESSION_free(latest);
  latest = nullptr;
  SSL_CTX_free(ctx);
  state.counters["resumed"] = benchmark::Counter(static_cast<double>(resumed), benchmark::Counter::kAvgIterations);
}

void BM_TLSClientFullHandshake(benchmark::State& state) { Handshakes(state, false); }
void BM_TLSClientResumedHandshake(benchmark::State& state) { Handshakes(state, true); }
BENCHMARK(BM_TLSClientFullHandshake);
BENCHMARK(BM_TLSClientResumedHandshake);

}  // namespace
