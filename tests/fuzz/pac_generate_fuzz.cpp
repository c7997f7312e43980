// Site lists (one site a line) turned into a PAC script: the script always
// parses, and every usable site's host goes to the proxy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gopkg/vek_proxy/pac/evaluator.h"
#include "gopkg/vek_proxy/pac/pac.h"

using namespace vek::vek_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> sites;
  std::string cur;
  for (size_t i = 0; i < size && sites.size() < 16; i++) {
    if (data[i] == '\n') {
      sites.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (sites.size() < 16) sites.push_back(cur);
  const std::string proxy = "127.0.0.1:8099";
  auto script = pac::NewPacGenerator(sites, "", proxy)->GeneratePac();
  if (!script) std::abort();
  pac::EvalLimits limits;
  if (!pac::EvaluateInProcess(*script, std::nullopt, limits)) std::abort();
  for (const auto& site : sites) {
    auto host = pac::siteHost(site);
    if (!host) continue;
    std::string concrete;
    for (char c : *host) concrete += c == '*' ? std::string("x0") : std::string(1, c);
    auto r = pac::EvaluateInProcess(*script, pac::PacCall{"https://" + concrete + "/", concrete}, limits);
    if (!r || *r != "PROXY " + proxy) std::abort();
  }
  // A host that no site names gets the upstream's answer.
  auto other = pac::EvaluateInProcess(*script, pac::PacCall{"http://unlisted.invalid./", "unlisted.invalid."}, limits);
  if (!other) std::abort();
  return 0;
}
