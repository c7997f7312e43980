// The desktop application's stand-in at the application's fixed path, for
// tests that run the administration service itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/sandbox/harness/orchestration_world.h"

namespace sandbox {

// A tmpfs over /opt (in this sandbox's mount namespace only) holding a copy
// of the stand-in where the service expects the application, and appDir for
// the instances' sockets.
inline void InstallDesktopApp(const std::filesystem::path& appDir) {
  auto err = InstallDesktopAppStandin(VEK_DESKTOP_STANDIN, appDir.string());
  ASSERT_FALSE(err) << err.Message();
}

}  // namespace sandbox
