// vek-admind: the administration service of the device client and its
// staging commands.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/path/path.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/cmd/cmd.h"
#include "cmd/vek-admind/logger/logger.h"

namespace {

// The write end of the pipe that carries signals to the watching thread.
int signalPipe = -1;

constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

extern "C" void onSignal(int) {
  int saved = errno;
  char b = kSignalByte;
  (void)!::write(signalPipe, &b, 1);
  errno = saved;
}

// Cancels the root context at the first SIGINT or SIGTERM. The handlers stay
// installed until the process ends, so later signals change nothing.
class SignalWatcher {
 public:
  explicit SignalWatcher(context::Context ctx, context::CancelFunc cancel) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("signal pipe");
      return;
    }
    readFd_ = fds[0];
    signalPipe = fds[1];
    ::fcntl(signalPipe, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this, ctx = std::move(ctx), cancel = std::move(cancel)] {
      bool seen = false;
      char b;
      for (;;) {
        ssize_t n = ::read(readFd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == kQuitByte) return;
        if (!seen) {
          seen = true;
          vek::logger::ServerLogger()->Info(ctx, "Received shutdown signal");
          cancel();
        }
      }
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }

  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    char b = kQuitByte;
    (void)!::write(signalPipe, &b, 1);
    thread_.join();
  }

 private:
  int readFd_ = -1;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  auto platform = vek::system::NewService();
  const vek::path::Paths paths = vek::path::NewPaths(*platform);

  if (auto err = vek::logger::SetupLogger(platform->IsDev(), paths.VekAdmindLog, paths.NetworkDiagnosticsLog,
                                          paths.FeaturesLog, paths.APILog)) {
    std::printf("error while setting logger: %s \n", err.Message().c_str());
    return 1;
  }

  auto [ctx, cancel] = context::WithCancel(context::Background());
  SignalWatcher watcher(ctx, cancel);

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  if (auto err = vek::cmd::StartServer(ctx, args)) {
    vek::logger::ServerLogger()->Error(ctx, "failed to start admin server", {vek::logger::Error(err)});
    status = 1;
  }
  cancel();
  // The process does not wait for its other tasks (servers, schedulers,
  // timers, callbacks): it ends here, without running the destructors of
  // objects those tasks may still be using. Log entries are already written.
  std::fflush(nullptr);
  std::_Exit(status);
}
