#include <benchmark/benchmark.h>

#include "gopkg/local_proxy/local_proxy.h"

namespace {

// The TLS settings that each request to the agent or a hosted site asks for,
// made from this machine's own trust store (read only). The store does not
// change during the run, so every call after the first shares its settings.
void BM_NewTLSConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = vek::local_proxy::NewTLSConfig("localhost");
    if (!cfg) state.SkipWithError(cfg.error().Message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_NewTLSConfig);

}  // namespace
