// The DNS proxy the provider uses until the local DNS proxy is part of the
// service: it refuses every start that would need it to answer queries, so
// that nothing is reported as done that was not done.
#pragma once

#include <memory>

#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

std::shared_ptr<DnsProxyService> newIdleDnsProxy();

}  // namespace vek::wgs
