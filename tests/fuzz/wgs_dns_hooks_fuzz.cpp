// What the tunnel service takes from each DNS reply for its routes: the
// question name and the IPv4 addresses of A answers or HTTPS ipv4hints. For
// any bytes that parse as a message, the name has no upper-case letter, the
// addresses are in ascending text order and each is an IPv4 address in its
// canonical dotted form; a name-less result carries no address unless the
// question was the root. The post-resolve hook hands exactly that result on,
// and only when both halves are non-empty, whole or in its part without
// waiting and the step that part leaves.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "cmd/vekwgs/dns_hooks.h"
#include "common/dns/message.h"
#include "tests/unit/wgs_null_provider.h"

using namespace vek;

namespace {

bool canonicalIPv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  char back[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, back, sizeof back) != nullptr && s == back;
}

struct Recorder final : testutil::NullProvider {
  void ProcessNewFqdnIPList(const std::string& host, const std::vector<std::string>& addrs) override {
    ++calls;
    got = {host, addrs};
  }
  int calls = 0;
  wgs::FqdnAndIPs got;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dns::Message::Parse(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  const auto got = wgs::extractFQDNAndIP(*msg);
  if (!std::is_sorted(got.ips.begin(), got.ips.end())) std::abort();
  for (const auto& ip : got.ips)
    if (!canonicalIPv4(ip)) std::abort();
  for (char c : got.fqdn)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (got.fqdn.empty() && !got.ips.empty()) {
    auto q = msg->FirstQuestion();
    if (!q || q->Name != ".") std::abort();
  }

  auto pr = std::make_shared<Recorder>();
  auto hooks = wgs::newDnsHooks(pr, nullptr);
  hooks.postDns->PostDnsResolveHandler(*msg);
  const bool handOn = !got.fqdn.empty() && !got.ips.empty();
  if (pr->calls != (handOn ? 1 : 0)) std::abort();
  if (handOn && !(pr->got == got)) std::abort();

  // Without waiting: a provider that needs its lock for every answer gets
  // the same, through the step left over, and only then.
  auto later = std::make_shared<Recorder>();
  auto step = wgs::newDnsHooks(later, nullptr).postDns->PostDnsResolveWithoutWait(*msg);
  if (static_cast<bool>(step) != handOn || later->calls != 0) std::abort();
  if (step) step();
  if (later->calls != (handOn ? 1 : 0)) std::abort();
  if (handOn && !(later->got == got)) std::abort();
  return 0;
}
