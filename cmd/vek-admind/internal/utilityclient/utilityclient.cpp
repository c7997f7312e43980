/*
 * Keeps one socket connection to the session utility, writes HMAC-signed JSON lines to it and
 * reacts to the lines that come back. ConnectWithRetry dials through connect, which stores the
 * connection under mu_ and starts readLoop as a task; that loop cuts the bytes into lines for
 * handleMessage and closes the descriptor when the stream ends. Send needs a stored connection, so
 * a successful connect has to come first. The end of the loop does not dial again: that takes
 * another ConnectWithRetry. A logout line starts the deletion task, which runs beside the loop.
 */
#include "cmd/vek-admind/internal/utilityclient/utilityclient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/encoding/encoding.h"
#include "base/filepath/filepath.h"
#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::utilityclient {

namespace {

constexpr size_t kReadChunk = 4096;

// The GNU call may return a static text and leave buf untouched, so its return value is what gets
// copied, before buf goes out of scope.
std::string errnoText(int e) {
  char buf[128];
  return ::strerror_r(e, buf, sizeof buf);  // GNU variant
}

std::shared_ptr<logger::Logger> log() { return logger::ServerLogger(); }

// The request line's record, members in order; "parameters" is left out
// when absent or empty.
Result<std::string> encodeRequest(const std::string& method, int64_t ts, const std::string& mac,
                                  const json::Value& params) {
  // Null stands for "no parameters"; an array, text or number is refused before anything is
  // written.
  if (!params.is_null() && !params.is_object()) return Fail(errors::New("parameters are not an object"));
  json::Value req = json::Value::object();
  req["method"] = method;
  req["ts"] = ts;
  req["mac"] = mac;
  if (params.is_object() && !params.empty()) req["parameters"] = params;
  auto text = json::Encode(req);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace

std::string hmacFor(int64_t ts, std::string_view method, std::string_view utilityID) {
  std::string key(utilityID);
  if (auto decoded = encoding::DecodeBase64(utilityID, encoding::Base64::kStd)) key = std::move(*decoded);
  // For ts 1700000000 and method detectuser.start the signed text is "1700000000", a line feed,
  // then "detectuser.start". The number must be the one put in the request's "ts", or the two no
  // longer belong together.
  const std::string text = fmt::format("{}\n{}", ts, method);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (!::HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), mac, &len)) {
    return "";
  }
  // SHA-256 sets len to 32, which makes 44 base64 characters, the last one padding.
  return encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

service::service(int maxRetries, std::shared_ptr<tunnel::Service> tunnelAPIService,
                 std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager,
                 std::shared_ptr<ipc::Server> ipcServer, std::string unixSocketPath, std::string winPointerFile,
                 Options options)
    : maxRetries_(maxRetries),
      tunnelAPIService_(std::move(tunnelAPIService)),
      hardwareIDConfigManager_(std::move(hardwareIDConfigManager)),
      ipcServer_(std::move(ipcServer)),
      unixSocketPath_(std::move(unixSocketPath)),
      winPointerFile_(std::move(winPointerFile)),
      options_(options) {
  // life_ hangs on no caller's context, so the read loop and the deletion can go on after the call
  // that started them has returned.
  std::tie(life_, endLife_) = context::WithCancel(context::Background());
}

service::~service() {
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that connect takes to store its connection: either the connection is
    // already stored and is shut down below, or connect sees closing_ and gives up.
    closing_ = true;
    // Wakes the read loop; it closes the descriptor itself once it has
    // cleared the stored connection under mu_.
    if (conn_) ::shutdown(conn_->fd.get(), SHUT_RDWR);
  }
  endLife_();
  // The tasks use a bare this, so no member may go before they have returned. Shutting the socket
  // down and ending life_ first is what lets them finish.
  tasks_.Wait();
}

// A live connection counts as success without a dial. ctx cuts short the pauses only; a dial under
// way is bounded by dialTimeout instead.
errors::Error service::ConnectWithRetry(const context::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (connected_) return {};
  }
  // At least one attempt.
  const int attempts = maxRetries_ < 1 ? 1 : maxRetries_;
  errors::Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = connect(ctx);
    if (!last) {
      log()->Debug(ctx, "Connected to utility");
      return {};
    }
    log()->Error(ctx, "failed to connect to utility, retrying in 5s",
                 {logger::Int("attempt", attempt), logger::Int("max_retries", maxRetries_), logger::Error(last)});
    // There is no pause after the last attempt: with maxRetries_ 3 and the default interval there
    // are two pauses, 10 seconds in all besides the dials.
    if (attempt == attempts) break;
    if (ctx.WaitFor(options_.retryInterval)) {
      return errors::Errorf("retry aborted due to context cancellation: {}", ctx.Err());
    }
  }
  return errors::Errorf("failed to connect to utility after maximum retries: {}", last);
}

// The dial runs without mu_, so Send and the destructor need not wait for it. Two callers can
// therefore both get this far, which is why connected_ is looked at again before the new
// connection is stored.
errors::Error service::connect(const context::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (connected_) return {};
  }
  const std::string path = resolveIPCPath(ctx);
  auto fd = ipc::DialIPC(path, options_.dialTimeout);
  if (!fd) return errors::Errorf("failed to create connection to {}: {}", path, fd.error());
  // Shared between conn_, the read loop and a Send in progress, so the object and its writeMu
  // outlive the moment conn_ is cleared.
  auto conn = std::make_shared<connection>();
  conn->fd = std::move(*fd);
  {
    std::lock_guard lk(mu_);
    if (connected_) return {};  // another task connected meanwhile; conn closes here
    if (closing_) return errors::Errorf("failed to create connection to {}: {}", path, context::Canceled);
    conn_ = conn;
    connected_ = true;
  }
  log()->Info(ctx, "VEK Utility: Connected");
  // The loop gets life_ rather than ctx because it goes on after this call, and its own reference
  // to conn because conn_ may be cleared first.
  if (auto err = tasks_.Go([this, conn] { readLoop(life_, conn); })) {
    // No reader: the connection would stay stored with nobody to notice its
    // end, so it is dropped again.
    {
      std::lock_guard lk(mu_);
      if (conn_ == conn) {
        conn_.reset();
        connected_ = false;
      }
    }
    return errors::Errorf("failed to create connection to {}: {}", path, err);
  }
  return {};
}

std::string service::resolveIPCPath(const context::Context& ctx) {
  // lstat looks at the link itself; stat would follow it and the S_ISLNK test below would not hold
  // for a working link.
  struct stat st;
  if (::lstat(unixSocketPath_.c_str(), &st) != 0) {
    log()->Debug(ctx, "VEK Utility: Failed to read Unix socket symlink, falling back to default socket path");
    return unixSocketPath_;
  }
  if (!S_ISLNK(st.st_mode)) return unixSocketPath_;
  std::vector<char> target(PATH_MAX + 1);
  ssize_t n = ::readlink(unixSocketPath_.c_str(), target.data(), target.size());
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer is
  // taken as possibly cut and the pointer path is used instead.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return unixSocketPath_;
  std::string t(target.data(), static_cast<size_t>(n));
  if (t.front() == '/') return t;
  // With the pointer at /run/a/current and the target b/utility.sock, the socket dialled is
  // /run/a/b/utility.sock, whatever the working directory of the process.
  return filepath::Join({filepath::Dir(unixSocketPath_), t});
}

void service::readLoop(const context::Context& ctx, std::shared_ptr<connection> conn) {
  // Bytes left by an earlier connection's unfinished line are not part of
  // this connection's stream.
  buf_.clear();
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(conn->fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv also returns 0 once Send or the destructor has shut the socket down, which is how both
    // of them end this loop.
    if (n == 0) {
      log()->Info(ctx, "VEK Utility: connection closed by peer");
      break;
    }
    if (n < 0) {
      log()->Error(ctx, "VEK Utility: read error", {logger::Error(errors::New(fmt::format("read: {}", errnoText(errno))))});
      break;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    // If buf_ holds "A", a line feed, "B", a line feed and "C", the passes hand over A (start 0)
    // and B (start 2) and leave start at 4. The erase below then keeps "C" as the beginning of the
    // next line.
    for (size_t lf; (lf = buf_.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line = ipc::TrimSpace(std::string_view(buf_).substr(start, lf - start));
      if (!line.empty()) handleMessage(ctx, line);
    }
    buf_.erase(0, start);
    // Tested after the finished lines are gone, so many short lines arriving together do not count
    // against the limit; an unfinished rest of 65536 bytes or more does.
    if (buf_.size() >= kMaxLineBytes) {
      log()->Error(ctx, "VEK Utility: read error", {logger::Error(errors::New("line too long"))});
      break;
    }
  }
  // Must come before connected_ turns false: from then on another connect can start a new loop,
  // and that one uses the same buf_.
  buf_.clear();
  {
    std::lock_guard lk(mu_);
    if (conn_ == conn) {
      conn_.reset();
      connected_ = false;
    }
  }
  // Ends a write that waits for the peer, then closes once it has let go.
  ::shutdown(conn->fd.get(), SHUT_RDWR);
  {
    std::lock_guard w(conn->writeMu);
    conn->fd.reset();
  }
  log()->Info(ctx, "VEK Utility: Disconnected");
}

// Runs on the read loop, so a slow handler would hold up the lines after it. A line that is no
// JSON object with a non-empty text "method" is dropped without a log entry, and the connection
// stays up.
void service::handleMessage(const context::Context& ctx, std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return;
  auto it = v->find("method");
  if (it == v->end() || !it->is_string()) return;
  const std::string method = it->get<std::string>();
  if (method.empty()) return;
  log()->Info(ctx, "VEK Utility: Received message from utility", {logger::String("method", method)});
  if (method == "user.logout") {
    handleUserChanged(ctx);
    return;
  }
  log()->Warn(ctx, "method not found", {logger::String("method", method)});
}

// Deletion gets its own task so that the read loop can go on reading. The broadcast waits neither
// for its end nor for its success, and goes out even when the task could not be started.
void service::handleUserChanged(const context::Context& ctx) {
  log()->Info(ctx, "VEK Utility: User change detected, cleaning up tunnels");
  bool start = false;
  {
    std::lock_guard lk(deleteMu_);
    if (deleteRunning_) {
      // Three logouts during one run set this same flag three times and cause one further run, not
      // three.
      deleteAgain_ = true;
    } else {
      deleteRunning_ = true;
      start = true;
    }
  }
  if (start) {
    if (auto err = tasks_.Go([this] { deleteConfigTask(); })) {
      {
        std::lock_guard lk(deleteMu_);
        // If this stayed true, later logouts would only set deleteAgain_ and no task would be
        // there to see it.
        deleteRunning_ = false;
        deleteAgain_ = false;
      }
      log()->Error(ctx, "VEK Utility: Failed to delete tunnel config on user change", {logger::Error(err)});
    }
  }
  ipcServer_->Broadcast(ctx, "user.change", json::Value());
}

void service::deleteConfigTask() {
  for (;;) {
    // Called without deleteMu_, so a logout arriving meanwhile can leave its mark at once. A
    // failure is logged and not tried again unless another logout asks for a run.
    if (auto err = tunnelAPIService_->DeleteConfig(life_)) {
      log()->Error(life_, "VEK Utility: Failed to delete tunnel config on user change", {logger::Error(err)});
    }
    // The look at deleteAgain_ and the clearing of deleteRunning_ share one lock. A logout thus
    // either comes before and is picked up here, or comes after and starts a new task; none falls
    // between.
    std::lock_guard lk(deleteMu_);
    if (!deleteAgain_ || life_.Done()) {
      deleteRunning_ = false;
      deleteAgain_ = false;
      return;
    }
    deleteAgain_ = false;
  }
}

errors::Error service::Send(const context::Context& ctx, const std::string& method, const json::Value& params) {
  {
    std::lock_guard lk(mu_);
    // An early way out that spares the identity lookup and the signing when there is no
    // connection. It promises nothing for later, since mu_ is released again.
    if (!conn_ || !connected_) return errors::New("unable send command, not connected to utility");
  }
  auto hw = hardwareIDConfigManager_->Get(ctx);
  if (!hw) return errors::Errorf("failed to get hardaware config: {}", hw.error());
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string mac = hmacFor(ts, method, hw->UtilityID);
  auto line = encodeRequest(method, ts, mac, params);
  if (!line) return errors::Errorf("VEK Utility: Failed to marshal request: {}", line.error());
  std::shared_ptr<connection> conn;
  {
    std::lock_guard lk(mu_);
    // Fetched anew because the connection may have ended, or been replaced, during the identity
    // lookup.
    conn = conn_;
  }
  if (!conn) return errors::New("connection lost before send");
  {
    // Only the write lock is held while the utility is waited for, so the
    // read loop can still end the connection meanwhile.
    std::lock_guard w(conn->writeMu);
    // The read loop may have closed the descriptor after conn was copied; under writeMu it cannot
    // do so between this test and the write.
    if (!conn->fd) return errors::New("connection lost before send");
    size_t off = 0;
    // The deadline is taken once writeMu is held, so waiting for another sender's line does not
    // use up this line's time.
    if (auto err = ipc::SendUntil(conn->fd.get(), *line, off, std::chrono::steady_clock::now() + options_.writeTimeout)) {
      // The utility does not read, or the stream holds part of a line: the
      // connection is dropped, which ends the read loop.
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      return errors::Errorf("VEK Utility: Error sending command: {}", err);
    }
  }
  log()->Info(ctx, "VEK Utility: Sent command",
              {logger::String("method", method), logger::Any("has_parameters", json::Value(!params.is_null()))});
  return {};
}

// Success says nothing about the utility's reaction, as no reply is awaited.
errors::Error service::StartUserDetection(const context::Context& ctx) {
  if (auto err = Send(ctx, "detectuser.start", json::Value())) {
    return errors::Errorf("error while sending detectuser.start command error: {}", err);
  }
  return {};
}

std::shared_ptr<Service> NewService(int maxRetries, std::shared_ptr<tunnel::Service> tunnelAPIService,
                                    std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager,
                                    std::shared_ptr<ipc::Server> ipcServer, std::string unixSocketPath,
                                    std::string winPointerFile, Options options) {
  return std::make_shared<service>(maxRetries, std::move(tunnelAPIService), std::move(hardwareIDConfigManager),
                                   std::move(ipcServer), std::move(unixSocketPath), std::move(winPointerFile),
                                   options);
}

}  // namespace vek::utilityclient
