// The desktop application's stand-in at the application's fixed path, for
// tests that run the administration service itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/vek-admind/ipc/server.h"

namespace sandbox {

// A tmpfs over /opt (in this sandbox's mount namespace only) holding a copy
// of the stand-in where the service expects the application, and appDir for
// the instances' sockets.
inline void InstallDesktopApp(const std::filesystem::path& appDir) {
  namespace fs = std::filesystem;
  ASSERT_EQ(::mount("vek-test-opt", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  const fs::path app(vek::ipc::kDesktopAppExecutable);
  fs::create_directories(app.parent_path());
  fs::copy_file(VEK_DESKTOP_STANDIN, app);
  fs::permissions(app, fs::perms(0755));
  fs::create_directories(appDir);
}

}  // namespace sandbox
