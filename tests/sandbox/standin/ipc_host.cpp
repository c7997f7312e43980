// vek_ipc_host --socket-dir DIR --desktop-app PATH [--uid UID] [--nproc N]
//              [--workers N] [--queue N] [--release FILE]
//
// The administration service's IPC server alone, in a process of its own, so
// that a test can hold it to a process limit and watch its threads and memory
// from outside. With --uid it runs as that user (and group), and with --nproc
// RLIMIT_NPROC is then set to N: the kernel counts every thread of that user
// against it, and does not enforce it for root. The server listens at
// DIR/vek.vekadmind and serves two methods: "ping" answers "pong"; "hold"
// waits until FILE (--release) exists, then answers "released". The server
// log goes to standard output. Runs until killed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/sandbox/standin/run_as.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vek_ipc_host: %s\n", what.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, app, release;
  long uid = -1, nproc = -1, workers = -1, queue = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--socket-dir")
      dir = value;
    else if (flag == "--desktop-app")
      app = value;
    else if (flag == "--release")
      release = value;
    else if (flag == "--uid")
      uid = std::atol(value.c_str());
    else if (flag == "--nproc")
      nproc = std::atol(value.c_str());
    else if (flag == "--workers")
      workers = std::atol(value.c_str());
    else if (flag == "--queue")
      queue = std::atol(value.c_str());
    else
      Die("unknown flag " + flag);
  }
  if (dir.empty() || app.empty()) Die("--socket-dir and --desktop-app are required");

  if (uid >= 0 && !standin::RunAs(static_cast<uid_t>(uid))) Die("run as user");
  if (nproc >= 0) {
    rlimit lim{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) Die("setrlimit");
  }
  if (auto err = vek::logger::SetupLogger(true, dir + "/log/vek-admind.log", dir + "/log/network.log",
                                          dir + "/log/features.log", dir + "/log/api.log"))
    Die(err.Message());

  vek::ipc::ServerOptions opts;
  opts.desktop_app_path = app;
  if (workers > 0) opts.request_workers = static_cast<size_t>(workers);
  if (queue >= 0) opts.request_queue = static_cast<size_t>(queue);
  auto server = vek::ipc::NewServer({std::string(vek::ipc::kServerID), std::string(vek::ipc::kAppSpace), dir},
                                    nullptr, vek::system::NewService(), opts);
  server->RegisterHandler(
      "ping", [](const context::Context&, const vek::ipc::Request&) { return vek::ipc::SuccessResponse("pong"); });
  server->RegisterHandler("hold", [release](const context::Context&, const vek::ipc::Request&) {
    struct stat st {};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::stat(release.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vek::ipc::SuccessResponse("released");
  });
  if (auto err = server->Start(context::Background())) Die(err.Message());
  return 0;
}
