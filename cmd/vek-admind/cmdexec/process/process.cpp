#include "cmd/vek-admind/cmdexec/process/process.h"

#include <utility>

namespace vek::cmdexec::process {

namespace {

// The kernel keeps at most this many bytes of a process's name (comm).
constexpr size_t kCommLength = 15;

// The full name of a process whose comm may have been cut: the path
// component of its command line that begins with the comm, up to the next
// space. Empty when the command line holds no such component.
std::string_view FullName(std::string_view comm, std::string_view args) {
  for (size_t at = args.find(comm); at != std::string_view::npos; at = args.find(comm, at + 1)) {
    if (at != 0 && args[at - 1] != '/') continue;
    size_t end = args.find(' ', at + comm.size());
    return args.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  }
  return {};
}

class processManager final : public Manager {
 public:
  explicit processManager(std::shared_ptr<const CommandExecutor> executor) : executor(std::move(executor)) {}

  Result<std::map<std::string, bool>> ListRunning(const context::Context& ctx) override {
    auto out = executor->Execute(ctx, "ps", {"-eo", std::string(kPsFormat)});
    if (!out) return Fail(errors::Errorf("failed to list processes: {}", out.error()));
    return ParseProcessList(*out);
  }

 private:
  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace

Result<std::map<std::string, bool>> ParseProcessList(std::string_view output) {
  auto lines = ScanLines(output);
  if (!lines) return Fail(errors::Errorf("failed to scan processes: {}", lines.error()));
  std::map<std::string, bool> running;
  for (auto raw : *lines) {
    // comm in its column of kCommLength, the command line cut to its width,
    // then the process id, which only ends that column.
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view comm = Trim(line.substr(0, std::min(line.size(), kCommLength)));
    if (comm.empty()) continue;
    std::string_view rest = line.size() > kCommLength ? line.substr(kCommLength) : std::string_view();
    rest = Trim(rest);
    size_t pidStart = rest.find_last_not_of("0123456789");
    rest = Trim(pidStart == std::string_view::npos ? std::string_view() : rest.substr(0, pidStart + 1));
    running[ToLower(comm)] = true;
    if (comm.size() >= kCommLength) {
      std::string_view full = FullName(comm, rest);
      if (!full.empty()) running[ToLower(full)] = true;
    }
  }
  return running;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor) {
  return std::make_shared<processManager>(std::move(executor));
}

}  // namespace vek::cmdexec::process
