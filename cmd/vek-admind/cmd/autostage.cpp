// Automatic staging from the deploy-key file, and the delayed version report.
#include "cmd/vek-admind/cmd/autostage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/errors/error.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmd {

namespace {

errors::Error sysError(const char* op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

void removeInstallStateFileBestEffort(const context::Context& ctx, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger::ServerLogger()->Error(ctx, "Failed to delete install-state.dat",
                                  {logger::Error(sysError("remove", path, errno))});
  }
}

void autoStageFromDeployKey(const context::Context& ctx, const std::string& path,
                            cmdexec::installstate::Manager& installState, wgs::ConfigureAPI& configure,
                            const std::shared_ptr<zerotouch::Service>& zeroTouch) {
  auto log = logger::ServerLogger();

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    log->Error(ctx, "Failed to stat install-state.dat", {logger::Error(sysError("stat", path, errno))});
    return;
  }

  // One descriptor for the check and the read, so that the file checked is
  // the file read. O_NONBLOCK keeps a FIFO in its place from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      // A symbolic link in place of the file.
      log->Error(ctx, "Refusing to auto-stage: install-state.dat is not trusted");
      removeInstallStateFileBestEffort(ctx, path);
      return;
    }
    if (err == ENOENT) return;
    log->Error(ctx, "Failed to stat install-state.dat", {logger::Error(sysError("open", path, err))});
    return;
  }
  fdCloser closer(fd);
  if (::fstat(fd, &info) != 0) {
    log->Error(ctx, "Failed to stat install-state.dat", {logger::Error(sysError("fstat", path, errno))});
    return;
  }
  if (!installState.IsTrustedOwner(info)) {
    log->Error(ctx, "Refusing to auto-stage: install-state.dat is not trusted");
    removeInstallStateFileBestEffort(ctx, path);
    return;
  }

  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    log->Error(ctx, "Failed to read install-state.dat", {logger::Error(sysError("read", path, errno))});
    content.clear();
    break;
  }

  // The file goes before the key is used: a deploy key is tried once, so a
  // failure below never makes the next start stage (and wait) again.
  removeInstallStateFileBestEffort(ctx, path);

  const std::string key(trimSpace(content));
  if (key.empty()) return;

  if (auto err = configure.WaitUntilReady(ctx)) {
    log->Error(ctx, "Auto-stage aborted: vekwgs not ready", {logger::Error(err)});
    return;
  }

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    log->Error(ctx, "Auto-stage aborted: could not resolve user home directory",
               {logger::Error(errors::New("$HOME is not defined"))});
    return;
  }

  log->Warn(ctx, "Auto-staging device from install-state.dat");
  errors::Error err = zeroTouch ? zeroTouch->Stage(ctx, key, home, true)
                                : errors::New("zero-touch staging is not available");
  if (err) log->Error(ctx, "Auto-stage failed", {logger::Error(err)});
}

void scheduleDaemon(const context::Context& ctx, version::Service& versionService, std::chrono::nanoseconds delay) {
  // WaitFor returns true when ctx ended first; its wait ends either way.
  if (ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(delay))) return;
  versionService.Send(ctx);
}

}  // namespace vek::cmd
