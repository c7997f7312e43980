// What the local proxy parses from outside: request targets (clients) and
// reply heads (the gateway agent and destinations). Either parses or fails
// cleanly; what parses keeps its invariants.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "gopkg/local_proxy/local_proxy.h"

namespace lp = vek::local_proxy;

namespace {

// The bytes of one input, then the end of stream.
class MemoryConn : public lp::Conn {
 public:
  explicit MemoryConn(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), std::min<size_t>(data_.size(), 977));  // odd pieces
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  errors::Error Write(std::string_view) override { return {}; }
  errors::Error Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  errors::Error SetDeadline(lp::Deadline) override { return {}; }
  errors::Error SetReadDeadline(lp::Deadline) override { return {}; }
  errors::Error SetWriteDeadline(lp::Deadline) override { return {}; }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      auto t = lp::ParseTarget(text, data[0] % 3 == 0);
      if (!t) return 0;
      for (char c : t->host) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) std::abort();
      }
      for (char c : t->port) {
        if (c < '0' || c > '9') std::abort();
      }
      if (t->port.size() > 5) std::abort();
      if (!t->scheme.empty() && (t->path.empty() || t->path[0] != '/')) std::abort();
      // The joined form parses back to the same host and port.
      if (!t->host.empty() && !t->port.empty()) {
        auto again = lp::ParseTarget(lp::JoinHostPort(t->host, t->port), true);
        if (!again || again->host != t->host || again->port != t->port) std::abort();
      }
      return 0;
    }
    default: {
      MemoryConn conn(text);
      lp::BufferedReader rdr(lp::kMaxHeadBytes);
      auto head = lp::ReadReplyHead(conn, rdr);
      if (head && rdr.buf.size() > text.size()) std::abort();
      return 0;
    }
  }
}
