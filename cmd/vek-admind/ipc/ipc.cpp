/*
 * Exchanges JSON messages, each ended by a form feed, over unix stream sockets. Incoming bytes are
 * cut into frames, parsed and handed out one by one until the first failure, which closes the
 * client. Outgoing responses are sent directly without waiting; only when the peer falls behind
 * does a detached thread take over and drain a bounded queue. One mutex guards the closed flag and
 * that queue, while reading runs outside it. The reader and the sending thread each hold a
 * reference to the client, which keeps the descriptor open while they use it.
 */
#include "cmd/vek-admind/ipc/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "base/filepath/filepath.h"
#include "base/random/random.h"

namespace vek::ipc {

namespace {

// EAGAIN reads as a time-out because connect returns it when the send time-out runs out, and
// SendUntil passes it once its deadline is over.
errors::Error Errno(std::string_view op, int err) {
  if (err == EAGAIN) return errors::New(fmt::format("{}: i/o timeout", op));
  return errors::New(fmt::format("{}: {}", op, std::strerror(err)));
}

// The range from tab to carriage return includes the form feed, so TrimSpace also strips a frame's
// terminator.
bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that starts s (0 when none).
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (AsciiSpace(b(0))) return 1;
  // The two-byte white-space characters in UTF-8: U+0085 and U+00A0.
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // Joins the payload bits of a three-byte UTF-8 sequence: E3 80 80 gives 0x3000, the ideographic
  // space. The value means something only if the lead and continuation bytes pass the next test.
  unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the white-space character that ends s (0 when none).
size_t SpaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail. For " ab" the three-byte tail starts with a space of
    // length 1, not 3, so nothing is trimmed from the end.
    if (SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Folds A to Z only; other bytes must be identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<sockaddr_un> UnixAddr(const std::string& address) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, which leaves room for the terminating zero that the
  // zeroed structure already holds. It also keeps the copy below within bounds.
  if (address.empty() || address.size() >= sizeof(sa.sun_path)) return Fail(Errno("bind", EINVAL));
  std::memcpy(sa.sun_path, address.data(), address.size());
  return sa;
}

class client;

// Hands out requests until the first failure and then stays ended.
class requestQueue final : public RequestQueue {
 public:
  requestQueue(std::shared_ptr<client> c, int fd, context::Context ctx)
      : client_(std::move(c)), reader_(fd), ctx_(std::move(ctx)) {}
  std::optional<Request> Next() override;

 private:
  // Keeps the client, and with it the descriptor that reader_ merely borrows, alive as long as the
  // queue.
  std::shared_ptr<client> client_;
  BufferedReader reader_;
  context::Context ctx_;
  bool ended_ = false;
};

class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  client(std::string id, Fd fd, ClientOptions options)
      : id_(std::move(id)), fd_(std::move(fd)), options_(std::move(options)) {}

  // Shutting the socket down ends it for the peer and wakes a read or a
  // queued write that waits on it; the descriptor itself is released with
  // the object, so that no other thread can ever use a reused number.
  errors::Error Close() override {
    std::lock_guard lock(mu_);
    return closeLocked();
  }

  const std::string& ID() const override { return id_; }

  // Each queue has its own buffer and may read ahead past the current frame. Use one per client,
  // since bytes buffered in one are invisible to another.
  std::unique_ptr<RequestQueue> Reader(const context::Context& ctx) override {
    return std::make_unique<requestQueue>(shared_from_this(), fd_.get(), ctx);
  }

  // Success means the response was sent or queued. A queued one can still fail later, which is
  // then reported through on_send_failure.
  errors::Error Write(const Response& r) override {
    std::lock_guard lock(mu_);
    if (closed_) return errors::New("client is closed");
    // Encoding comes before any sending, so a response that can't be encoded leaves the connection
    // usable.
    auto frame = EncodeResponse(r);
    if (!frame) return errors::Errorf("error marshaling message: {}", frame.error());
    if (!queue_.empty()) {
      // The sending thread is at work; the frame goes out after the others.
      const size_t size = frame->size();
      // With a limit of 100 bytes and 70 waiting, a frame of 40 would make 110, so the client is
      // closed. Closing also stops the sending thread.
      if (queued_ + size > options_.max_queued_bytes) {
        (void)closeLocked();
        return errors::New("error writing to connection: send queue full");
      }
      queued_ += size;
      queue_.push_back({r.type, std::move(*frame), 0, size});
      return {};
    }
    size_t off = 0;
    // SendNow doesn't wait, so holding the lock here is brief. An error before the first byte
    // leaves the stream at a frame boundary and the client open. After part of a frame the peer
    // could no longer tell where the next one starts, so the client is closed.
    if (auto err = SendNow(fd_.get(), *frame, off); err || off == frame->size()) {
      if (err && off > 0) (void)closeLocked();
      return err ? errors::Errorf("error writing to connection: {}", err) : errors::Error();
    }
    // The peer is behind: the rest goes out on a thread of its own.
    const size_t rest = frame->size() - off;
    // Only the unsent part counts: a frame of 1000 bytes with 400 sent takes up 600.
    if (rest > options_.max_queued_bytes) {
      (void)closeLocked();
      return errors::New("error writing to connection: send queue full");
    }
    queued_ = rest;
    queue_.push_back({r.type, std::move(*frame), off, rest});
    try {
      // The captured pointer keeps the client alive until the thread ends, even if all other
      // owners let go. The thread first waits for the lock held here, so it sees the queue
      // complete.
      std::thread([self = shared_from_this()] { self->sendQueued(); }).detach();
    } catch (const std::system_error& e) {
      // A filled queue tells later writers that a thread is running, so it must be emptied when
      // none could be started.
      queue_.clear();
      queued_ = 0;
      (void)closeLocked();
      return errors::Errorf("error writing to connection: start sender: {}", e.what());
    }
    return {};
  }

 private:
  struct pending {
    std::string type;
    std::string frame;
    size_t off;      // bytes already sent
    size_t counted;  // bytes it holds in queued_
  };

  // Call with mu_ held. Closing again succeeds without effect, and ENOTCONN is no error because
  // the connection has already ended.
  errors::Error closeLocked() {
    if (closed_) return {};
    closed_ = true;
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
      return errors::Errorf("error closing connection: {}", Errno("shutdown", errno));
    return {};
  }

  // The sending thread: runs while frames wait. Only this thread touches
  // the frames in the queue; writers only append (which keeps references to
  // the queued frames valid).
  void sendQueued() {
    std::unique_lock lock(mu_);
    while (!queue_.empty() && !closed_) {
      pending& p = queue_.front();
      // Unlocked while sending, so that writers can append and Close can interrupt the wait.
      lock.unlock();
      // The time-out applies to each frame, not to the whole queue: three frames at 5 seconds each
      // may take up to 15.
      auto err = SendUntil(fd_.get(), p.frame, p.off, std::chrono::steady_clock::now() + options_.write_timeout);
      lock.lock();
      if (err) {
        if (closed_) break;  // closed on purpose meanwhile
        // Copied because clearing the queue destroys the frame p refers to.
        std::string type = p.type;
        queue_.clear();
        queued_ = 0;
        (void)closeLocked();
        // The callback runs without the lock, so it may call back into this client without a
        // deadlock.
        lock.unlock();
        if (options_.on_send_failure)
          options_.on_send_failure(id_, type, errors::Errorf("error writing to connection: {}", err));
        return;
      }
      // Subtracts what was added on queueing; for a frame already partly sent, that is less than
      // its size.
      queued_ -= p.counted;
      queue_.pop_front();
    }
    // Happens under the same lock as the loop's last test, so the next Write finds the queue empty
    // and knows it must start a new thread. After a close, this drops the frames still waiting.
    queue_.clear();
    queued_ = 0;
  }

  // Guards closed_, queue_ and queued_. The descriptor is set once and read without it.
  std::mutex mu_;
  const std::string id_;
  Fd fd_;
  const ClientOptions options_;
  bool closed_ = false;
  // Frames that wait for the peer; not empty exactly while the sending
  // thread runs.
  std::deque<pending> queue_;
  size_t queued_ = 0;
};

std::optional<Request> requestQueue::Next() {
  if (ended_) return std::nullopt;
  // Cancellation is noticed only between requests; a read already waiting is woken by Close
  // instead. A frame that fails to parse ends the queue just as a closed connection does.
  if (!ctx_.Done()) {
    if (auto req = readRequest(reader_)) return std::move(*req);
  }
  ended_ = true;
  (void)client_->Close();
  return std::nullopt;
}

}  // namespace

// A null result leaves out the "data" key, giving an empty object.
HandlerResponse SuccessResponse(json::Value result) {
  json::Value data = json::Value::object();
  if (!result.is_null()) data["data"] = std::move(result);
  return {std::move(data)};
}

HandlerResponse ErrorResponse(json::Value reason) {
  json::Value data = json::Value::object();
  if (!reason.is_null()) data["error"] = std::move(reason);
  return {std::move(data)};
}

// AppSpace and ID are joined without a separator, so "app-" and "main" name the socket "app-main".
std::string Config::Address(system::Service&) const { return filepath::Join({SocketDir, AppSpace + ID}); }

Result<Fd> ListenIPC(const std::string& address) {
  auto fail = [](errors::Error cause) { return Fail(errors::Errorf("failed to listen on unix socket: {}", cause)); };
  auto sa = UnixAddr(address);
  if (!sa) return fail(sa.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Errno("socket", errno));
  // Fails if the path already exists, as nothing here removes an old socket file.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0) return fail(Errno("bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Errno("listen", errno));
  return fd;
}

Result<Fd> DialIPC(const std::string& address, std::chrono::milliseconds timeout) {
  auto fail = [](errors::Error cause) { return Fail(errors::Errorf("failed to dial unix socket: {}", cause)); };
  auto sa = UnixAddr(address);
  if (!sa) return fail(sa.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Errno("socket", errno));
  // A unix socket's connect waits for room in the listener's backlog for at
  // most the send time-out; it is cleared again once connected.
  auto ms = timeout.count() > 0 ? timeout.count() : 1;
  // A zero time-out would mean waiting without limit, so values of zero or less have been raised
  // to 1 ms. 2500 ms splits into 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return fail(Errno("setsockopt", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof(*sa)) != 0)
    return fail(Errno("connect", errno));
  timeval none{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none)) != 0)
    return fail(Errno("setsockopt", errno));
  return fd;
}

std::string ResolveIPCAddress(std::string_view path, system::Service&) { return std::string(TrimSpace(path)); }

// No error with off short of the end means the socket's buffer is full; the caller can resume from
// off. MSG_DONTWAIT affects this call alone, so reads on the descriptor still block, and
// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
errors::Error SendNow(int fd, std::string_view data, size_t& off) {
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return Errno("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

errors::Error SendUntil(int fd, std::string_view data, size_t& off, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto err = SendNow(fd, data, off)) return err;
    if (off == data.size()) return {};
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errno("write", EAGAIN);
    pollfd p{fd, POLLOUT, 0};
    // The outcome of poll isn't inspected: after readiness, a hang-up, a time-out or a signal, the
    // loop tries to send again and then checks the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) < 0 && errno != EINTR)
      return Errno("poll", errno);
  }
}

// The kernel recorded these values when the connection was made, so they don't follow later
// changes in the peer process.
Result<PeerCred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(Errno("getsockopt SO_PEERCRED", errno));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

Result<Request> ParseRequest(std::string_view frame) {
  auto fail = [](errors::Error cause) { return Fail(errors::Errorf("error unmarshaling: {}", cause)); };
  auto v = json::Parse(TrimSpace(frame));
  if (!v) return fail(v.error());
  Request req;
  // A bare null is accepted as an empty request.
  if (v->is_null()) return req;
  if (!v->is_object())
    return fail(errors::New(fmt::format("json: cannot unmarshal {} into value of type Request", v->type_name())));
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Keys match in any ASCII case, and unknown ones are ignored. If several spellings of a key
    // occur, the one visited last wins, except that a null type changes nothing.
    if (EqualFoldASCII(it.key(), "type")) {
      if (it.value().is_null()) continue;
      if (!it.value().is_string())
        return fail(errors::New(
            fmt::format("json: cannot unmarshal {} into field type of type string", it.value().type_name())));
      req.type = it.value().get<std::string>();
    } else if (EqualFoldASCII(it.key(), "data")) {
      req.data = it.value();
    }
  }
  return req;
}

Result<std::string> EncodeResponse(const Response& r) {
  json::Value v = json::Value::object();
  if (!r.type.empty()) v["type"] = r.type;
  if (!r.data.is_null()) v["data"] = r.data;
  if (!r.error.is_null()) v["error"] = r.error;
  auto text = json::Encode(v);
  if (!text) return Fail(text.error());
  // JSON escapes a form feed inside strings, so the raw byte can only be the end of the frame.
  text->push_back('\f');
  return text;
}

Result<std::string> BufferedReader::ReadFrame() {
  auto fail = [this](errors::Error cause) {
    buf_.clear();
    return Fail(errors::Errorf("error reading bytes: {}", cause));
  };
  // Marks what has been searched already, so each pass looks only at new bytes.
  size_t scanned = 0;
  for (;;) {
    size_t pos = buf_.find('\f', scanned);
    if (pos != std::string::npos) {
      // The limit includes the terminator: with a limit of 10, nine bytes plus the form feed pass
      // and ten plus the form feed don't.
      if (pos + 1 > max_frame_) return fail(errors::New("frame too large"));
      std::string frame = buf_.substr(0, pos + 1);
      // Bytes after the terminator stay for the next call, as one read may bring several frames.
      buf_.erase(0, pos + 1);
      return frame;
    }
    scanned = buf_.size();
    // At the limit without a terminator the frame would need at least one more byte, so reading on
    // is pointless. This also bounds the buffer to less than the limit plus one chunk.
    if (buf_.size() >= max_frame_) return fail(errors::New("frame too large"));
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("read", errno));
    }
    // An end in the middle of a frame is treated the same way, and the partial frame is dropped.
    if (n == 0) return fail(errors::New("EOF"));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Result<Request> readRequest(BufferedReader& r) {
  auto frame = r.ReadFrame();
  if (!frame) return Fail(frame.error());
  return ParseRequest(*frame);
}

Result<std::shared_ptr<Client>> NewClient(Fd fd, ClientOptions options) {
  auto id = cryptorand::UUIDv4();
  if (!id) return Fail(id.error());
  // The object must be owned by a shared pointer from the start, because Reader and Write call
  // shared_from_this.
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(*id), std::move(fd), std::move(options)));
}

}  // namespace vek::ipc
