/*
 * Starts the tunnel unit through systemctl and gathers a snapshot of the host's processes, routes,
 * resolver and packet-filter rules for the network log. Each diagnostic command goes through run,
 * which logs its own outcome and returns nothing, so one failing tool does not hold back the
 * others. The threads share the executor and the caller's context, so both must bear concurrent
 * use.
 */
#include "cmd/vek-admind/cmdexec/wireguard/wireguard.h"

#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::wireguard {

namespace {

constexpr const char* kTunnelUnit = "korvath-vek-wgs";

struct Command {
  const char* program;
  std::vector<std::string> args;
};

class wireguardManager final : public Manager {
 public:
  wireguardManager(std::shared_ptr<const CommandExecutor> executor,
                   std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                   std::shared_ptr<system::Service> systemService)
      : executor_(std::move(executor)),
        adminConfigManager_(std::move(adminConfigManager)),
        systemService_(std::move(systemService)) {}

  void LogDiagnostics(const context::Context& ctx) override {
    // Both resolver tools run: a host has one or the other.
    static const Command kCommands[] = {
        {"ps", {"-elf"}},
        {"ip", {"route"}},
        {"resolvectl", {"status"}},
        {"systemd-resolve", {"--status"}},
        {"iptables-save", {"-c"}},
    };
    std::vector<std::thread> tasks;
    tasks.reserve(std::size(kCommands));
    try {
      // c refers into the static table and ctx belongs to the caller, so both outlive the threads,
      // which are joined before the method returns.
      for (const auto& c : kCommands) tasks.emplace_back([this, &ctx, &c] { run(ctx, c); });
    } catch (const std::system_error& e) {
      // Out of threads (a process limit): the commands that got none run
      // here, one after the other, and the ones started are waited for.
      logger::NetworkLogger()->Error(ctx, "[Wireguard] unable to start a task, running the rest in turn",
                                     {logger::String("error", e.what())});
      // A thread that failed to start was not added, so tasks.size() is the index of the first
      // command without one. If the fourth fails, it is 3 and commands 3 and 4 run here.
      for (size_t i = tasks.size(); i < std::size(kCommands); ++i) run(ctx, kCommands[i]);
    }
    // Needed on both paths: destroying a std::thread that is still joinable calls std::terminate.
    for (auto& t : tasks) t.join();
  }

  errors::Error Start(const context::Context& ctx) override {
    auto out = executor_->Execute(ctx, "systemctl", {"start", kTunnelUnit});
    if (!out) return errors::Errorf("error starting wireguard service \"{}\", err: {}", kTunnelUnit, out.error());
    return {};
  }

 private:
  void run(const context::Context& ctx, const Command& c) {
    // Joined with spaces for the log alone, as in "ip route"; Execute gets the program and its
    // arguments separately.
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    auto log = logger::NetworkLogger();
    auto out = executor_->Execute(ctx, c.program, c.args);
    if (!out) {
      log->Error(ctx, "[Wireguard] error running command", {logger::String("command", line), logger::Error(out.error())});
      return;
    }
    log->Info(ctx, "[Wireguard] command output", {logger::String("command", line), logger::String("output", *out)});
  }

  std::shared_ptr<const CommandExecutor> executor_;
  std::shared_ptr<config::AdminConfigManager> adminConfigManager_;
  std::shared_ptr<system::Service> systemService_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor,
                                    std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                    std::shared_ptr<system::Service> systemService) {
  return std::make_shared<wireguardManager>(std::move(executor), std::move(adminConfigManager),
                                            std::move(systemService));
}

}  // namespace vek::cmdexec::wireguard
