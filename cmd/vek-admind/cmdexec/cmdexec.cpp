#include "cmd/vek-admind/cmdexec/cmdexec.h"

#include "base/exec/exec.h"

namespace vek::cmdexec {

Result<std::string> Executor::Execute(const context::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) const {
  auto out = exec::Run(ctx, program, args);
  if (!out) {
    const auto* run = out.error().As<exec::RunError>();
    return Fail(errors::Errorf("command failed: {}, stderr: {}", out.error(),
                               run ? std::string_view(run->output.stderr_data) : std::string_view()));
  }
  return std::move(out->stdout_data);
}

}  // namespace vek::cmdexec
