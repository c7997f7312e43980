#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"

#include <string>
#include <utility>
#include <vector>

namespace vek::cmdexec::systemrestart {

namespace {

constexpr const char* kAdminUnit = "korvath-vek-admin";

// Holds only the runner.
class restartManager final : public Manager {
 public:
  explicit restartManager(std::shared_ptr<const CommandExecutor> executor) : executor(std::move(executor)) {}

  errors::Error RestartAdminService(const context::Context& ctx) override {
    auto out = executor->Execute(ctx, "systemctl", std::vector<std::string>{"restart", kAdminUnit});
    if (!out) return errors::Errorf("error restarting admin service: {}", out.error());
    return {};
  }

 private:
  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor) {
  return std::make_shared<restartManager>(std::move(executor));
}

}  // namespace vek::cmdexec::systemrestart
