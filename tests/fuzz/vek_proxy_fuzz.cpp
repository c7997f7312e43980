// CONNECT targets from local clients and the site list: a target that passes
// is exactly host:port and survives a round trip; site matching ignores case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/vek_proxy/vek_proxy.h"

namespace vp = vek::vek_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // First line: sites separated by commas; the rest: the target.
  auto nl = in.find('\n');
  std::string sitesText = nl == std::string::npos ? "" : in.substr(0, nl);
  std::string target = nl == std::string::npos ? in : in.substr(nl + 1);
  std::vector<std::string> sites;
  for (size_t i = 0; i <= sitesText.size();) {
    size_t j = sitesText.find(',', i);
    if (j == std::string::npos) j = sitesText.size();
    if (j > i) sites.push_back(sitesText.substr(i, j - i));
    i = j + 1;
  }
  auto hp = vp::splitTarget(target);
  if (hp) {
    if (hp->host.empty() || hp->port.empty()) std::abort();
    for (unsigned char c : hp->host + hp->port) {
      if (c < 0x21 || c == 0x7f) std::abort();
    }
    unsigned long port = std::stoul(hp->port);
    if (port == 0 || port > 65535) std::abort();
    auto again = vp::splitTarget(vek::local_proxy::JoinHostPort(hp->host, hp->port));
    if (!again || again->host != hp->host || again->port != hp->port) std::abort();
    vp::HostedSiteMatcher m(sites);
    std::string upper = hp->host;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m.Match(hp->host) != m.Match(upper)) std::abort();
  }
  return 0;
}
