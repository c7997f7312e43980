// Cost of a structured log call: an entry below the level (dropped before it
// is encoded) against one that is encoded, written and chmod-ed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"

namespace {

namespace lg = vek::logger;

// Each benchmark call builds its own TempLog, logs through it in the timed loop, and lets the
// destructor remove the directory. Setup and the request ID stay outside the loop, so they are not
// timed.
struct TempLog {
  TempLog() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "structlog-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in tmpl itself, so dir must be copied after the call.
    if (mkdtemp(tmpl.data())) dir = tmpl;
    auto l = lg::NewLogger({.level = lg::Level::kWarn, .path = dir + "/bench.log", .backups = 1});
    if (l) log = std::move(*l);
  }
  ~TempLog() {
    // Members are destroyed only after this body, so without the reset the logger would outlive
    // its directory.
    log.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<lg::Logger> log;
};

void BM_EntryBelowLevel(benchmark::State& state) {
  TempLog t;
  if (!t.log) return state.SkipWithError("cannot create the log");
  auto ctx = vek::ctxutil::WithRequestID(context::Background(), vek::ctxutil::GenerateRequestID());
  // The two fields are built on every pass, so their cost counts even for a dropped entry.
  for (auto _ : state) t.log->Debug(ctx, "dropped", {lg::String("iface", "vek0"), lg::Int("n", 42)});
}
BENCHMARK(BM_EntryBelowLevel);

void BM_EntryWritten(benchmark::State& state) {
  TempLog t;
  if (!t.log) return state.SkipWithError("cannot create the log");
  auto ctx = vek::ctxutil::WithRequestID(context::Background(), vek::ctxutil::GenerateRequestID());
  for (auto _ : state) t.log->Warn(ctx, "written", {lg::String("iface", "vek0"), lg::Int("n", 42)});
}
BENCHMARK(BM_EntryWritten);

}  // namespace
