// The start-up's helpers around the deploy key that an installer leaves in
// tmp/install-state.dat, and the one-shot application-version report.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "cmd/vek-admind/cmdexec/installstate/installstate.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"

namespace vek::cmd {

// Stages the device from the deploy key in the file at path, once: the file
// is opened without following links and checked on the open descriptor
// (regular, owned by root, not writable by group or others); an untrusted
// file is refused and deleted. A trusted file is read from that descriptor
// and deleted before its key is used, so that the key is tried at most once
// whatever follows; a non-empty key (white space trimmed) is staged after the
// tunnel service answers, with the service restart skipped. Every outcome is
// logged; zeroTouch may be null (staging then fails).
void autoStageFromDeployKey(const context::Context& ctx, const std::string& path,
                            cmdexec::installstate::Manager& installState, wgs::ConfigureAPI& configure,
                            const std::shared_ptr<zerotouch::Service>& zeroTouch);

// Deletes the file; a failure other than a missing file is logged.
void removeInstallStateFileBestEffort(const context::Context& ctx, const std::string& path);

// Waits for delay, then sends the application version once; returns at once
// when ctx ends first.
void scheduleDaemon(const context::Context& ctx, version::Service& versionService, std::chrono::nanoseconds delay);

}  // namespace vek::cmd
