// The platform service: development mode, platform name and Debian-family
// detection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"

namespace vek::system {

class Service {
 public:
  virtual ~Service() = default;
  virtual bool IsDebian() = 0;
  virtual bool IsDev() = 0;
  virtual bool IsLinux() = 0;
  virtual bool IsMacOSVersionAtLeast(const context::Context& ctx, int major) = 0;
  virtual bool IsMac() = 0;
  virtual bool IsWindows() = 0;
  virtual std::string Platform() = 0;
};

// osReleasePath is read by IsDebian (tests point it elsewhere).
std::shared_ptr<Service> NewService(std::string osReleasePath = "/etc/os-release");

// Parses IS_DEV: "1", "t", "T", "TRUE", "true" and "True" mean on.
bool ParseBool(const char* value);

class service final : public Service {
 public:
  explicit service(std::string osReleasePath) : osReleasePath_(std::move(osReleasePath)) {}
  bool IsDebian() override;
  bool IsDev() override;
  bool IsLinux() override { return true; }
  bool IsMacOSVersionAtLeast(const context::Context&, int) override { return false; }
  bool IsMac() override { return false; }
  bool IsWindows() override { return false; }
  std::string Platform() override { return "linux"; }

 private:
  std::mutex mu_;
  std::optional<bool> isDebian_;
  const std::string osReleasePath_;
};

}  // namespace vek::system
