#include "base/textlog/textlog.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace textlog {

namespace {

constexpr int kNoLevel = static_cast<int>(Level::CRIT) + 1;

void WriteClosedLine(std::FILE* out, const Record& rec) {
  std::string line = fmt::format("LogWriter: channel has been closed. Message is [{}]\n", rec.message);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// One filter: a bounded queue drained by its own thread into the writer.
class Filter {
 public:
  Filter(Level level, std::unique_ptr<LogWriter> writer, size_t capacity)
      : level_(level), writer_(std::move(writer)), capacity_(capacity == 0 ? 1 : capacity) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Filter() { Close(); }

  Level level() const { return level_; }

  // Queues the record, waiting while the buffer is full; false once closed.
  bool Push(std::shared_ptr<const Record> rec) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(rec));
    // The writer waits only on an empty queue; otherwise it takes this
    // record with the others at its next look.
    if (queue_.size() == 1) not_empty_.notify_one();
    return true;
  }

  // Writes out what is queued, stops the thread and closes the writer.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    if (thread_.joinable()) thread_.join();
    writer_->Close();
  }

 private:
  // Takes everything queued at once, so that loggers meet the lock once per
  // batch rather than once per record, and writes it in order.
  void Run() {
    std::deque<std::shared_ptr<const Record>> batch;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        not_empty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closed and drained
        batch.swap(queue_);
      }
      not_full_.notify_all();
      for (auto& rec : batch) writer_->LogWrite(*rec);
      batch.clear();
    }
  }

  const Level level_;
  std::unique_ptr<LogWriter> writer_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<std::shared_ptr<const Record>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

struct Logger::Impl {
  Options opts;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Filter>> filters;
  // After Close: records at or above the lowest level the closed filters had
  // go to closed_out.
  bool closed = false;
  int closed_min = kNoLevel;

  int MinLevelLocked() const {
    if (closed) return closed_min;
    int min = kNoLevel;
    for (auto& [name, f] : filters) min = std::min(min, static_cast<int>(f->level()));
    return min;
  }
};

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options opts) : impl_(std::make_unique<Impl>()), min_level_(kNoLevel) {
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (!opts.closed_out) opts.closed_out = stderr;
  impl_->opts = std::move(opts);
}

Logger::~Logger() { Close(); }

void Logger::AddFilter(const std::string& name, Level level, std::unique_ptr<LogWriter> writer) {
  auto filter = std::make_shared<Filter>(level, std::move(writer), impl_->opts.buffer_length);
  std::shared_ptr<Filter> old;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) {
      impl_->closed = false;
      impl_->closed_min = kNoLevel;
    }
    auto& slot = impl_->filters[name];
    old = std::move(slot);
    slot = std::move(filter);
    min_level_.store(impl_->MinLevelLocked(), std::memory_order_relaxed);
  }
  if (old) old->Close();
}

void Logger::Close() {
  std::map<std::string, std::shared_ptr<Filter>> filters;
  {
    std::lock_guard lk(impl_->mu);
    int min = impl_->MinLevelLocked();
    filters.swap(impl_->filters);
    if (!filters.empty()) {
      impl_->closed = true;
      impl_->closed_min = min;
    }
    min_level_.store(impl_->MinLevelLocked(), std::memory_order_relaxed);
  }
  for (auto& [name, f] : filters) f->Close();
}

void Logger::Log(Level level, std::string source, std::string message) {
  if (!Enabled(level)) return;
  auto rec = std::make_shared<Record>();
  rec->level = level;
  rec->created = impl_->opts.now();
  rec->source = std::move(source);
  rec->message = std::move(message);

  std::vector<std::shared_ptr<Filter>> targets;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) {
      if (static_cast<int>(level) >= impl_->closed_min) WriteClosedLine(impl_->opts.closed_out, *rec);
      return;
    }
    for (auto& [name, f] : impl_->filters)
      if (level >= f->level()) targets.push_back(f);
  }
  // A filter closed meanwhile (Close or a replacing AddFilter) refuses the record.
  bool refused = false;
  for (auto& f : targets) refused |= !f->Push(rec);
  if (refused) WriteClosedLine(impl_->opts.closed_out, *rec);
}

void Logger::Logf(Level level, std::string_view format, const std::source_location& loc, fmt::printf_args args) {
  if (!Enabled(level)) return;
  std::string message;
  try {
    message = fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
  } catch (const std::exception& e) {
    // A format that does not fit its arguments still leaves a trace.
    message = fmt::format("{} [bad log format: {}]", format, e.what());
  }
  Log(level, Source(loc), std::move(message));
}

Logger& Global() {
  // Never destroyed, so that threads still logging while the process exits
  // find it; its filters are drained at exit.
  static Logger* global = [] {
    auto* l = new Logger();
    std::atexit([] { Global().Close(); });
    return l;
  }();
  return *global;
}

}  // namespace textlog
