// What the tests of the REST client and the cloud bindings share: stand-ins
// for the settings manager and the token store, a recorder of the service's
// log files, a scripted Client, and a tiny loopback HTTP server that keeps
// every request it reads.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/common/net_test_util.h"
#include "tests/unit/test_util.h"

namespace httpclient_test {

// Replaces the services around the REST client with in-memory or loopback ones, so that a test can
// script answers and then inspect what was asked. FakeClient answers at the interface, without a
// network; LoopbackServer answers over real sockets, on one thread that reads a request, records
// it, runs the handler and writes the reply before it accepts another connection. Logs points the
// real loggers at files and reads them back as JSON. FakeAdminConfig and LoopbackServer lock the
// state that threads share; FakeTokens and FakeClient have no lock, so concurrent use needs
// outside ordering.
class FakeAdminConfig : public vek::config::AdminConfigManager {
 public:
  vek::config::AdminConfig Get() override {
    std::lock_guard g(mu_);
    return cfg_;
  }
  // Takes mu_ itself, and std::mutex is not recursive, so callers such as SetConfig must not hold
  // the lock.
  void Set(vek::config::AdminConfig cfg) {
    std::lock_guard g(mu_);
    cfg_ = std::move(cfg);
  }
  errors::Error Load() override { return {}; }
  std::string RegistrationTrustProviderURL() override { return ""; }
  std::string ResourceBin() override { return ""; }
  errors::Error SetConfig(vek::config::AdminConfig cfg) override {
    Set(std::move(cfg));
    return {};
  }
  void SetProxy(const context::Context&, const std::string& proxy) override {
    std::lock_guard g(mu_);
    cfg_.proxy = proxy;
  }
  void SetRegistrationTrustProviderURL(const std::string&) override {}
  void SetResourceBin(const std::string&) override {}
  errors::Error SetSnFallback(vek::config::FetchMethod) override { return {}; }
  errors::Error SetURLFilteringCertificates(std::vector<vek::config::CertificateConfig>) override { return {}; }
  errors::Error SetVersion(const std::string&) override { return {}; }

 private:
  std::mutex mu_;
  vek::config::AdminConfig cfg_;
};

class FakeTokens : public vek::config::TokenManager {
 public:
  explicit FakeTokens(std::string reporting = "") { tokens_.reporting = std::move(reporting); }
  vek::config::Tokens GetTokens() const override { return tokens_; }
  // Valid means just non-empty here; neither expiry nor content is looked at.
  bool IsReportingTokenValid() const override { return !tokens_.reporting.empty(); }
  errors::Error Load() override { return {}; }
  // The callback is dropped, so SetReportingToken below notifies nobody.
  void OnReportingTokenChanged(vek::config::TokenChangeCallback) override {}
  errors::Error SetAccessToken(const context::Context&, const std::string& t) override {
    tokens_.access = t;
    return {};
  }
  errors::Error SetReportingToken(const context::Context&, const std::string& t) override {
    tokens_.reporting = t;
    return {};
  }

 private:
  vek::config::Tokens tokens_;
};

// The four service logs in a temporary directory, at debug level.
class Logs {
 public:
  Logs() {
    // EXPECT, since ASSERT expands to a return statement that a constructor cannot hold. An error
    // that converts to false is success.
    EXPECT_FALSE(vek::logger::SetupLogger(false, path("server"), path("network"), path("features"), path("api")));
    vek::logger::SetAllLoggersLevel(context::Background(), vek::logger::Level::kDebug);
  }
  std::string path(const std::string& name) const { return (dir_.path() / (name + ".log")).string(); }
  // The entries of one log, one JSON object each.
  std::vector<json::Value> Entries(const std::string& name) const {
    std::vector<json::Value> out;
    std::ifstream f(path(name));
    std::string line;
    while (std::getline(f, line)) {
      // A line that is not JSON is skipped without a failure, and a file that cannot be opened
      // yields an empty list.
      if (auto v = json::Parse(line)) out.push_back(*v);
    }
    return out;
  }
  std::vector<json::Value> WithMessage(const std::string& name, const std::string& msg) const {
    std::vector<json::Value> out;
    for (auto& e : Entries(name)) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }
  // Every log's text together.
  std::string All() const {
    std::string out;
    // The texts are joined in this fixed order, so positions across logs say nothing about time.
    for (const char* n : {"server", "network", "features", "api"}) {
      std::ifstream f(path(n));
      std::stringstream ss;
      ss << f.rdbuf();
      out += ss.str();
    }
    return out;
  }

 private:
  testutil::TempDir dir_{"httpclient-logs"};
};

// A Client that keeps every call and answers from a script in order; once
// it is used up the last answer repeats.
class FakeClient : public vek::httpclient::Client {
 public:
  struct Call {
    std::string method, url;
    vek::httpclient::Body body;
    vek::httpclient::Header headers;
  };
  using Answer = Result<vek::httpclient::Reply>;

  void Answer200(std::string body) { answers_.push_back(vek::httpclient::Reply{200, std::move(body)}); }
  void AnswerStatus(int status, std::string body) {
    answers_.push_back(vek::httpclient::Reply{status, std::move(body)});
  }
  void AnswerError(errors::Error err) { answers_.push_back(Fail(std::move(err))); }

  Answer Delete(const context::Context&, const std::string& url, const vek::httpclient::Header& h) override {
    return take("DELETE", url, {}, h);
  }
  Answer Get(const context::Context&, const std::string& url, const vek::httpclient::Header& h) override {
    return take("GET", url, {}, h);
  }
  Answer Post(const context::Context&, const std::string& url, const vek::httpclient::Body& body,
              const vek::httpclient::Header& h) override {
    return take("POST", url, body, h);
  }
  Answer Put(const context::Context&, const std::string& url, const vek::httpclient::Body& body,
             const vek::httpclient::Header& h) override {
    return take("PUT", url, body, h);
  }

  // In call order, including calls that were answered with an error.
  std::vector<Call> calls;

 private:
  // Records first, then answers. With 500 and 200 scripted, three calls get 500, 200 and 200.
  Answer take(const std::string& method, const std::string& url, const vek::httpclient::Body& body,
              const vek::httpclient::Header& h) {
    calls.push_back({method, url, body, h});
    if (!answers_.empty()) {
      last_ = answers_.front();
      answers_.pop_front();
    }
    return last_;
  }
  std::deque<Answer> answers_;
  // The answer while nothing has been scripted yet.
  Answer last_ = vek::httpclient::Reply{200, "{}"};
};

// One HTTP/1.1 request as the server read it.
struct SeenRequest {
  // head holds the request line and the header lines, each with its CRLF, without the blank line
  // that ends them.
  std::string method, target, head, body;
  // The value of a header (name compared without case), "" when absent.
  std::string Header(std::string_view name) const {
    // The first match wins. A request line such as "GET /x HTTP/1.1" has no colon and is passed
    // over.
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string n = line.substr(0, colon);
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) {
        std::string v = line.substr(colon + 1);
        // For a blank value the search gives npos, and erasing npos characters leaves "".
        v.erase(0, v.find_first_not_of(' '));
        return v;
      }
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    // The newline anchors the name at a line start, so "Type" does not match "Content-Type:".
    // Unlike Header, this tells an empty header from an absent one.
    std::string needle = "\n" + std::string(name) + ":";
    std::string h = "\n" + head;
    auto lowerIt = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lowerIt(h).find(lowerIt(needle)) != std::string::npos;
  }
};

// A plain-HTTP server on a free loopback port. handle(request) gives the raw
// reply to write, or "" to close the connection without one. One request a
// connection (the reply closes it unless it says otherwise).
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  explicit LoopbackServer(Handler handle) : handle_(std::move(handle)) {
    fd_ = vek::testutil::ListenLoopback(port_);
    EXPECT_GE(fd_, 0);
    // Started last, once the descriptor and port are set, because loop() uses the descriptor at
    // once.
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    // Wakes the poll in loop(). The join comes before the close so that the thread cannot touch a
    // closed or reused descriptor.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  // Counts accepted connections, so it can exceed the number of requests when a peer leaves before
  // its headers are complete.
  int Connections() const { return connections_; }

  // extra is whole header lines, each ending in CRLF. Reply(200, "hi") announces a Content-Length
  // of 2.
  static std::string Reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit bounds how long a set stop_ goes unnoticed.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    std::string data = vek::testutil::ReadUntil(c, std::chrono::seconds(5), "\r\n\r\n");
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return;
    SeenRequest r;
    // Adding 2 keeps the CRLF of the last header line, which the line-wise searches expect.
    r.head = data.substr(0, end + 2);
    std::istringstream first(r.head);
    first >> r.method >> r.target;
    r.body = data.substr(end + 4);
    std::string len = r.Header("Content-Length");
    size_t want = len.empty() ? 0 : std::stoul(len);
    // Part of the body may have come with the headers: with a length of 10 and 4 bytes here, 6
    // more are read.
    if (r.body.size() < want) r.body += vek::testutil::ReadFor(c, std::chrono::seconds(5), want - r.body.size());
    {
      // Recorded before the reply, so a client that has its answer finds its request in
      // Requests(). The lock ends before the handler runs, which may therefore call Requests()
      // itself.
      std::lock_guard g(mu_);
      seen_.push_back(r);
    }
    std::string reply = handle_(r);
    if (!reply.empty()) vek::testutil::SendAll(c, reply);
  }

  Handler handle_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// A JWT-shaped token whose payload is the given JSON text.
inline std::string TokenWithPayload(const std::string& payloadJSON) {
  // The outer parts are constants and the signature is not computed from the payload, so the token
  // suits code that reads the payload without verifying it. Raw URL encoding leaves out padding,
  // as JWT demands.
  return "eyJhbGciOiJIUzI1NiJ9." + encoding::EncodeBase64(payloadJSON, encoding::Base64::kRawURL) + ".c2ln";
}

}  // namespace httpclient_test
