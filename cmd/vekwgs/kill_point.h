// Kill points: named steps at which the service ends itself with SIGKILL,
// so that tests can crash it exactly between two changes of host state and
// check that the next start undoes what the killed run left behind.
//
// Off unless the service's own environment holds VEKWGS_TEST_KILL_AT=<step>
// or <step>:<n> (the n-th time the step is reached, the first by default).
// The variable is read once, at the first step reached; nothing the service
// receives from outside can set it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vek::wgs {

// The steps of taking host DNS over and giving it back.
inline constexpr std::string_view kKillDnsTakenOver = "dns-taken-over";          // every link points at the proxy
inline constexpr std::string_view kKillDnsLinkGivenBack = "dns-link-given-back";  // one link given back
inline constexpr std::string_view kKillDnsGivenBack = "dns-given-back";          // every link given back
inline constexpr std::string_view kKillSavedConfigDeleted = "saved-config-deleted";

inline void killPoint(std::string_view step) {
  struct armed {
    std::string step;
    long nth = 1;
    std::atomic<long> seen{0};
  };
  static armed* const at = [] () -> armed* {
    const char* v = std::getenv("VEKWGS_TEST_KILL_AT");
    if (v == nullptr || *v == '\0') return nullptr;
    auto* a = new armed;
    std::string s(v);
    if (auto colon = s.rfind(':'); colon != std::string::npos) {
      a->nth = std::strtol(s.c_str() + colon + 1, nullptr, 10);
      s.resize(colon);
    }
    a->step = std::move(s);
    return a;
  }();
  if (at == nullptr || step != at->step) return;
  if (at->seen.fetch_add(1) + 1 != at->nth) return;
  std::fprintf(stderr, "kill point %s reached\n", at->step.c_str());
  std::fflush(stderr);
  ::kill(::getpid(), SIGKILL);
}

}  // namespace vek::wgs
