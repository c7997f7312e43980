// The per-service proxy: one protected service reached over mutual TLS with
// the user's login certificate, in one of six modes. This header holds what
// every mode shares: the command-line values, the login files' paths, the
// standard-error line logger and the program's constants. The levelled log is
// textlog::Global(): its file filter is the only place its records go.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "cmd/common/buildinfo/buildinfo.h"

namespace vek::vekproxy {

// Command-line values, set once by the entry before a mode runs.
extern uint16_t listenPort;
extern bool connectMode;
extern bool daisyChainMode;
extern std::vector<std::string> includeDomainName;
extern bool rdpGatewayMode;
extern std::string httpsProxy;
extern bool noSystemProxy;

inline constexpr std::string_view Version = buildinfo::Version;
inline constexpr int LOGSIZE = 1;  // megabytes a log file
inline constexpr int LOGNUM = 2;   // backups kept

// The paths of the three login files.
struct Configuration {
  std::string KeyFile;
  std::string CertFile;
  std::string CACertFile;
};

// Messages a user at a terminal must see: each goes to standard error with
// the local date and time in front ("2026/12/16 09:01:02 "), a line feed
// added when the message has none. Safe for use from several threads.
class LineLogger {
 public:
  template <class... A>
  void Printf(textlog::FormatString<A...> format, const A&... args) {
    Print(textlog::Sprintf(format, args...));
  }
  void Print(std::string_view message);
  // Where the lines go instead of standard error (tests); empty restores it.
  void SetSink(std::function<void(std::string_view line)> sink);

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> sink_;
};
LineLogger& stderrLogger();

// "Ready. Listening for connections.\n" on standard output.
void printReady();

// The process's default log, which the HTTP servers use for their own errors
// (a failed TLS handshake, an unreadable request): each write goes to the
// levelled log at INFO as one message, one trailing line feed removed.
struct logRedirector {
  Result<size_t> Write(std::string_view p);
};
void defaultLog(std::string_view line);

}  // namespace vek::vekproxy
