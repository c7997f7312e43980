// What the tests of the local proxies and the agent watcher share: a recorder
// of what a logger writes, loopback listeners, and raw socket writes and
// reads with time limits. Header-only: the unit tests and the sandbox tests
// both include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/textlog/textlog.h"

namespace vek::testutil {

// Keeps every record a logger writes. The writer it hands to the logger
// shares the records, so a logger that outlives the recorder (threads that
// log after a test ended) stays sound.
class LogRecorder {
 public:
  LogRecorder() : s_(std::make_shared<State>()) {}

  std::unique_ptr<textlog::LogWriter> Writer() const { return std::make_unique<Sink>(s_); }
  void Attach(textlog::Logger& log, textlog::Level level = textlog::Level::INFO, const std::string& name = "mem") const {
    log.AddFilter(name, level, Writer());
  }

  std::vector<textlog::Record> Records() const {
    std::lock_guard g(s_->mu);
    return s_->recs;
  }
  // "LEVEL message", one a record.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(std::string(textlog::LevelName(r.level)) + " " + r.message);
    return out;
  }
  // The messages, one a line.
  std::string Text() const {
    std::string out;
    for (const auto& r : Records()) out += r.message + "\n";
    return out;
  }
  // Records whose message holds text (at level, when given).
  size_t Count(std::string_view text, std::optional<textlog::Level> level = std::nullopt) const {
    auto recs = Records();
    return std::count_if(recs.begin(), recs.end(), [&](const textlog::Record& r) {
      return r.message.find(text) != std::string::npos && (!level || r.level == *level);
    });
  }
  // Index of the first record whose message holds text, or -1.
  int IndexOf(std::string_view text) const {
    auto recs = Records();
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].message.find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // Whether a line ("LEVEL message") holding text comes within `within`: the
  // logger writes from a thread of its own, a little after the call.
  bool Logged(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(2)) const {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (const auto& l : Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<textlog::Record> recs;
  };
  class Sink : public textlog::LogWriter {
   public:
    explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void LogWrite(const textlog::Record& rec) override {
      std::lock_guard g(s_->mu);
      s_->recs.push_back(rec);
    }
    void Close() override {}

   private:
    std::shared_ptr<State> s_;
  };
  std::shared_ptr<State> s_;
};

// A new logger that lives as long as the process: threads of a proxy may
// still log after the test that started them ended.
inline std::shared_ptr<textlog::Logger> LastingLogger() {
  static std::mutex mu;
  static auto* all = new std::vector<std::shared_ptr<textlog::Logger>>;
  std::lock_guard g(mu);
  return all->emplace_back(std::make_shared<textlog::Logger>());
}

// A TCP listener on loopback: on port when it is not 0 (taken the way
// servers take it, TIME_WAIT no obstacle), else on a free one; port is set to
// the one bound. -1 when it cannot listen.
inline int ListenLoopback(uint16_t& port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// A loopback port that nothing listens on (at the time of the call).
inline uint16_t FreePort() {
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  if (fd >= 0) close(fd);
  return port;
}

// A client socket connected to port on loopback, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of data; false when the peer went away.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what fd sends until done(bytes so far) holds, the peer closes or
// `limit` passes.
template <class Done>
std::string ReadWhile(int fd, std::chrono::milliseconds limit, Done done) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `want` bytes arrived, the peer closed or the time ran out.
inline std::string ReadFor(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX) {
  return ReadWhile(fd, limit, [want](const std::string& s) { return s.size() >= want; });
}

// Reads until what arrived holds `until`, the peer closed or the time ran out.
inline std::string ReadUntil(int fd, std::chrono::milliseconds limit, std::string_view until) {
  return ReadWhile(fd, limit, [until](const std::string& s) { return s.find(until) != std::string::npos; });
}

// What fd receives until the peer closes it; nullopt when it is still open
// after `limit`.
inline std::optional<std::string> ReadToEnd(int fd, std::chrono::milliseconds limit) {
  std::string out = ReadFor(fd, limit);
  // That stops at the end of the stream or at the limit: tell them apart.
  pollfd p{fd, POLLIN, 0};
  char c;
  if (poll(&p, 1, 0) != 1 || recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return std::nullopt;
  return out;
}

// The reply to one raw request on a new connection to port: all the server
// sends until it closes or `limit` passes.
inline std::string Exchange(uint16_t port, std::string_view request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string out = SendAll(fd, request) ? ReadFor(fd, limit) : "";
  close(fd);
  return out;
}

// What follows the head of an HTTP message ("" without a whole head).
inline std::string Body(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// A loopback port that accepts TCP connections (the kernel's backlog) and
// never answers.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port = 0, int backlog = 16) : port_(port) {
    fd_ = ListenLoopback(port_, backlog);
    if (fd_ < 0) throw std::runtime_error("silent listener");
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  // Stops listening: later connects are refused.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_;
};

}  // namespace vek::testutil
