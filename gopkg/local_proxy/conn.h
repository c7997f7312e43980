// Byte-stream connections of the local proxies: plain TCP (which can
// half-close), TLS client connections over TCP, and readerConn, a connection
// whose first bytes come from a reader that parsed a reply head on it.
//
// Every connection may be read on one thread and written on another at the
// same time. Close never frees the descriptor: it shuts the socket down, which
// wakes a thread waiting on it; the descriptor goes with the object.
//
// A connection that an event loop can drive gives the descriptor to wait on
// and reads and writes that never wait (TryRead, TryWrite); the blocking
// Read and Write behave the same whether or not it does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"

namespace vek::local_proxy {

using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} means none

// The outcome of a read or write that does not wait: n bytes moved, or
// nothing moved and the call is to be made again once the descriptor is
// ready for wait (POLLIN or POLLOUT; a TLS read may wait to write, a write to
// read), or an error. A read with n == 0, no wait and no error is the end of
// the stream.
struct TryIO {
  size_t n = 0;
  short wait = 0;
  errors::Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to buf.size() bytes; 0 means the peer's end of stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data.
  virtual errors::Error Write(std::string_view data) = 0;
  virtual errors::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual errors::Error SetDeadline(Deadline t) = 0;
  virtual errors::Error SetReadDeadline(Deadline t) = 0;
  virtual errors::Error SetWriteDeadline(Deadline t) = 0;

  // The descriptor an event loop waits on for TryRead and TryWrite, or -1
  // for a connection that can only be used through Read and Write.
  virtual int PollFd() const { return -1; }
  // A read or a write that never waits. One thread at a time may make them,
  // and not while a blocking Read or Write of the same direction runs.
  virtual TryIO TryRead(std::span<char> buf);
  virtual TryIO TryWrite(std::string_view data);
};

// A connection that can close one direction.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual errors::Error CloseRead() = 0;
  virtual errors::Error CloseWrite() = 0;
};

// A TCP connection on a descriptor of its own (non-blocking; waits use poll).
class TCPConn : public Conn, public HalfCloser {
 public:
  // Takes the descriptor.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  errors::Error Write(std::string_view data) override;
  errors::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  errors::Error SetDeadline(Deadline t) override;
  errors::Error SetReadDeadline(Deadline t) override;
  errors::Error SetWriteDeadline(Deadline t) override;
  errors::Error CloseRead() override;
  errors::Error CloseWrite() override;
  int PollFd() const override { return fd_; }
  TryIO TryRead(std::span<char> buf) override;
  TryIO TryWrite(std::string_view data) override;

  int Fd() const { return fd_; }
  // Waits until the descriptor is readable (events POLLIN) or writable
  // (POLLOUT), the deadline of that direction passes or the connection is
  // closed.
  errors::Error Wait(short events);

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0}, writeDeadline_{0};  // steady ticks, 0 none
};

// Dials host (a name or an address literal without brackets) on port, trying
// each address in turn; keepAlive sets the TCP keep-alive period. No time-out
// beyond the system's connect time-out, unless a deadline is given: then
// connecting ends with "i/o timeout" when it passes.
Result<std::unique_ptr<TCPConn>> DialTCP(const std::string& host, const std::string& port,
                                          std::chrono::seconds keepAlive, Deadline deadline = {});

// TLS client settings.
struct TLSConfig {
  std::shared_ptr<SSL_CTX> ctx;
  std::string serverName;
};

// Makes the client connections of ctx keep the sessions their servers give
// them (a bounded number) and offer the last one again to the same server
// name at the same address, so that a new connection there resumes the
// session instead of a full handshake. A session is kept only from a
// handshake whose certificate check passed, and forgotten when a handshake
// that offered it fails. Call before ctx is shared.
void EnableSessionResumption(SSL_CTX* ctx);

// A TLS client connection over TCP. It offers no half-close.
class TLSConn : public Conn {
 public:
  // Runs the handshake on tcp with the settings' server name checked against
  // the peer's certificate.
  static Result<std::unique_ptr<TLSConn>> Client(std::unique_ptr<TCPConn> tcp, const TLSConfig& cfg);
  ~TLSConn() override;

  Result<size_t> Read(std::span<char> buf) override;
  errors::Error Write(std::string_view data) override;
  errors::Error Close() override;
  std::string LocalAddr() const override { return tcp_->LocalAddr(); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }
  errors::Error SetDeadline(Deadline t) override { return tcp_->SetDeadline(t); }
  errors::Error SetReadDeadline(Deadline t) override { return tcp_->SetReadDeadline(t); }
  errors::Error SetWriteDeadline(Deadline t) override { return tcp_->SetWriteDeadline(t); }
  int PollFd() const override { return tcp_->Fd(); }
  // A write that has to wait is made again with at least the same bytes
  // (they may have moved in memory).
  TryIO TryRead(std::span<char> buf) override;
  TryIO TryWrite(std::string_view data) override;

 private:
  TLSConn(std::unique_ptr<TCPConn> tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  std::unique_ptr<TCPConn> tcp_;
  SSL* ssl_;
  std::mutex mu_;  // guards ssl_: OpenSSL allows one call at a time
  bool closed_ = false;
};

// A listening TCP socket (close-on-exec, address reuse) on host, an IP
// address literal without brackets ("localhost" stands for 127.0.0.1, empty
// for every IPv4 address), and port. Errors begin with where.
Result<int> ListenTCP(const std::string& host, unsigned port, const std::string& where);

// How a proxy takes connections from its listener.
struct AcceptOptions {
  // Descriptors that the connections leave free under the descriptor limit
  // for the rest of the process (its dials, log files, child pipes, the
  // runtime's own). A connection accepted with fewer left is closed at once,
  // so that those already open keep working. The limit is read at each
  // connection. 0 turns the check off.
  size_t descriptorHeadroom = 32;
  // The wait after an accept that failed for want of descriptors or memory:
  // from minBackoff, doubling up to maxBackoff.
  std::chrono::milliseconds minBackoff{5};
  std::chrono::milliseconds maxBackoff{1000};
};

// Accepts connections on listenFd (close-on-exec, TCP_NODELAY set) and hands
// each to serve, until closed() holds after the listener was shut down, or
// serve returns false: then it returns no error. Interrupted and aborted
// accepts are retried; a shortage of descriptors or memory backs off, and a
// connection that would eat into the descriptor headroom is closed; each
// such episode is logged when it begins and when it ends, on log, with name
// in front. Any other accept failure is returned. The listener stays open.
errors::Error AcceptLoop(int listenFd, const std::string& name, textlog::Logger& log, const AcceptOptions& opts,
                         const std::function<bool()>& closed,
                         const std::function<bool(std::shared_ptr<TCPConn>)>& serve);

// closeRead and closeWrite: the half-close when conn offers it, else a full
// close.
errors::Error closeRead(Conn& conn);
errors::Error closeWrite(Conn& conn);

// A buffered reader over a connection: the buffer holds what was read beyond
// what a parser took.
struct BufferedReader {
  explicit BufferedReader(size_t maxSize) : buf(maxSize) {}
  boost::beast::flat_buffer buf;
};

// A connection whose reads first drain the bytes that rdr holds. Every other
// operation goes to the embedded connection; no half-close.
class ReaderConn : public Conn {
 public:
  ReaderConn(std::shared_ptr<BufferedReader> rdr, std::shared_ptr<Conn> conn)
      : rdr_(std::move(rdr)), conn_(std::move(conn)) {}

  Result<size_t> Read(std::span<char> buf) override;
  errors::Error Write(std::string_view data) override { return conn_->Write(data); }
  errors::Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  errors::Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  errors::Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  errors::Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  int PollFd() const override { return conn_->PollFd(); }
  TryIO TryRead(std::span<char> buf) override;
  TryIO TryWrite(std::string_view data) override { return conn_->TryWrite(data); }

 private:
  // The bytes rdr holds, first; nullopt once it holds none.
  std::optional<size_t> FromReader(std::span<char> buf);
  std::shared_ptr<BufferedReader> rdr_;
  std::shared_ptr<Conn> conn_;
};
using readerConn = ReaderConn;

std::shared_ptr<ReaderConn> newReaderConn(std::shared_ptr<BufferedReader> rdr, std::shared_ptr<Conn> conn);

// A Beast synchronous stream over a Conn (for http::read and friends).
class BeastStream {
 public:
  explicit BeastStream(Conn& c) : c_(c) {}
  template <class MB>
  size_t read_some(const MB& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!n) {
        ec = boost::asio::error::connection_reset;
        err_ = n.error();
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The connection's own error behind the last failed read, if any.
  const errors::Error& LastError() const { return err_; }

 private:
  Conn& c_;
  errors::Error err_;
};

}  // namespace vek::local_proxy
