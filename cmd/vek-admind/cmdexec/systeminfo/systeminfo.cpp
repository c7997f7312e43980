/*
 * Runs cat on /etc/os-release through the command executor and turns its output into a Detail. Get
 * owns the command and its failure, while ParseOSRelease works on text alone and cannot fail.
 * Nothing is cached, so each Get runs the command again.
 */
#include "cmd/vek-admind/cmdexec/systeminfo/systeminfo.h"

#include <utility>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::systeminfo {

namespace {

// The value without any leading and trailing quote characters.
std::string Unquote(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

Detail ParseOSRelease(std::string_view text) {
  Detail d;
  for (auto raw : SplitLines(text)) {
    std::string_view line = Trim(raw);
    // The prefixes include the equals sign, so VERSION_ID= is not taken for VERSION=. A key that
    // occurs twice keeps its last value. VERSION_ID="22.04" gives 22.04, since substr(11) skips
    // the key and Unquote the quotes.
    if (line.starts_with("PRETTY_NAME=")) {
      d.Name = Unquote(line.substr(12));
    } else if (line.starts_with("VERSION_ID=")) {
      d.Version = Unquote(line.substr(11));
    } else if (line.starts_with("VERSION=")) {
      d.Build = Unquote(line.substr(8));
    }
  }
  return d;
}

systemInfoManager::systemInfoManager(std::shared_ptr<const CommandExecutor> executor) : executor(std::move(executor)) {}

Result<Detail> systemInfoManager::Get(const context::Context& ctx) {
  auto log = logger::FeatureLogger();
  auto out = executor->Execute(ctx, "cat", {"/etc/os-release"});
  if (!out) {
    log->Error(ctx, "[SystemInfo] error reading /etc/os-release", {logger::Error(out.error())});
    return Fail(errors::Errorf("error reading /etc/os-release: {}", out.error()));
  }
  log->Debug(ctx, "[SystemInfo] /etc/os-release", {logger::String("output", *out)});
  return ParseOSRelease(*out);
}

}  // namespace vek::cmdexec::systeminfo
