#include "cmd/korvath-vek-updater/rpc.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "base/encoding/encoding.h"
#include "base/filepath/filepath.h"
#include "base/json/raw_member.h"
#include "base/fileutil/fileutil.h"
#include "base/strings/strings.h"
#include "base/taskgroup/taskgroup.h"
#include "base/textlog/textlog.h"
#include "cmd/korvath-vek-updater/methods.h"

namespace vek::updater {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// The members of a request that decode as values of a fixed type.
struct requestFields {
  std::string id;
  std::string method;
  int64_t ts = 0;
  std::string mac;
  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &requestFields::id), json::Field("method", &requestFields::method),
                      json::Field("ts", &requestFields::ts),
                      json::Field("mac", &requestFields::mac));
};

std::mutex keyMu;
std::string requestKey;

// Go-style %q of a text: double quotes, escapes for quotes, backslashes and
// control bytes.
std::string goQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// ---- requests and replies ----

Result<rpcRequest> parseRequest(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  rpcRequest req;
  if (v->is_null()) return req;
  if (!v->is_object()) return Fail(errors::New("json: cannot unmarshal " + std::string(v->type_name()) +
                                               " into a request record"));
  requestFields f;
  if (auto err = json::FromValue(*v, f)) return Fail(err);
  req.id = std::move(f.id);
  req.method = std::move(f.method);
  req.ts = f.ts;
  req.mac = std::move(f.mac);
  if (auto raw = json::RawMember(line, "params")) req.params = std::string(*raw);
  return req;
}

std::string signedText(const rpcRequest& req) {
  return fmt::format("{}\n{}\n{}", req.ts, req.method, req.params.value_or(""));
}

std::string computeMAC(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), out, &n) == nullptr)
    return {};
  return encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(out), n));
}

void setRequestKey(std::string key) {
  std::lock_guard l(keyMu);
  requestKey = std::move(key);
}

bool verifyMACAt(const rpcRequest& req, std::string_view key, int64_t now) {
  // Written so that no arithmetic on ts can overflow.
  if (req.ts > now + kSignatureWindow || req.ts < now - kSignatureWindow) {
    textlog::Error("request timestamp out of window: ts=%d now=%d", req.ts, now);
    return false;
  }
  if (key.empty()) return false;
  std::string want = computeMAC(key, signedText(req));
  if (want.size() != 44 || req.mac.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), req.mac.data(), want.size()) == 0;
}

bool verifyMAC(const rpcRequest& req) {
  std::string key;
  {
    std::lock_guard l(keyMu);
    key = requestKey;
  }
  return verifyMACAt(req, key, static_cast<int64_t>(std::time(nullptr)));
}

std::string encodeReply(const rpcResponse& resp) {
  json::Value obj = json::Value::object();
  if (!resp.id.empty()) obj["id"] = resp.id;
  if (resp.result && !resp.result->is_null()) obj["result"] = *resp.result;
  if (resp.error) {
    json::Value e = json::Value::object();
    e["code"] = resp.error->code;
    e["message"] = resp.error->message;
    obj["error"] = std::move(e);
  }
  return json::Dump(obj);
}

// ---- the socket ----

Listener::Listener(io::Fd fd, io::Fd wake, std::string path)
    : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)) {}

Listener::~Listener() {
  Close();
  if (watcher_.joinable()) {
    watcherCtx_.second();
    watcher_.join();
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  ::unlink(path_.c_str());
}

errors::Error Listener::StartWatcher(std::function<void(const context::Context&)> watch) {
  watcherCtx_ = context::WithCancel(context::Background());
  try {
    watcher_ = std::thread([watch = std::move(watch), ctx = watcherCtx_.first] { watch(ctx); });
  } catch (const std::system_error& e) {
    return errors::Errorf("start watcher: {}", e.what());
  }
  return {};
}

Result<std::unique_ptr<Listener>> listenUnix(const std::string& path) {
  auto fail = [&](std::string_view op, int e) {
    return Fail(errors::Errorf("listen {}: {}: {}", path, op, errnoText(e)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(errors::Errorf("listen {}: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::remove(path.c_str()) != 0 && errno != ENOENT) return fail("remove", errno);
  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail("listen", e);
  }
  io::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int e = errno;
    ::unlink(path.c_str());
    return fail("eventfd", e);
  }
  // Every local user may connect: the request signature decides what is
  // served.
  ::chmod(path.c_str(), 0777);
  return std::make_unique<Listener>(std::move(fd), std::move(wake), path);
}

Result<std::unique_ptr<Listener>> listenIPC() {
  if (auto err = fileutil::MkdirAll(kStateDir, 0755)) return Fail(errors::Errorf("mkdir {}: {}", kStateDir, err));
  std::string path = fmt::format("{}{}", kSocketPrefix, ::getpid());
  auto l = listenUnix(path);
  if (!l) return Fail(l.error());
  if (auto err = publishPointerSymlink(kPointerPath, path)) {
    (*l)->Close();
    return Fail(errors::Errorf("publish pointer: {}", err));
  }
  if (auto err = (*l)->StartWatcher(
          [path](const context::Context& stop) { startPointerWatcherUnix(kPointerPath, path, stop); })) {
    (*l)->Close();
    return Fail(err);
  }
  return l;
}

errors::Error publishPointerSymlink(const std::string& pointer, const std::string& target) {
  if (!target.starts_with(filepath::Clean(kStateDir) + "/")) return errors::New("invalid pointer target: " + target);
  return fileutil::ReplaceSymlink(pointer, target);
}

Result<bool> pointerPointsTo(const std::string& pointer, const std::string& target) {
  struct stat st{};
  if (::lstat(pointer.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(fileutil::SysError("lstat", pointer, errno));
  }
  std::string named;
  if (S_ISLNK(st.st_mode)) {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(pointer.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(fileutil::SysError("readlink", pointer, errno));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    named = std::move(buf);
  } else {
    // Only a small regular file is read: a FIFO or a device in its place
    // must not stall the watcher.
    auto text = fileutil::ReadRegularFile(pointer, size_t{64} << 10);
    if (!text) return Fail(text.error());
    named = std::string(strings::TrimSpace(*text));
  }
  return filepath::Clean(named) == filepath::Clean(target);
}

void startPointerWatcherUnix(const std::string& pointer, const std::string& target, const context::Context& stop,
                             const WatcherOptions& opts) {
  int misses = 0;
  while (!stop.WaitFor(opts.period)) {
    auto ours = pointerPointsTo(pointer, target);
    if (ours && *ours) {
      misses = 0;
      continue;
    }
    if (++misses < opts.misses) continue;
    if (opts.giveWay) {
      opts.giveWay();
    } else {
      giveWayToNewerInstance();
    }
    return;
  }
}

void giveWayToNewerInstance() {
  const std::string msg = "Lost current IPC pointer; exiting in favor of newer instance";
  textlog::Info("%s", msg);
  // The last record of this instance goes to the status file; after it the
  // file is the newer instance's, and nothing of this one writes it again.
  setStatus("stopping", 0, msg);
  stopStatusFile();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  endProcess(0);
}

namespace {

// The open connections of serve, so that it can shut them down when it ends.
// A connection's descriptor is closed under the same lock, so a shutdown
// never reaches a number that was reused.
class connSet {
 public:
  void Add(int fd) {
    std::lock_guard l(mu_);
    fds_.insert(fd);
  }
  void Close(int fd) {
    std::lock_guard l(mu_);
    fds_.erase(fd);
    ::close(fd);
  }
  void ShutdownAll() {
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
};

std::optional<size_t> openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

// Whether fewer than headroom descriptors stay free while fd is open.
bool intoHeadroom(int fd, size_t headroom) {
  if (headroom == 0) return false;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  // Descriptors are handed out lowest first: all below fd are taken.
  if (static_cast<rlim_t>(fd) + 1 + headroom > lim.rlim_cur) return true;
  auto open = openDescriptors();
  return !open || *open + headroom > lim.rlim_cur;
}

void sendAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p.remove_prefix(static_cast<size_t>(n));
  }
}

void handleLine(int fd, std::string_view line) {
  rpcResponse resp;
  auto req = parseRequest(line);
  if (!req) {
    resp.error = rpcError{400, "bad json"};
  } else if (!verifyMAC(*req)) {
    resp = ErrorReply(*req, 401, "unauthorized");
  } else {
    textlog::Debug("rpc request %s (id %s)", goQuoted(req->method), goQuoted(req->id));
    resp = dispatch(*req);
  }
  sendAll(fd, encodeReply(resp) + "\n");
}

}  // namespace

void handleConn(int fd) {
  std::string buf;
  buf.reserve(kLineBufferStart);
  size_t scanned = 0;  // bytes of buf known to hold no line feed
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = start) {
      size_t end = nl;
      if (end > start && buf[end - 1] == '\r') --end;
      handleLine(fd, std::string_view(buf).substr(start, end - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    // The line and its line feed must fit in the largest buffer.
    if (buf.size() >= kMaxLineBuffer) return;
    size_t old = buf.size();
    size_t want = std::min(kMaxLineBuffer - old, std::max(kLineBufferStart, old));
    buf.resize(old + want);
    ssize_t n = ::read(fd, buf.data() + old, want);
    if (n < 0 && errno == EINTR) {
      buf.resize(old);
      continue;
    }
    if (n <= 0) {
      buf.resize(old);
      if (n == 0 && !buf.empty()) {
        if (buf.back() == '\r') buf.pop_back();
        handleLine(fd, buf);
      }
      return;
    }
    buf.resize(old + static_cast<size_t>(n));
  }
}

void serve(Listener& l, const ServeOptions& opts) {
  textlog::Info("Updater service %s listening on %s", std::string(AppVersion), goQuoted(l.Path()));
  connSet conns;
  taskgroup::Group tasks;
  std::chrono::milliseconds backoff{0};
  uint64_t failed = 0;   // accepts failed in a row
  uint64_t refused = 0;  // connections closed for want of descriptors, in a row
  uint64_t noTask = 0;   // connections closed for want of a thread, in a row
  auto pause = [&] {
    backoff = backoff.count() == 0 ? opts.minBackoff : std::min(backoff * 2, opts.maxBackoff);
    pollfd p{l.WakeFd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(backoff.count()));
  };
  while (!l.Closed()) {
    pollfd p[2] = {{l.Fd(), POLLIN, 0}, {l.WakeFd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) pause();
      continue;
    }
    if (l.Closed()) break;
    int fd = ::accept4(l.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      // A failed accept is skipped; a lasting cause (no descriptors left)
      // must not make the loop spin, so each retry waits longer.
      if (failed++ == 0) {
        textlog::Error("accept: %s; retrying with a back-off of up to %dms", errnoText(e), opts.maxBackoff.count());
      }
      pause();
      continue;
    }
    if (failed > 0) {
      textlog::Info("accepting again after %d failed accepts", failed);
      failed = 0;
    }
    backoff = {};
    if (intoHeadroom(fd, opts.descriptorHeadroom)) {
      ::close(fd);
      if (refused++ == 0) {
        textlog::Warn("fewer than %d descriptors free: closing new connections", opts.descriptorHeadroom);
      }
      continue;
    }
    if (refused > 0) {
      textlog::Info("descriptors free again after %d connections were closed", refused);
      refused = 0;
    }
    conns.Add(fd);
    auto err = tasks.Go([&conns, fd] {
      try {
        handleConn(fd);
      } catch (const std::exception& e) {
        textlog::Error("connection ended: %s", e.what());
      }
      conns.Close(fd);
    });
    if (err) {
      conns.Close(fd);
      if (noTask++ == 0) textlog::Error("closing new connections: %s", err.Message());
      pause();
      continue;
    }
    if (noTask > 0) {
      textlog::Info("connections are served again after %d were closed", noTask);
      noTask = 0;
    }
  }
  conns.ShutdownAll();
  tasks.Wait();
}

void endProcess(int status) {
  textlog::Global().Close();
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace vek::updater
