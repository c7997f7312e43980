// Cost of one activity-log line on the logging thread: a logger with one
// batched filter at INFO, its lines made with the file format and written by
// the filter's thread to /dev/null, dropping when it falls behind, as the
// tunnel service's DNS log is set up. The line is the one the DNS proxy logs
// for each answered query.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/logging.h"
#include "gopkg/logwriter/logwriter.h"

namespace {

class DevNull : public io::WriteCloser {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Write(std::string_view p) override {
    const ssize_t n = ::write(fd_, p.data(), p.size());
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  errors::Error Close() override { return {}; }

 private:
  int fd_;
};

// One logger for all threads of a run; thread 0 makes and closes it.
textlog::Logger* gLogger = nullptr;

void Setup(const benchmark::State& state) {
  gLogger = new textlog::Logger();
  textlog::BatchOptions batch;
  batch.drop_when_full = state.range(0) != 0;
  gLogger->AddBatchedFilter("dnsresolution", textlog::Level::INFO,
                            std::make_unique<vek::logwriter::IOWriterLogger>(std::make_unique<DevNull>(),
                                                                            vek::wgs::kFileLogFormat),
                            batch);
}

void Teardown(const benchmark::State&) {
  delete gLogger;
  gLogger = nullptr;
}

void BM_ActivityLine(benchmark::State& state) {
  const std::string rtt = "1.234567ms";
  int id = state.thread_index() * 1000000;
  for (auto _ : state) gLogger->Info("dns resolve success, requestID:%d, rtt:%s", ++id, rtt);
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(gLogger->Dropped());
}
BENCHMARK(BM_ActivityLine)->Arg(1)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4);

// A level below the filter's: only the level check.
void BM_ActivityLineBelowLevel(benchmark::State& state) {
  int id = 0;
  for (auto _ : state) gLogger->Debug("DNS updated answer records:%d", ++id);
}
BENCHMARK(BM_ActivityLineBelowLevel)->Arg(1)->Setup(Setup)->Teardown(Teardown);

}  // namespace
