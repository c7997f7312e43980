#include "cmd/korvath-vek-utilities/linux/ipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/encoding/encoding.h"
#include "base/json/raw_member.h"
#include "base/fileutil/fileutil.h"
#include "cmd/korvath-vek-utilities/linux/logger.h"
#include "cmd/korvath-vek-utilities/linux/user_monitor.h"

namespace vek::utilities {

namespace {

// The hardware-identity file is a few hundred bytes.
constexpr size_t kMaxHardwareIDSize = 1 << 20;

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

// ---- Request lines ----

Result<Request> ParseRequest(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(errors::New("request is not a JSON object"));
  Request req;
  if (auto err = json::FromValue(*v, req)) return Fail(err);
  if (auto raw = json::RawMember(line, "parameters")) req.parameters = std::string(*raw);
  return req;
}

std::string hmacFor(int64_t ts, std::string_view method, std::string_view key) {
  std::string text = fmt::format("{}\n{}", ts, method);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), out, &n) == nullptr)
    return {};
  return encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(out), n));
}

bool VerifyMac(const Request& req, std::string_view key) {
  if (key.empty()) return false;
  std::string want = hmacFor(req.ts, req.method, key);
  if (want.empty() || want.size() != req.mac.size()) return false;
  return CRYPTO_memcmp(want.data(), req.mac.data(), want.size()) == 0;
}

Result<std::string> ReadUtilityKey(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path, kMaxHardwareIDSize);
  if (!text) return Fail(errors::WithCause("Unable to read Hardware ID file", text.error()));
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return Fail(errors::New("Invalid Hardware ID file"));
  auto it = v->find("utilityId");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return Fail(errors::New("UtilityId is missing"));
  auto key = encoding::DecodeBase64(it->get_ref<const std::string&>());
  if (!key) return Fail(errors::WithCause("UtilityId is not valid", key.error()));
  if (key->empty()) return Fail(errors::New("UtilityId is empty"));
  return *key;
}

// The key for one request; every failure is one ERROR line and an empty key.
static std::string getUtilityID() {
  auto key = ReadUtilityKey();
  if (!key) {
    writeMessage(Level::ERROR, key.error().Message());
    return {};
  }
  return *key;
}

// ---- Lines ----

void LineSplitter::Feed(std::string_view data) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
}

LineSplitter::Status LineSplitter::Next(std::string* line) {
  if (skipping_) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      pos_ = buf_.size();
      return Status::kNeedMore;
    }
    pos_ = nl + 1;
    skipping_ = false;
  }
  size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) return buf_.size() - pos_ >= kMaxLine ? Status::kTooLong : Status::kNeedMore;
  if (nl - pos_ + 1 > kMaxLine) return Status::kTooLong;
  size_t end = nl;
  if (end > pos_ && buf_[end - 1] == '\r') --end;
  line->assign(buf_, pos_, end - pos_);
  pos_ = nl + 1;
  return Status::kLine;
}

void LineSplitter::SkipLine() { skipping_ = true; }

std::optional<std::string> LineSplitter::Rest() {
  if (skipping_ || pos_ >= buf_.size()) return std::nullopt;
  std::string line = buf_.substr(pos_);
  pos_ = buf_.size();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---- Writer ----

errors::Error BufferedWriter::sendAll(std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write: {}", errnoText(errno));
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error BufferedWriter::Write(std::string_view p) {
  while (p.size() > kSize - buf_.size()) {
    if (buf_.empty()) {
      // Larger than the buffer: straight to the socket.
      return sendAll(p);
    }
    size_t n = kSize - buf_.size();
    buf_.append(p.substr(0, n));
    p.remove_prefix(n);
    if (auto err = Flush()) return err;
  }
  buf_.append(p);
  return {};
}

errors::Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  auto err = sendAll(buf_);
  buf_.clear();
  return err;
}

// ---- Connections ----

namespace {

// One accepted connection. Its descriptor is closed only by the
// connection's own task, after the connection has stopped being current:
// others (a newer connection, a failed send) only shut it down, which wakes
// its reader and writers without ever letting the number be reused under
// them.
class Connection {
 public:
  explicit Connection(int fd) : writer(fd), fd_(fd) {}
  ~Connection() { CloseFd(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return fd_; }

  // Shuts the socket down for reading and writing. True when this call did
  // it, false when it had been shut down before; *err is set when the system
  // call failed.
  bool ShutDown(errors::Error* err = nullptr) {
    std::lock_guard l(mu_);
    if (shut_ || closed_) return false;
    shut_ = true;
    if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN && err) {
      *err = errors::Errorf("shutdown: {}", errnoText(errno));
    }
    return true;
  }
  bool WasShutDown() const {
    std::lock_guard l(mu_);
    return shut_;
  }
  // The own task's close, once.
  void CloseFd() {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    ::close(fd_);
  }

  BufferedWriter writer;  // guarded by the connection lock

 private:
  mutable std::mutex mu_;
  const int fd_;
  bool shut_ = false;
  bool closed_ = false;
};

// The connection lock: the current connection and its writer. The send
// operation holds it for the whole write-and-retry. Order: connMu, then
// curMu, then a connection's own lock, then the log lock.
std::mutex connMu;
// Guards only the reading of `current` without connMu, so that a newer
// connection can shut down a current one whose writer is stuck in a send
// that holds connMu. Written with both locks held.
std::mutex curMu;
std::shared_ptr<Connection> current;

void setCurrent(std::shared_ptr<Connection> c) {
  std::lock_guard l(curMu);
  current = std::move(c);
}

std::shared_ptr<Connection> peekCurrent() {
  std::lock_guard l(curMu);
  return current;
}

void handleClient(std::shared_ptr<Connection> conn) {
  writeMessage(Level::INFO, "Admin Server Connected");
  {
    std::unique_lock l(connMu, std::try_to_lock);
    if (!l.owns_lock()) {
      // A send to the current connection may hold the connection lock while
      // it waits on a peer that does not read; shutting that connection down
      // first fails the send, so that the lock comes free for this one.
      if (auto prev = peekCurrent()) prev->ShutDown();
      l.lock();
    }
    if (current) {
      writeDebug("Closing stale connection");
      errors::Error err;
      current->ShutDown(&err);
      if (err) {
        l.unlock();
        conn->CloseFd();
        return;
      }
    }
    setCurrent(conn);
  }

  LineSplitter lines;
  std::string readError;
  char chunk[4096];
  const std::string kClosed = "use of closed network connection";
  for (;;) {
    // A connection that a newer one displaced acts on nothing more, not even
    // on what it had sent before.
    if (conn->WasShutDown()) {
      readError = kClosed;
      break;
    }
    ssize_t n = ::read(conn->Fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = fmt::format("read: {}", errnoText(errno));
      break;
    }
    if (n == 0) {
      if (conn->WasShutDown()) {
        readError = kClosed;
      } else if (auto rest = lines.Rest(); rest && !rest->empty()) {
        handleRequestLine(*rest);
      }
      break;
    }
    lines.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    std::string line;
    LineSplitter::Status st;
    while ((st = lines.Next(&line)) != LineSplitter::Status::kNeedMore && !conn->WasShutDown()) {
      if (st == LineSplitter::Status::kTooLong) {
        // Only that line is lost: the connection, and with it the
        // administration service's link, goes on with the next one.
        writeLog(Level::WARN, "Dropped a line longer than {} bytes", LineSplitter::kMaxLine);
        lines.SkipLine();
        continue;
      }
      if (!line.empty()) handleRequestLine(line);
    }
  }
  if (!readError.empty()) writeLog(Level::WARN, "Client read error: {}", readError);

  {
    // One that a newer connection shut down stays current until that one
    // takes its place.
    std::lock_guard l(connMu);
    if (current == conn && !conn->WasShutDown()) setCurrent(nullptr);
  }
  // Closing succeeds unless someone else closed the connection first: a
  // newer connection that displaced it, which now carries on serving.
  bool closed = conn->ShutDown();
  conn->CloseFd();
  if (!closed) return;
  writeMessage(Level::INFO, "Admin Server Disconnected. Shutting down utility.");
  EndProcess(0);
}

}  // namespace

std::string ClipForLog(std::string_view text) {
  if (text.size() <= kMaxLoggedText) return std::string(text);
  size_t cut = kMaxLoggedText;
  // Back to the first byte of the sequence that the cut falls into.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

std::optional<std::string> Dispatch(const Request& req) {
  if (req.method == "detectuser.start") {
    UserMonitorStart();
    return "User Logoff Monitor Started";
  }
  if (req.method == "servicetunnel.connected" || req.method == "servicetunnel.disconnected") {
    writeLog(Level::INFO, "Service tunnel status event: {} {}", req.method, ClipForLog(req.parameters));
    return "Event Logged";
  }
  writeLog(Level::ERROR, "Unable to parse unknown method: {}", ClipForLog(req.method));
  return std::nullopt;
}

void handleRequestLine(std::string_view line) {
  auto req = ParseRequest(line);
  if (!req) {
    writeLog(Level::ERROR, "Invalid request: {}", ClipForLog(line));
    return;
  }
  writeDebug("Received: {}", ClipForLog(req->method));
  std::string key = getUtilityID();
  if (!VerifyMac(*req, key)) {
    writeMessage(Level::ERROR, "Unable to verify request");
    return;
  }
  if (auto reply = Dispatch(*req)) IpcServerSendResponse(*reply);
}

void IpcServerSendResponse(std::string_view text) {
  writeDebug("Sending: {}", text);
  auto body = json::Encode(json::Value{{"method", std::string(text)}});
  if (!body) {
    writeLog(Level::ERROR, "Failed to marshal response: {}", body.error());
    return;
  }
  std::string line = *body + "\n";
  std::unique_lock l(connMu);
  if (!current) {
    writeDebug("No client connected, skipping send");
    return;
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    errors::Error err = current->writer.Write(line);
    if (!err) err = current->writer.Flush();
    if (!err) return;
    if (attempt < 3) writeLog(Level::WARN, "Socket write attempt {} failed, retrying...", attempt);
  }
  writeMessage(Level::ERROR, "Socket write failed after 3 attempts");
  writeMessage(Level::INFO, "Admin Server Disconnected. Shutting down utility.");
  if (!current->ShutDown()) return;  // closed already by a newer connection: drop the line
  setCurrent(nullptr);
  l.unlock();
  EndProcess(0);
}

// ---- Serving ----

namespace {

// Removes the sockets that earlier instances left in dir: every socket named
// korvath-vek-utilities.<digits> but this process's own. Links and other
// files are left alone.
void removeOldSockets(const std::string& dir, const std::string& ownName) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return;
  auto names = fileutil::ReadDirNamesAt(dfd, dir);
  if (names) {
    constexpr std::string_view kBase = "korvath-vek-utilities.";
    for (const auto& name : *names) {
      if (name == ownName || !name.starts_with(kBase) || name.size() == kBase.size()) continue;
      if (name.find_first_not_of("0123456789", kBase.size()) != std::string::npos) continue;
      struct stat st{};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) continue;
      ::unlinkat(dfd, name.c_str(), 0);
    }
  }
  ::close(dfd);
}

Result<int> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(errors::Errorf("listen unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Errorf("listen unix {}: socket: {}", path, errnoText(errno)));
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    return Fail(errors::Errorf("listen unix {}: {}: {}", path, op, errnoText(e)));
  };
  // Root only from the first moment: the file is made 0600 by the umask and
  // set so again before anyone can connect.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return fail("bind");
  if (::chmod(path.c_str(), 0600) != 0) {
    auto r = fail("chmod");
    ::unlink(path.c_str());
    return r;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto r = fail("listen");
    ::unlink(path.c_str());
    return r;
  }
  return fd;
}

errors::Error publishPointerSymlink(const std::string& pointer, const std::string& target) {
  return fileutil::ReplaceSymlink(pointer, target);
}

bool resourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

}  // namespace

void IpcServerStart() {
  if (auto err = fileutil::MkdirAll(kSocketDir, 0755)) {
    writeLog(Level::ERROR, "Failed to create IPC directory: {}", err);
    return;
  }
  std::string ownName = fmt::format("korvath-vek-utilities.{}", ::getpid());
  std::string path = std::string(kSocketDir) + "/" + ownName;
  removeOldSockets(kSocketDir, ownName);
  ::unlink(path.c_str());
  auto lfd = listenUnix(path);
  if (!lfd) {
    writeLog(Level::ERROR, "Failed to listen on socket: {}", lfd.error());
    return;
  }
  if (auto err = publishPointerSymlink(kPointerPath, path)) {
    writeLog(Level::ERROR, "Failed to publish pointer symlink: {}", err);
    ::unlink(path.c_str());
    if (::close(*lfd) != 0) writeLog(Level::ERROR, "Failed to close listener: close: {}", errnoText(errno));
    return;
  }
  writeLog(Level::INFO, "IPC server listening on {}", path);

  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(*lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR) continue;
      writeLog(Level::ERROR, "Accept error: accept: {}", errnoText(e));
      // Out of descriptors or memory: accepting again at once would only
      // fill the log. Wait a little longer each time until one comes free.
      if (resourceShortage(e)) {
        pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(pause);
      }
      continue;
    }
    pause = std::chrono::milliseconds(0);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      writeLog(Level::WARN, "Refusing connection of unknown uid: {}", errnoText(errno));
      ::close(fd);
      continue;
    }
    if (cred.uid != 0) {
      writeLog(Level::WARN, "Refusing connection from uid {}: only root may connect", cred.uid);
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(fd);
    try {
      std::thread(handleClient, conn).detach();
    } catch (const std::system_error& e) {
      // No thread for it: the connection goes with its last reference.
      writeLog(Level::ERROR, "Accept error: {}", e.what());
    }
  }
}

[[noreturn]] void EndProcess(int status) { ::_exit(status); }

}  // namespace vek::utilities
