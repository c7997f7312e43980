/*
 * Runs host tools to completion and supplies the text helpers that the collectors use on their
 * output. Execute returns a tool's standard output as one string, which a caller then cuts with
 * SplitLines or ScanLines and cleans with Trim. The pieces that these three give back are views,
 * so the string they were cut from must outlive them.
 */
#include "cmd/vek-admind/cmdexec/cmdexec.h"

#include "base/exec/exec.h"
#include "base/strings/strings.h"

namespace vek::cmdexec {

Result<std::string> Executor::Execute(const context::Context& ctx, const std::string& program,
                                      const std::vector<std::string>& args) const {
  auto out = exec::Run(ctx, program, args);
  if (!out) {
    // The cast gives null when the failure is not a RunError; the message then ends with an empty
    // stderr part.
    const auto* run = out.error().As<exec::RunError>();
    return Fail(errors::Errorf("command failed: {}, stderr: {}", out.error(),
                               run ? std::string_view(run->output.stderr_data) : std::string_view()));
  }
  return std::move(out->stdout_data);
}

}  // namespace vek::cmdexec

namespace vek::cmdexec {

const errors::Error ErrNotSupportedPlatform = errors::New("operation not supported for the current OS");
const errors::Error ErrCrowdStrikeIDNotFound = errors::New("crowdstrike ID not found");
const errors::Error ErrSentinelOneIDNotFound = errors::New("sentinelone ID not found");
const errors::Error ErrPartnerNotSupported = errors::New("partner not supported");
const errors::Error ErrLineTooLong = errors::New("token too long");

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    // The line feed belongs to no line: "a\n\nb\n" gives "a", "" and "b", with no empty line after
    // the last line feed.
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<std::vector<std::string_view>> ScanLines(std::string_view text, size_t maxLine) {
  auto lines = SplitLines(text);
  for (auto l : lines) {
    // One line over the bound fails the whole text, so no partial list is returned; a line of
    // exactly maxLine bytes passes.
    if (l.size() > maxLine) return Fail(ErrLineTooLong);
  }
  return lines;
}

std::string_view Trim(std::string_view s) { return strings::TrimSpace(s); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vek::cmdexec
