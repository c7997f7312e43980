// The operating-system release of the host, read from /etc/os-release.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"

namespace vek::cmdexec::systeminfo {

struct Detail {
  std::string Name;     // PRETTY_NAME
  std::string Version;  // VERSION_ID
  std::string Build;    // VERSION

  bool operator==(const Detail&) const = default;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Failure: "error reading /etc/os-release: <cause>".
  virtual Result<Detail> Get(const context::Context& ctx) = 0;
};

// The three keys of an os-release text; missing keys leave their field empty.
Detail ParseOSRelease(std::string_view text);

class systemInfoManager final : public Manager {
 public:
  explicit systemInfoManager(std::shared_ptr<const CommandExecutor> executor);
  Result<Detail> Get(const context::Context& ctx) override;

 private:
  std::shared_ptr<const CommandExecutor> executor;
};

}  // namespace vek::cmdexec::systeminfo
