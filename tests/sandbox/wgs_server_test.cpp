// The control API server on 127.0.0.1:8119 as its callers meet it: curl with
// an independent signer (openssl dgst), openssl s_client for the
// certificate, and pinning of the published certificate.
#include "cmd/vekwgs/server.h"

#include <gtest/gtest.h>

#include "base/httpdate/httpdate.h"
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/vekwgs/certificate.h"
#include "tests/sandbox/harness/command.h"
#include "tests/unit/wgs_null_provider.h"
#include "tests/unit/test_util.h"

namespace {

using namespace vek::wgs;
using namespace std::chrono_literals;

const std::string kKey = "Mn4bVc7xZl1kJh3gFd";  // 18 characters
const std::string kBase = "https://127.0.0.1:8119";

// A provider with nothing behind it: answers empty records and counts the
// tunnel deletions.
class QuietProvider : public testutil::NullProvider {
 public:
  // Atomic because the server's handlers write these counters while the test thread reads them.
  std::atomic<int> deletes{0};
  std::atomic<size_t> bloomBytes{0};
  // When set, DeleteTunnels waits for ReleaseDelete.
  bool blockDelete = false;

  // Returns once a handler is inside DeleteTunnels. It has no time limit and entered_ is only set
  // when blockDelete is true, so calling it without blockDelete would wait forever.
  void WaitDeleteEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  // released_ is never reset, so one release also lets every later delete pass without waiting.
  void ReleaseDelete() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The count goes up before the wait, so a delete that is still blocked is already counted.
  // blockDelete is a plain bool read on the handler's thread, so a test has to set it before it
  // starts the server.
  void DeleteTunnels() override {
    ++deletes;
    if (!blockDelete) return;
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  // Keeps only the size of what arrives, which is enough to tell whether the handler decoded the
  // whole body. The empty Error means success.
  errors::Error SetAppDiscoveryDomainBloomFilter(const std::string& bytes) override {
    bloomBytes = bytes.size();
    return {};
  }

 private:
  // mu_ guards entered_ and released_. One condition variable carries both signals, so each waiter
  // re-checks its own flag after a wake-up.
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

ServerSettings Settings() {
  ServerSettings s;
  s.signatureKey = kKey;
  return s;
}

sandbox::RunOptions Input(std::string text) {
  sandbox::RunOptions o;
  o.input = std::move(text);
  return o;
}

// A bare TCP connect with no TLS handshake; the socket closes on return. The error_code overload
// turns a refused connection into false instead of an exception.
bool Listening() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), 8119}, ec);
  return !ec;
}

// A server started on its own thread; stopped and joined when it goes.
class Running {
 public:
  // Throws on failure because gtest's ASSERT macros cannot be used in a constructor. The thread
  // starts after srv_ is filled, since it dereferences it, and it captures this, so the object has
  // to stay where it is. The poll gives the listener at least 500 x 20 ms = 10 s and then goes on
  // without an error, leaving a failed start to show up in the test's own requests.
  explicit Running(std::shared_ptr<Provider> p) {
    auto s = NewServer(std::move(p), "8119", Settings());
    if (!s) throw std::runtime_error(s.error().Message());
    srv_.emplace(std::move(*s));
    thread_ = std::thread([this] { result_ = serverStart(*srv_); });
    for (int i = 0; i < 500 && !Listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Running() {
    auto ignored = Stop();
    (void)ignored;
  }
  // The join comes before result_ is read, because the server thread writes it when serverStart
  // returns. A second call finds nothing to join and returns the stored result, which lets a test
  // stop the server itself and leave the destructor to call this again.
  errors::Error Stop() {
    if (thread_.joinable()) {
      srv_->Shutdown();
      thread_.join();
    }
    return result_;
  }

 private:
  // Optional because the server only exists once NewServer has succeeded in the constructor's
  // body.
  std::optional<server> srv_;
  std::thread thread_;
  errors::Error result_;
};


// openssl dgst -sha256 -hmac <key> -binary | base64, over text.
std::string OpensslSign(const std::string& key, const std::string& text) {
  // The MAC is raw binary and can hold zero bytes, so it travels as a std::string through standard
  // input and not as an argument.
  auto mac = sandbox::Check({"openssl", "dgst", "-sha256", "-hmac", key, "-binary"}, Input(text));
  EXPECT_TRUE(mac) << mac.error().Message();
  // -w0 turns off line wrapping and the final line feed, so the text fits in a header value as it
  // is.
  auto b64 = sandbox::Check({"base64", "-w0"}, Input(mac.value_or("")));
  EXPECT_TRUE(b64) << b64.error().Message();
  return b64.value_or("");
}

std::string AdminAuthorization(const std::string& sig, const std::string& alg = "hmac-sha256",
                               const std::string& extra = "") {
  // headers="date" declares that only the Date header is signed. The signature must therefore
  // cover exactly "date: " plus the value sent in Date, or it will not verify. extra lands after
  // the closing quote of the signature, which is how the malformed case adds a parameter.
  return "Authorization: Signature keyId=\"KeyId\",algorithm=\"" + alg + "\",headers=\"date\",signature=\"" + sig +
         "\"" + extra;
}

struct Reply {
  // Stays -1 when curl could not be run or did not exit normally. HTTP errors such as 403 still
  // give 0, because curl is run without its fail option; a non-zero code means the transfer itself
  // failed.
  int exit = -1;
  int status = 0;
  std::string body;
  std::string err;
};

// curl pinning pem; the status comes after the body on a line of its own.
Reply Curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
           const std::string& pem = kCertificatePath, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", pem, "-X", method,
                                   "-o", "-", "-w", "\n%{http_code}"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  // extra goes before the main URL, so it may hold another URL as well as options. curl then
  // fetches that one first, and both replies end up in the same output.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(kBase + path);
  Reply r;
  auto out = sandbox::Run(argv);
  if (!out) {
    ADD_FAILURE() << out.error().Message();
    return r;
  }
  r.exit = WIFEXITED(out->status) ? WEXITSTATUS(out->status) : -1;
  r.err = out->err;
  // Splits at the last line feed because the body may contain its own. For a JSON reply the output
  // ends in "}\n\n200": the body keeps "}\n" and the status is 200.
  auto nl = out->out.rfind('\n');
  if (nl != std::string::npos) {
    r.body = out->out.substr(0, nl);
    r.status = std::atoi(out->out.c_str() + nl + 1);
  }
  return r;
}

TEST(WgsServer, SignatureTableAgainstAnIndependentSigner) {
  auto provider = std::make_shared<QuietProvider>();
  Running server(provider);

  const std::string date = httpdate::Format(std::chrono::system_clock::now());
  // Signed correctly for its own date in the table below, so only its age can cause the refusal.
  const std::string stale = httpdate::Format(std::chrono::system_clock::now() - 10min);
  const std::string good = OpensslSign(kKey, "date: " + date);
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;  // the whole body when it starts with '{' or a plain reply; else a part of it
  };
  // Builds the expected text with the server's own error builder, so a case fixes the code and the
  // message but not the JSON layout.
  auto err = [](int64_t code, const std::string& d) {
    return json::Dump(json::ToValue(bldJSONError(code, d)));
  };
  // Each refused row differs from the valid request in one respect. The unknown path carries no
  // signature and still gets 404, not the 400 of the "missing" row, so the path is settled before
  // the signature is looked at. The wrong key differs from kKey in its first character only.
  const std::vector<Case> cases = {
      {"missing", "GET", "/tun/baseconfig", {"Date: " + date}, 400,
       err(1002, "No Signature header found in request")},
      {"malformed", "GET", "/tun/baseconfig", {"Date: " + date, AdminAuthorization(good, "hmac-sha256", ",created=\"1\"")},
       400, err(1002, "Unexpected key in signature 'created'")},
      {"wrong key", "GET", "/tun/baseconfig",
       {"Date: " + date, AdminAuthorization(OpensslSign("Xn4bVc7xZl1kJh3gFd", "date: " + date))}, 403, ""},
      {"stale date", "GET", "/tun/baseconfig",
       {"Date: " + stale, AdminAuthorization(OpensslSign(kKey, "date: " + stale))}, 403, ""},
      {"unsupported algorithm", "GET", "/tun/baseconfig", {"Date: " + date, AdminAuthorization(good, "hmac-md5")}, 400,
       err(1002, "Unknown Algorithm")},
      {"wrong method", "GET", "/vantor/list", {"Date: " + date, AdminAuthorization(good)}, 405,
       err(1002, "got unsupported request method:GET")},
      {"unknown path", "GET", "/tun/config/", {}, 404, "404 page not found"},
      {"valid", "GET", "/tun/baseconfig", {"Date: " + date, AdminAuthorization(good)}, 200,
       R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null})"},
      {"valid delete", "DELETE", "/tun/delete", {"Date: " + date, AdminAuthorization(good)}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.method, c.path, c.headers);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.status, c.status);
    // The rows with 403 leave their body empty and only the error code is compared, so the wording
    // of the message is free.
    if (c.status == 403) {
      auto v = json::Parse(r.body);
      ASSERT_TRUE(v) << r.body;
      EXPECT_EQ((*v)["error_code"], 1002);
    } else {
      // JSON replies end with a line feed.
      EXPECT_EQ(r.body, c.body.empty() ? "" : c.body + "\n");
    }
  }
  // One delete in the table is valid, and it must have reached the provider exactly once.
  EXPECT_EQ(provider->deletes, 1);
}

TEST(WgsServer, LargeBodiesGetContinueAndOversizedOnesAre413) {
  auto provider = std::make_shared<QuietProvider>();
  Running server(provider);
  testutil::TempDir dir("wgs-big");
  const std::string date = httpdate::Format(std::chrono::system_clock::now());
  const std::vector<std::string> auth = {"Date: " + date, AdminAuthorization(OpensslSign(kKey, "date: " + date))};

  // curl asks for 100 Continue before a body of more than 1 MiB.
  auto filter = (dir.path() / "filter.json").string();
  ASSERT_FALSE(fileutil::WriteFileAtomic(filter, "{\"data\":\"" + std::string(size_t{3} << 20, 'A') + "\"}"));
  auto r = Curl("POST", "/discovery/filter", auth, kCertificatePath, {"-v", "--data-binary", "@" + filter});
  EXPECT_EQ(r.status, 200) << r.err;
  EXPECT_NE(r.err.find("HTTP/1.1 100 Continue"), std::string::npos) << r.err;
  // The data is base64 text: 3145728 characters, a multiple of four and without padding, decode to
  // 3145728 / 4 * 3 = 2359296 bytes.
  EXPECT_EQ(provider->bloomBytes, (size_t{3} << 20) / 4 * 3);

  // A body over 16 MiB is refused before it is read, with or without Expect.
  auto big = (dir.path() / "big").string();
  // 16777217 bytes, one more than 16 MiB, to hit the edge of the limit.
  ASSERT_FALSE(fileutil::WriteFileAtomic(big, std::string((size_t{16} << 20) + 1, 'a')));
  // A header name with nothing after the colon makes curl leave that header out, so the second
  // round sends the body without waiting for a 100 Continue.
  for (std::string expect : {"Expect: 100-continue", "Expect:"}) {
    SCOPED_TRACE(expect);
    auto auth2 = auth;
    auth2.push_back(expect);
    r = Curl("POST", "/tun/baseconfig", auth2, kCertificatePath, {"--data-binary", "@" + big});
    EXPECT_EQ(r.status, 413) << r.err;
  }
}

TEST(WgsServer, ABlockedHandlerDoesNotHoldUpOtherConnections) {
  auto provider = std::make_shared<QuietProvider>();
  provider->blockDelete = true;
  Running server(provider);
  const std::string date = httpdate::Format(std::chrono::system_clock::now());
  const std::string auth = AdminAuthorization(OpensslSign(kKey, "date: " + date));
  // Runs in the background. The body goes to /dev/null, so the process's output is the status code
  // alone.
  auto slow = sandbox::Process::Start({"curl", "-sS", "--max-time", "60", "--cacert", kCertificatePath, "-X", "DELETE",
                                       "-o", "/dev/null", "-w", "%{http_code}", "-H", "Date: " + date, "-H", auth,
                                       kBase + "/tun/delete"});
  ASSERT_TRUE(slow) << slow.error().Message();
  // Without this wait the requests below could finish before the delete has begun, and the test
  // would pass without showing anything.
  provider->WaitDeleteEntered();

  // Two requests over one kept-alive connection while the delete waits.
  auto r = Curl("GET", "/tun/testme", {"Date: " + date, auth}, kCertificatePath,
                {"-v", kBase + "/tun/tunnelstatus"});
  // From here to the release the checks are EXPECTs: an early return would leave the handler
  // waiting in DeleteTunnels while the server is being stopped.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_NE(r.body.find("korvath-vek-wgs v1.0.0"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"status":"NotConfigured","service_tunnel_id":""})"), std::string::npos) << r.body;
  // No exit status yet, so the delete was still pending while the other two requests were
  // answered.
  EXPECT_FALSE(slow->Status());

  provider->ReleaseDelete();
  // Waits at least 3000 x 10 ms = 30 s, well within the 60 s that curl allows itself.
  for (int i = 0; i < 3000 && !slow->Status(); ++i) std::this_thread::sleep_for(10ms);
  auto status = slow->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(slow->Output(), "200");
}

// The certificate of the PEM text (the first one in it), normalised by openssl.
std::string CertOf(const std::string& text) {
  // openssl x509 skips the text around the PEM block, so s_client's long output and the plain
  // certificate file reduce to the same form and can be compared as strings.
  auto out = sandbox::Check({"openssl", "x509"}, Input(text));
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

TEST(WgsServer, PublishedCertificateIsShownAndPinnedAndNewAtEachStart) {
  std::string first;
  {
    // The inner scope stops this server before the second one starts, as both need port 8119.
    Running server(std::make_shared<QuietProvider>());
    first = testutil::ReadAll(kCertificatePath);
    ASSERT_NE(first.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(testutil::Mode(kCertificatePath), 0644);

    // The empty input makes s_client leave after the handshake instead of waiting for something to
    // send. It offers h2 first, so the http/1.1 checked below is the server's choice.
    auto shown = sandbox::Check({"openssl", "s_client", "-connect", "127.0.0.1:8119", "-alpn", "h2,http/1.1"},
                                Input(""));
    ASSERT_TRUE(shown) << shown.error().Message();
    EXPECT_EQ(CertOf(*shown), CertOf(first));
    EXPECT_NE(shown->find("ALPN protocol: http/1.1"), std::string::npos) << *shown;
    auto fields = sandbox::Check({"openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName"}, Input(*shown));
    ASSERT_TRUE(fields) << fields.error().Message();
    EXPECT_NE(fields->find("subject=CN = " + getCommonName() + "\n"), std::string::npos) << *fields;
    EXPECT_NE(fields->find("IP Address:127.0.0.1"), std::string::npos) << *fields;

    // TLS 1.1 is not offered.
    auto old = sandbox::Run({"openssl", "s_client", "-connect", "127.0.0.1:8119", "-tls1_1"}, Input(""));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->Ok());

    const std::string date = httpdate::Format(std::chrono::system_clock::now());
    const std::vector<std::string> auth = {"Date: " + date, AdminAuthorization(OpensslSign(kKey, "date: " + date))};
    auto r = Curl("GET", "/tun/testme", auth);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.body, "korvath-vek-wgs v1.0.0");

    // A caller pinning another certificate is refused in the handshake.
    auto other = SelfSignedCert();
    ASSERT_TRUE(other);
    testutil::TempDir dir("wgs-pin");
    auto otherPath = (dir.path() / "other.pem").string();
    ASSERT_FALSE(fileutil::WriteFileAtomic(otherPath, other->certPEM, {.mode = 0644}));
    // 60 is curl's exit code for a server certificate it cannot verify.
    EXPECT_EQ(Curl("GET", "/tun/testme", auth, otherPath).exit, 60);
  }
  // The next start publishes a new certificate; a caller still pinning the
  // first one fails until it reads the file again.
  testutil::TempDir dir("wgs-pin2");
  auto firstPath = (dir.path() / "first.pem").string();
  // A copy of the first certificate is needed because the next start replaces the file at
  // kCertificatePath.
  ASSERT_FALSE(fileutil::WriteFileAtomic(firstPath, first, {.mode = 0644}));
  Running server(std::make_shared<QuietProvider>());
  std::string second = testutil::ReadAll(kCertificatePath);
  EXPECT_NE(CertOf(second), CertOf(first));
  const std::string date = httpdate::Format(std::chrono::system_clock::now());
  const std::vector<std::string> auth = {"Date: " + date, AdminAuthorization(OpensslSign(kKey, "date: " + date))};
  EXPECT_EQ(Curl("GET", "/tun/testme", auth, firstPath).exit, 60);
  EXPECT_EQ(Curl("GET", "/tun/testme", auth).status, 200);
}

TEST(WgsServer, StartFailsWhenThePortIsTakenAndShutdownEndsIt) {
  Running first(std::make_shared<QuietProvider>());
  ASSERT_TRUE(Listening());

  // Succeeds although the port is taken, because the address is only bound in serverStart.
  auto second = NewServer(std::make_shared<QuietProvider>(), "8119", Settings());
  ASSERT_TRUE(second) << second.error().Message();
  // Called on the test's own thread, so it has to return by itself when the bind fails.
  auto err = serverStart(*second);
  ASSERT_TRUE(err);
  // ErrServerClosed is the result of an orderly Shutdown, so callers can tell a failed start from
  // a normal end.
  EXPECT_FALSE(err.Is(ErrServerClosed));
  EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:8119: bind: Address already in use");

  // The first one still serves, and Shutdown makes its serverStart return,
  // also with a connection open that never finishes its handshake.
  EXPECT_TRUE(Listening());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket idle(io);
  // Connects and then sends nothing, so the server is left waiting for the TLS handshake to begin.
  idle.connect({boost::asio::ip::make_address("127.0.0.1"), 8119});
  // Stopped by hand to get the result, which the destructor would throw away.
  auto result = first.Stop();
  EXPECT_TRUE(result.Is(ErrServerClosed)) << result.Message();
  EXPECT_FALSE(Listening());
}

}  // namespace
