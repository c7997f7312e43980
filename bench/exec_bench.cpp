#include <benchmark/benchmark.h>

#include "base/context/context.h"
#include "base/exec/exec.h"

namespace {

// The fixed cost of one run: look-up, spawn, poll loop, reap.
void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto got = exec::Run(context::Background(), "true", {});
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
}
BENCHMARK(BM_RunTrue);

// Collecting output: bytes per second through the standard-output pipe.
void BM_RunOutput(benchmark::State& state) {
  const std::string n = std::to_string(state.range(0));
  for (auto _ : state) {
    auto got = exec::Run(context::Background(), "head", {"-c", n, "/dev/zero"});
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunOutput)->Arg(64 << 10)->Arg(8 << 20);

}  // namespace
