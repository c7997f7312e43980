/*
 * Exercises the login certificate checks, the login prompt and the TLS set-ups built from the
 * login files, with real files, sockets and handshakes. The fixture creates a directory holding
 * key, certificate and CA, starts a small HTTP service that plays the login service, and points
 * the code's global URL, clock and log sink at itself. The tests then change the files, the clock
 * or the service's answer and compare returned errors, user-visible lines and received requests.
 * The handshake tests run the two ends of a TCP pair on separate threads, because each end waits
 * for the other. Environment variables and globals are shared by the whole process, so these tests
 * depend on running one after another.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "cmd/vekproxy/cert.h"
#include "cmd/vekproxy/vekproxy.h"
#include "gopkg/local_proxy/tls_stream.h"
#include "tests/unit/vekproxy_http_standin.h"
#include "tests/unit/vekproxy_test_pki.h"

namespace {

namespace vp = vek::vekproxy;
namespace lp = vek::local_proxy;
namespace fs = std::filesystem;

constexpr time_t kNotBefore = 1893456000;  // 2030-01-01
constexpr time_t kNotAfter = 1924992000;   // 2031-01-01

// A login directory with the three files, a login service stand-in that
// answers with loginStatus, and the lines the user would see.
class LoginFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory;
    // leftovers from an earlier run are removed first.
    dir_ = fs::temp_directory_path() / ("vekproxy-cert-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    key = (dir_ / "login-key.pem").string();
    cert = (dir_ / "login-cert.pem").string();
    ca = (dir_ / "login-cacert.pem").string();
    caCert = pki::CA("Login CA");
    login = pki::Make({.cn = "user@example.test", .issuer = &caCert, .notBefore = kNotBefore, .notAfter = kNotAfter});
    Write(login);
    pki::WriteFile(ca, caCert.certPEM);
    // Routes on the start of the request head; the space after each path keeps longer paths from
    // matching. /moved redirects once to the login path, /loop redirects to itself, and /stuck
    // holds the connection for up to 3 s without a reply. Anything else gets loginStatus as it
    // stands at that moment.
    service_ = std::make_unique<standin::HTTPPeer>([this](int fd, const std::string& head) {
      if (head.starts_with("GET /moved ")) {
        vek::testutil::SendAll(fd, standin::HTTPPeer::Reply(302, "", "Location: /login_for_proxy\r\n"));
        return;
      }
      if (head.starts_with("GET /loop ")) {
        vek::testutil::SendAll(fd, standin::HTTPPeer::Reply(302, "", "Location: /loop\r\n"));
        return;
      }
      if (head.starts_with("GET /stuck ")) {
        vek::testutil::ReadFor(fd, std::chrono::seconds(3));
        return;
      }
      vek::testutil::SendAll(fd, standin::HTTPPeer::Reply(loginStatus.load(), "<html>login</html>"));
    });
    // Set once the service exists, because its address is part of the URL.
    vp::notifyLoginURL = "http://" + service_->Address() + "/login_for_proxy";
    vp::certNow = [this] { return now.load(); };
    vp::stderrLogger().SetSink([this](std::string_view line) {
      // Lines may arrive from other threads, so lines_ is touched under mu_ here and in Seen.
      std::lock_guard g(mu_);
      lines_ += std::string(line);
    });
  }
  void TearDown() override {
    // The sink and the clock capture this, so both are detached before the fixture goes away.
    vp::stderrLogger().SetSink(nullptr);
    vp::certNow = nullptr;
    service_.reset();
    fs::remove_all(dir_);
  }

  // Replaces the key and certificate together, so that the pair on disk matches. The CA file is
  // left alone.
  void Write(const pki::Cert& c) {
    pki::WriteFile(key, c.keyPEM);
    pki::WriteFile(cert, c.certPEM);
  }
  // What reached standard error, without the date and time in front.
  std::string Seen() {
    std::lock_guard g(mu_);
    std::string out;
    size_t at = 0;
    while (at < lines_.size()) {
      size_t nl = lines_.find('\n', at);
      // Skips the 20 characters of date, time and trailing space, and keeps the line break. This
      // relies on each recorded line having that prefix and ending in a line break.
      out += lines_.substr(at + 20, nl - at - 20 + 1);  // "2026/12/16 09:01:02 "
      at = nl + 1;
    }
    return out;
  }
  // Counts requests that reached the login path since the fixture was set up. The total only
  // grows, so callers compare it before and after.
  size_t Prompts() {
    size_t n = 0;
    for (const auto& h : service_->Heads()) n += h.starts_with("GET /login_for_proxy HTTP/1.1") ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::string key, cert, ca;
  pki::Cert caCert, login;
  // Atomic because the test changes it while the service's handler reads it.
  std::atomic<int> loginStatus{200};
  // Starts 100 seconds inside the certificate's validity, so a test that does not touch the clock
  // sees a valid certificate.
  std::atomic<time_t> now{kNotBefore + 100};
  std::unique_ptr<standin::HTTPPeer> service_;
  std::mutex mu_;
  std::string lines_;
};

TEST_F(LoginFiles, CheckCertDecidesAndPromptsOnlyWhenLoginHelps) {
  const std::string launching = "Launching a browser window so you can log into the VEK App\n";
  // The clock is set to at for each row. Both ends of the validity period are included, and one
  // second outside either fails. An empty stderrText also means that no prompt is sent: only an
  // expired certificate or a missing file leads to one, since a new login would not help with a
  // certificate that is not yet valid, malformed or too large.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    time_t at;
    std::string error;
    std::string stderrText;
  } cases[] = {
      {"valid", [] {}, kNotBefore + 100, "", ""},
      {"exactly at not-before", [] {}, kNotBefore, "", ""},
      {"exactly at not-after", [] {}, kNotAfter, "", ""},
      {"expired a second ago", [] {}, kNotAfter + 1, "certificate has expired",
       "User is not logged in: certificate has expired\n" + launching},
      {"not yet valid", [] {}, kNotBefore - 1, "certificate is not yet valid", ""},
      {"all missing: the CA is named", [&] { fs::remove(key), fs::remove(cert), fs::remove(ca); }, kNotBefore,
       "stat " + ca + ": no such file or directory",
       "User is not logged in: stat " + ca + ": no such file or directory\n" + launching},
      {"key missing", [&] { fs::remove(key); }, kNotBefore, "stat " + key + ": no such file or directory",
       "User is not logged in: stat " + key + ": no such file or directory\n" + launching},
      {"a key block where the certificate belongs", [&] { pki::WriteFile(cert, login.keyPEM); }, kNotBefore,
       "x509: malformed certificate", ""},
      {"no PEM at all", [&] { pki::WriteFile(cert, "not a certificate\n"); }, kNotBefore, "failed to decode PEM", ""},
      {"half written", [&] { pki::WriteFile(cert, login.certPEM.substr(0, login.certPEM.size() / 2)); }, kNotBefore,
       "failed to decode PEM", ""},
      {"a link to the certificate",
       [&] {
         // The real file moves aside and a link takes its name, so the check has to follow links
         // while still refusing a FIFO.
         fs::rename(cert, cert + ".real");
         fs::create_symlink(cert + ".real", cert);
       },
       kNotBefore, "", ""},
      {"a FIFO in its place", [&] { fs::remove(cert), ::mkfifo(cert.c_str(), 0600); }, kNotBefore,
       "open " + cert + ": not a regular file", ""},
      {"larger than a megabyte", [&] { pki::WriteFile(cert, login.certPEM + std::string(1 << 20, '\n')); },
       kNotBefore, "read " + cert + ": larger than 1048576 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from an empty directory, because earlier rows leave missing files, a link or
    // a FIFO behind. Writing to a left-over FIFO would block, and writing through the link would
    // change the wrong file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(login);
    pki::WriteFile(ca, caCert.certPEM);
    c.prepare();
    {
      std::lock_guard g(mu_);
      lines_.clear();
    }
    size_t before = Prompts();
    now = c.at;
    auto err = vp::CheckCert(key, cert, ca);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Compares the start only, as a message may go on with further detail. The printed text
      // below is compared in full.
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
    EXPECT_EQ(Seen(), c.stderrText);
    EXPECT_EQ(Prompts() - before, c.stderrText.empty() ? 0u : 1u);
  }
  // An empty path is reported as such, without the file system's own wording.
  EXPECT_EQ(vp::CheckCert("", cert, ca).Message(), "empty filename");
}

// Only a final 200 is a successful prompt; a failed prompt is shown and
// logged but the check still gives its own reason.
TEST_F(LoginFiles, PromptSucceedsOnlyOnAFinal200) {
  const std::string base = "http://" + service_->Address();
  // The status is what the service gives for the final request. /moved with 500 shows that the
  // redirect is followed and the last answer judged, and /loop never gets as far as its 200.
  struct Case {
    std::string path;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {"/login_for_proxy", 200, ""},
      {"/login_for_proxy", 400, "failed to get success response for notify login"},
      {"/login_for_proxy", 404, "failed to get success response for notify login"},
      {"/moved", 200, ""},
      {"/moved", 500, "failed to get success response for notify login"},
      {"/loop", 200, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    vp::notifyLoginURL = base + c.path;
    loginStatus = c.status;
    auto err = vp::notifyToLogin();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }

  // Now the same failure is reached through CheckCert: the missing key triggers the prompt and the
  // service answers 404.
  vp::notifyLoginURL = base + "/login_for_proxy";
  loginStatus = 404;
  fs::remove(key);
  {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  auto err = vp::CheckCert(key, cert, ca);
  // The caller gets the reason for the failed check; the failed prompt appears only among the
  // printed lines.
  EXPECT_EQ(err.Message(), "stat " + key + ": no such file or directory");
  EXPECT_NE(Seen().find("User login error: failed to get success response for notify login\n"), std::string::npos)
      << Seen();
}

// The prompt goes straight to the loopback service whatever proxy the
// environment names, and a service that never answers cannot hold it.
TEST_F(LoginFiles, PromptIgnoresProxyEnvironmentAndIsBounded) {
  vek::testutil::SilentListener deadProxy;
  ::setenv("http_proxy", ("http://" + deadProxy.Address()).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://" + deadProxy.Address()).c_str(), 1);
  // The variables name a listener other than the login service, so a prompt sent through it would
  // not come back with the service's 200.
  EXPECT_FALSE(vp::notifyToLogin());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");

  vp::notifyLoginURL = "http://" + service_->Address() + "/stuck";
  // The timeout is a global, so the old value is put back right after the call, before any check
  // can fail.
  auto saved = vp::notifyLoginTimeout;
  vp::notifyLoginTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto err = vp::notifyToLogin();
  auto took = std::chrono::steady_clock::now() - start;
  vp::notifyLoginTimeout = saved;
  EXPECT_TRUE(err);
  // The service holds the request for up to 3 s, so returning sooner shows that the 300 ms limit
  // ended the wait.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The client set-up: login key pair presented, the login CA and the system
// roots trusted, the host checked; its failures named.
TEST_F(LoginFiles, NewTLSConfigConnectsWithTheLoginCertificate) {
  // Handshakes need certificates that are valid today, so the clock moves to the present and a new
  // client pair replaces the one dated 2030.
  now = time(nullptr);
  auto fresh = pki::Client(caCert);
  Write(fresh);
  auto serverCert = pki::Server(caCert, {"service.test"});
  // This root is absent from the login CA file. It becomes trusted only through SSL_CERT_FILE,
  // which OpenSSL reads as the location of the default bundle.
  auto system = pki::CA("System Root");
  auto publicServer = pki::Server(system, {"public.test"});
  std::string systemFile = (dir_ / "system-roots.pem").string();
  pki::WriteFile(systemFile, system.certPEM);
  ::setenv("SSL_CERT_FILE", systemFile.c_str(), 1);

  // The first two rows cover the two sources of trust. The third uses a trusted chain but asks for
  // a host the certificate does not name.
  struct Case {
    const pki::Cert* server;
    std::string host;
    bool ok;
  } cases[] = {
      {&serverCert, "service.test", true},
      {&publicServer, "public.test", true},
      {&serverCert, "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cfg = vp::NewTLSConfig(key, cert, ca, c.host);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->serverName, c.host);
    auto [ct, st] = pki::TCPPair();
    auto client = lp::TLSStreamConn::Client(ct, *cfg);
    auto server = lp::TLSStreamConn::Server(st, pki::ServerCtx(*c.server, &caCert));
    // The server end runs on its own thread, since a handshake finishes only when both ends take
    // part. Capturing a copy of the pointer keeps the connection alive for that thread.
    auto hs = std::async(std::launch::async, [&, server = server] {
      auto e = server->Handshake();
      if (!e) (void)server->Write("ok");
      return e;
    });
    char b[2];
    // No handshake is called for explicitly: this first read has to complete it and then return
    // the two bytes the server writes. A refused certificate gives an error instead.
    auto n = client->Read(b);
    EXPECT_EQ(n.has_value() && *n == 2, c.ok) << (n ? "" : n.error().Message());
    (void)client->Close();
    // Collected after the client has closed, so a server still waiting for a client that gave up
    // is released.
    auto se = hs.get();
    // The server must have accepted the login certificate as well, as its context is built with
    // the login CA.
    if (c.ok) EXPECT_FALSE(se) << se.Message();
    (void)server->Close();
  }
  ::unsetenv("SSL_CERT_FILE");

  // Issued by the same CA but with its own key, so pairing its key with the fresh certificate is a
  // pure mismatch.
  auto other = pki::Client(caCert);
  struct Bad {
    std::function<void()> prepare;
    std::string error;
  } bad[] = {
      {[&] { pki::WriteFile(key, other.keyPEM); }, "tls: private key does not match public key"},
      {[&] { pki::WriteFile(ca, "junk"); }, "failed to decode ca cert pem"},
      {[&] { pki::WriteFile(ca, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       "x509: malformed certificate"},
      {[&] { fs::remove(key); }, "open " + key + ": no such file or directory"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    // Undoes the previous row's damage, so each failure has a single cause.
    Write(fresh);
    pki::WriteFile(ca, caCert.certPEM);
    b.prepare();
    // These faults are reported while the configuration is built, before there is a connection.
    auto cfg = vp::NewTLSConfig(key, cert, ca, "service.test");
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with(b.error)) << cfg.error().Message();
  }
}

// The system's roots are read only for a chain the login CA does not
// decide: a service under the login CA verifies without them, while a chain
// under a root of the bundle (even one that shares the login CA's name) or
// of the hashed directory verifies as it always did, and a chain under
// neither fails with the same reason.
TEST_F(LoginFiles, SystemRootsAreReadOnlyWhenTheLoginCADoesNotDecide) {
  now = time(nullptr);
  Write(pki::Client(caCert));
  auto bundleRoot = pki::CA("Bundle Root");
  auto sameName = pki::CA("Login CA");  // the login CA's name, another key
  auto dirRoot = pki::CA("Directory Root");
  auto stranger = pki::CA("Stranger Root");
  std::string bundle = (dir_ / "bundle.pem").string();
  // The bundle is simply two PEM blocks in a row. The second root shares the login CA's name, so a
  // match by name alone would pick the wrong key.
  pki::WriteFile(bundle, bundleRoot.certPEM + sameName.certPEM);
  fs::path certDir = dir_ / "certs";
  fs::create_directories(certDir);
  // OpenSSL looks up a CA directory by file name: the subject hash as eight hex digits, then a
  // number starting at 0 that tells equal hashes apart.
  pki::WriteFile((certDir / fmt::format("{:08x}.0", X509_subject_name_hash(dirRoot.cert.get()))).string(),
                 dirRoot.certPEM);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", certDir.c_str(), 1);

  // The expected loads follow from the chain: 0 when the login CA settles it, 1 as soon as it does
  // not, even if the root is then found in the directory or not at all. Repeating the first row at
  // the end shows that earlier loads do not change this.
  struct Case {
    const char* name;
    const pki::Cert* issuer;
    std::string error;  // empty: verifies
    int loads;          // stores the bundle went into
    bool sendsRoot = false;
  } cases[] = {
      {"under the login CA", &caCert, "", 0},
      {"under a bundle root", &bundleRoot, "", 1},
      {"under a bundle root named like the login CA", &sameName, "", 1},
      {"under a root of the hashed directory", &dirRoot, "", 1},
      {"under neither", &stranger, "tls: failed to verify certificate: unable to get local issuer certificate", 1},
      {"under neither, its root sent along", &stranger,
       "tls: failed to verify certificate: self-signed certificate in certificate chain", 1, true},
      {"under the login CA again", &caCert, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = pki::Server(*c.issuer, {"service.test"});
    // The counter keeps growing across configurations, so each row checks the difference.
    int before = vp::systemBundleLoads();
    auto cfg = vp::NewTLSConfig(key, cert, ca, "service.test");
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto [ct, st] = pki::TCPPair();
    auto client = lp::TLSStreamConn::Client(ct, *cfg);
    auto serverCtx = pki::ServerCtx(server, &caCert);
    // Sending the root along changes the reason: the chain is now complete but ends in an unknown
    // self-signed certificate, instead of lacking an issuer. The add1 form takes its own
    // reference, so the issuer keeps its certificate.
    if (c.sendsRoot) SSL_CTX_add1_chain_cert(serverCtx.get(), c.issuer->cert.get());
    auto peer = lp::TLSStreamConn::Server(st, serverCtx);
    auto hs = std::async(std::launch::async, [peer = peer] { return peer->Handshake(); });
    // The handshake is called directly here because the test compares its exact error text.
    auto err = client->Handshake();
    (void)client->Close();
    auto se = hs.get();
    (void)peer->Close();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(se) << se.Message();  // the login certificate was taken
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(vp::systemBundleLoads() - before, c.loads);
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

// Handshakes that share one configuration and need the bundle at the same
// moment put it into their store once, and each verifies.
TEST_F(LoginFiles, SharedConfigLoadsTheBundleOnceUnderConcurrentHandshakes) {
  now = time(nullptr);
  Write(pki::Client(caCert));
  auto bundleRoot = pki::CA("Bundle Root");
  std::string bundle = (dir_ / "bundle.pem").string();
  pki::WriteFile(bundle, bundleRoot.certPEM);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  auto server = pki::Server(bundleRoot, {"service.test"});
  auto serverCtx = pki::ServerCtx(server, &caCert);
  auto cfg = vp::NewTLSConfig(key, cert, ca, "service.test");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Read after the configuration is built, so only loads caused by the handshakes are counted.
  int before = vp::systemBundleLoads();
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 8; ++i) {
    // The threads share cfg and serverCtx by reference, and both outlive them, since every future
    // is waited for before the test ends.
    runs.push_back(std::async(std::launch::async, [&] {
      auto [ct, st] = pki::TCPPair();
      auto client = lp::TLSStreamConn::Client(ct, *cfg);
      auto peer = lp::TLSStreamConn::Server(st, serverCtx);
      auto hs = std::async(std::launch::async, [peer = peer] { return peer->Handshake(); });
      auto err = client->Handshake();
      (void)client->Close();
      (void)hs.get();
      (void)peer->Close();
      // The error text goes back through the future, so the comparison takes place on the test's
      // own thread.
      return err ? err.Message() : std::string();
    }));
  }
  // Waiting for all eight results also ensures that the count below is final.
  for (auto& r : runs) EXPECT_EQ(r.get(), "");
  EXPECT_EQ(vp::systemBundleLoads() - before, 1);
  ::unsetenv("SSL_CERT_FILE");
}

// The serial number of the last leaf certificate a client was shown.
std::atomic<long> lastPeerSerial{0};
// OpenSSL calls this during chain verification with the verdict so far. Depth 0 is the leaf, whose
// serial is stored. Returning ok unchanged leaves the verdict as it was. It is a plain function
// that cannot capture anything, which is why the serial lives in a global.
int RecordPeer(int ok, X509_STORE_CTX* ctx) {
  if (X509_STORE_CTX_get_error_depth(ctx) == 0) {
    lastPeerSerial = ASN1_INTEGER_get(X509_get0_serialNumber(X509_STORE_CTX_get_current_cert(ctx)));
  }
  return ok;
}

// The gateway's server set-up reads the key pair at every handshake: a
// renewed certificate is presented at the next one, a missing key fails
// only that handshake.
TEST_F(LoginFiles, DynamicServerConfigPresentsTheCurrentFiles) {
  // Two certificates for the same host; the test tells them apart by serial number alone.
  auto first = pki::Server(caCert, {"gateway.test"});
  auto renewed = pki::Server(caCert, {"gateway.test"});
  Write(first);
  // Built once and used for all the handshakes below, so any change in what is presented must come
  // from the files.
  auto ctx = vp::NewTLSConfigDynamic(key, cert, ca);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  auto clientCtx = pki::ClientCtx(caCert);
  SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, RecordPeer);

  // The serial of the certificate presented, or the two sides' errors.
  auto handshake = [&]() -> std::string {
    // Cleared first, so a handshake that shows no certificate cannot pass with the previous
    // serial.
    lastPeerSerial = 0;
    auto [ct, st] = pki::TCPPair();
    auto client = lp::TLSStreamConn::Client(ct, {clientCtx, "gateway.test"});
    auto server = lp::TLSStreamConn::Server(st, *ctx);
    auto hs = std::async(std::launch::async, [server = server] { return server->Handshake(); });
    auto err = client->Handshake();
    auto se = hs.get();
    (void)client->Close();
    (void)server->Close();
    // On failure both sides' messages are joined, because the missing file is known to the server
    // while the client sees only a failed handshake.
    return err ? "client: " + err.Message() + " / server: " + se.Message() : std::to_string(lastPeerSerial.load());
  };
  auto serial = [](const pki::Cert& c) {
    return std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(c.cert.get())));
  };
  EXPECT_EQ(handshake(), serial(first));
  // Only the files change here; the context stays the same.
  Write(renewed);
  EXPECT_EQ(handshake(), serial(renewed));
  fs::remove(key);
  std::string failed = handshake();
  EXPECT_NE(failed.find("open " + key + ": no such file or directory"), std::string::npos) << failed;
  // Restoring the files is enough to recover, so one failed handshake does not spoil the context.
  Write(first);
  EXPECT_EQ(handshake(), serial(first));

  // The CA, unlike the key pair, is read when the configuration is built, so a bad one is reported
  // at once.
  pki::WriteFile(ca, "junk");
  auto badCtx = vp::NewTLSConfigDynamic(key, cert, ca);
  ASSERT_FALSE(badCtx);
  EXPECT_EQ(badCtx.error().Message(), "failed to decode ca cert pem");
}

}  // namespace
