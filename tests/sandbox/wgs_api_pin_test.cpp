// The control API's certificate as callers see it: a small TLS listener
// presents it on the control API's port; openssl and curl look at it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "cmd/vekwgs/certificate.h"
#include "tests/sandbox/harness/command.h"
#include "tests/unit/test_util.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Serves TLS with one certificate on 127.0.0.1:8119 and answers every
// request with a short HTTP reply, one connection at a time.
class TLSListener {
 public:
  explicit TLSListener(const vek::wgs::CertPair& pair)
      : tls_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8119)) {
    tls_.use_certificate_chain(asio::buffer(pair.certPEM));
    tls_.use_private_key(asio::buffer(pair.keyPEM), ssl::context::pem);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TLSListener() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

 private:
  void Serve() {
    while (!stop_) {
      ssl::stream<tcp::socket> stream(io_, tls_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (ec || stop_) continue;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      char buf[4096];
      stream.read_some(asio::buffer(buf), ec);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      asio::write(stream, asio::buffer(reply), ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int ExitCode(const sandbox::CommandResult& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

TEST(WgsAPIPin, CallersSeeAndPinThePublishedCertificate) {
  auto pair = vek::wgs::SelfSignedCert();
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_FALSE(vek::wgs::publishCertificate(pair->certPEM));
  EXPECT_EQ(testutil::Mode(vek::wgs::kCertificatePath), 0644);
  EXPECT_EQ(testutil::ReadAll(vek::wgs::kCertificatePath), pair->certPEM);

  TLSListener listener(*pair);

  // What openssl s_client is shown in the handshake.
  auto shown = sandbox::Check({"openssl", "s_client", "-connect", "127.0.0.1:8119", "-servername", "127.0.0.1"},
                              {.input = ""});
  ASSERT_TRUE(shown) << shown.error().Message();
  auto fields = sandbox::Check({"openssl", "x509", "-noout", "-serial", "-subject", "-issuer", "-startdate", "-enddate",
                                "-ext", "subjectAltName,keyUsage,extendedKeyUsage,basicConstraints"},
                               {.input = *shown});
  ASSERT_TRUE(fields) << fields.error().Message();
  const std::string& f = *fields;
  std::string cn = vek::wgs::getCommonName();
  EXPECT_NE(f.find("serial=01\n"), std::string::npos) << f;
  EXPECT_NE(f.find("subject=CN = " + cn + "\n"), std::string::npos) << f;
  EXPECT_NE(f.find("issuer=CN = " + cn + "\n"), std::string::npos) << f;
  EXPECT_NE(f.find("IP Address:127.0.0.1"), std::string::npos) << f;
  EXPECT_EQ(f.find("DNS:"), std::string::npos) << f;
  EXPECT_EQ(f.find("Basic Constraints"), std::string::npos) << f;
  EXPECT_NE(f.find("Digital Signature, Key Encipherment"), std::string::npos) << f;
  EXPECT_NE(f.find("TLS Web Server Authentication"), std::string::npos) << f;
  // The sandbox's loopback carries ::1 as well.
  if (auto lo = sandbox::Check({"ip", "-6", "addr", "show", "dev", "lo"}); lo && lo->find("::1/128") != std::string::npos) {
    EXPECT_NE(f.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << f;
  }
  // Ten years (3650 days) from now: the end date's year is ten years on.
  auto start = f.find("notBefore="), end = f.find("notAfter=");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  auto year = [&](size_t at) { return std::stoi(f.substr(f.find(" GMT", at) - 4, 4)); };
  EXPECT_GE(year(end) - year(start), 9) << f;

  // A caller that pins the published certificate gets through.
  auto good = sandbox::Run({"curl", "-sS", "--max-time", "10", "--cacert", vek::wgs::kCertificatePath,
                            "https://127.0.0.1:8119/tun/testme"});
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(ExitCode(*good), 0) << good->err;
  EXPECT_EQ(good->out, "ok");

  // One that pins the certificate of an earlier start is refused in the
  // handshake (curl: peer certificate cannot be authenticated).
  auto old = vek::wgs::SelfSignedCert();
  ASSERT_TRUE(old);
  testutil::TempDir dir("wgs-pin");
  auto oldPath = (dir.path() / "old.pem").string();
  ASSERT_FALSE(fileutil::WriteFileAtomic(oldPath, old->certPEM, {.mode = 0644}));
  auto bad = sandbox::Run({"curl", "-sS", "--max-time", "10", "--cacert", oldPath, "https://127.0.0.1:8119/tun/testme"});
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(ExitCode(*bad), 60) << bad->err;
  EXPECT_EQ(bad->out, "");
}

}  // namespace
