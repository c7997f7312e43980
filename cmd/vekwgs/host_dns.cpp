#include "cmd/vekwgs/host_dns.h"


namespace vek::wgs {

namespace {

class idleDnsProxy final : public DnsProxyService {
 public:
  errors::Error Start(const DnsProxyOptions& opts) override {
    if (!opts.tunnelNameServers.empty() || opts.publicDomains) {
      return errors::New("the local DNS proxy is not available in this build");
    }
    return {};
  }
  void Stop() override {}
  bool Running() override { return false; }
};

}  // namespace

std::shared_ptr<DnsProxyService> newIdleDnsProxy() { return std::make_shared<idleDnsProxy>(); }

}  // namespace vek::wgs
