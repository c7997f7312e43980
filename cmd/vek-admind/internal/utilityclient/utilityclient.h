// The client of the session utility: connects to the utility's socket
// through its pointer symlink, sends it signed request lines and acts on the
// lines it sends back.
//
// A request line is the compact JSON of {"method","ts","mac"[,"parameters"]}
// and a line feed; "mac" is the base64 HMAC-SHA-256 of the decimal ts, a line
// feed and the method, keyed with the utility id of the hardware identity.
// The utility answers with unsigned lines {"method": text}; only its
// "user.logout" event is acted on: the tunnel service's configuration is
// deleted and "user.change" goes to every desktop-application client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "base/taskgroup/taskgroup.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/internal/tunnel/tunnel.h"
#include "cmd/vek-admind/ipc/server.h"

namespace vek::utilityclient {

class Service {
 public:
  virtual ~Service() = default;
  // Connects unless connected, trying up to maxRetries times with a pause
  // between attempts. Failures: "retry aborted due to context cancellation:
  // %w", "failed to connect to utility after maximum retries: %w".
  virtual errors::Error ConnectWithRetry(const context::Context& ctx) = 0;
  // Sends one signed request with method and params (an object, or null for
  // none). Failures: "unable send command, not connected to utility",
  // "failed to get hardaware config: %w", "VEK Utility: Failed to marshal
  // request: %w", "connection lost before send", "VEK Utility: Error sending
  // command: %w".
  virtual errors::Error Send(const context::Context& ctx, const std::string& method, const json::Value& params) = 0;
  // Sends "detectuser.start". Failure: "error while sending detectuser.start
  // command error: %w".
  virtual errors::Error StartUserDetection(const context::Context& ctx) = 0;
};

// The pauses and limits of the client.
struct Options {
  // Between two connection attempts.
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(5);
  // One dial of the utility's socket.
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(5);
  // One request line reaching a utility that has stopped reading; past it
  // the connection is dropped, since it may hold part of a line.
  std::chrono::milliseconds writeTimeout = ipc::kWriteTimeout;
};

// The longest line the client takes from the utility, its line feed
// included; a longer one ends the connection ("line too long"). The
// utility's own lines are short, and it refuses longer ones itself.
inline constexpr size_t kMaxLineBytes = 64 << 10;

// The code of a request: the standard base64 of HMAC-SHA-256 over the decimal
// ts, a line feed and method. The key is the standard base64 decoding of
// utilityID when it decodes, else utilityID's own bytes (a UUID text never
// decodes).
std::string hmacFor(int64_t ts, std::string_view method, std::string_view utilityID);

class service final : public Service {
 public:
  service(int maxRetries, std::shared_ptr<tunnel::Service> tunnelAPIService,
          std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager,
          std::shared_ptr<ipc::Server> ipcServer, std::string unixSocketPath, std::string winPointerFile,
          Options options);
  // Ends the connection and joins the read loop and the deletion task.
  ~service() override;

  errors::Error ConnectWithRetry(const context::Context& ctx) override;
  errors::Error Send(const context::Context& ctx, const std::string& method, const json::Value& params) override;
  errors::Error StartUserDetection(const context::Context& ctx) override;

  // The socket to dial: the pointer's target (a relative one joined to the
  // pointer's directory), or the pointer path itself when it is no readable
  // symbolic link.
  std::string resolveIPCPath(const context::Context& ctx);
  // Acts on one line of the utility (without its line feed, trimmed).
  void handleMessage(const context::Context& ctx, std::string_view text);

 private:
  struct connection {
    io::Fd fd;
    // Held while a line is written and while fd is closed, so that a line
    // never goes to a reused descriptor number.
    std::mutex writeMu;
  };

  errors::Error connect(const context::Context& ctx);
  void readLoop(const context::Context& ctx, std::shared_ptr<connection> conn);
  void handleUserChanged(const context::Context& ctx);
  void deleteConfigTask();

  std::shared_ptr<connection> conn_;  // guarded by mu_
  std::mutex mu_;
  std::string buf_;                   // the read loop's alone
  bool connected_ = false;            // guarded by mu_
  const int maxRetries_;
  const std::shared_ptr<tunnel::Service> tunnelAPIService_;
  const std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager_;
  const std::shared_ptr<ipc::Server> ipcServer_;
  const std::string unixSocketPath_;
  const std::string winPointerFile_;  // not used on Linux
  const Options options_;

  // One deletion runs at a time; user changes that come while it runs are
  // folded into one more run after it, which leaves the same end state.
  std::mutex deleteMu_;
  bool deleteRunning_ = false;  // guarded by deleteMu_
  bool deleteAgain_ = false;    // guarded by deleteMu_

  // Ended by the destructor: cancels the deletion, refuses new connections.
  context::Context life_;
  context::CancelFunc endLife_;
  bool closing_ = false;  // guarded by mu_
  taskgroup::Group tasks_;
};

// The client that the administration service builds: maxRetries attempts
// per ConnectWithRetry, the tunnel service for deletions, the hardware
// identity for the key, the IPC server for "user.change", the pointer path.
std::shared_ptr<Service> NewService(int maxRetries, std::shared_ptr<tunnel::Service> tunnelAPIService,
                                    std::shared_ptr<config::HardwareIDConfigManager> hardwareIDConfigManager,
                                    std::shared_ptr<ipc::Server> ipcServer, std::string unixSocketPath,
                                    std::string winPointerFile, Options options = {});

}  // namespace vek::utilityclient
