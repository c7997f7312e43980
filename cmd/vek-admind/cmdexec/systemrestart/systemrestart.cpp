/*
 * Asks systemd, through the command executor, to restart the administration unit, and turns a
 * failed run into an error that carries its cause.
 */
#include "cmd/vek-admind/cmdexec/systemrestart/systemrestart.h"

#include <string>
#include <vector>

namespace vek::cmdexec::systemrestart {

namespace {

constexpr const char* kAdminUnit = "korvath-vek-admin";

class restartManager final : public Manager {
 public:
  explicit restartManager(std::shared_ptr<const CommandExecutor> executor) : executor_(std::move(executor)) {}

  errors::Error RestartAdminService(const context::Context& ctx) override {
    // A restart stops the unit first, so a caller running inside that unit may be ended before
    // Execute returns.
    auto out = executor_->Execute(ctx, "systemctl", {"restart", kAdminUnit});
    if (!out) return errors::Errorf("error restarting admin service: {}", out.error());
    return {};
  }

 private:
  std::shared_ptr<const CommandExecutor> executor_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor) {
  return std::make_shared<restartManager>(std::move(executor));
}

}  // namespace vek::cmdexec::systemrestart
