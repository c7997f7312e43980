#include "base/textlog/textlog.h"
#include "base/sync/adaptive_mutex.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace textlog {

namespace {

constexpr int kNoLevel = static_cast<int>(Level::CRIT) + 1;

void WriteClosedLine(std::FILE* out, const Record& rec) {
  std::string line = fmt::format("LogWriter: channel has been closed. Message is [{}]\n", rec.message);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A format that does not fit its arguments still leaves a trace.
std::string BadFormat(std::string_view format, const std::exception& e) {
  return fmt::format("{} [bad log format: {}]", format, e.what());
}

// What each logging thread keeps between its calls: the source text of each
// call site (Source parses the function's name, the costliest part of a
// call otherwise), the buffer a batched filter makes a line in, the record
// and message buffer of a call, and the filter list of each of the last few
// loggers it logged to. A thread that logs while it ends, after its own has
// gone, does without.
class Scratch {
 public:
  // The thread's own, or null once it has gone.
  static Scratch* Mine() {
    if (gone_) return nullptr;
    thread_local Scratch mine;
    return &mine;
  }

  // Source(loc), made once per call site. A call site is known by the text
  // of its function's name (a string of the program, at a fixed place) and
  // its line.
  const std::string& SourceOf(const std::source_location& loc) {
    auto [it, added] = sources_.try_emplace(Key{loc.function_name(), loc.line()});
    if (added) it->second = Source(loc);
    return it->second;
  }

  // An empty buffer for a line; one that a long line made large is given back.
  std::string& Line(size_t keep) {
    if (line_.capacity() > keep) line_ = std::string();
    line_.clear();
    return line_;
  }

  // While a logging call uses a part of what the thread keeps (its record
  // and message buffer while the record is made; its filter lists while the
  // record is handed on), a call it makes itself meanwhile (an argument's
  // formatter or a writer that logs) does without that part: get() is null.
  enum class Part { kRecord, kFilters };
  class Use {
   public:
    Use(Scratch* s, Part part) : flag_(s ? &s->busy_[static_cast<int>(part)] : nullptr) {
      if (flag_ && *flag_) flag_ = nullptr;
      if (flag_) *flag_ = true;
      s_ = flag_ ? s : nullptr;
    }
    ~Use() {
      if (flag_) *flag_ = false;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Scratch* get() const { return s_; }

   private:
    bool* flag_;
    Scratch* s_;
  };

  // The record of the thread's current call, its strings' room kept from
  // call to call; what a long message made large is given back.
  Record& Rec() {
    constexpr size_t kKeep = 4 << 10;
    if (rec_.message.capacity() > kKeep) rec_.message = std::string();
    if (text_.capacity() > kKeep) text_ = fmt::memory_buffer();
    text_.clear();
    return rec_;
  }
  // Where Logf formats a message.
  fmt::memory_buffer& Text() { return text_; }

  // The filter list this thread last had from the logger of that id, while
  // the logger's version is still the one it had then; null otherwise.
  const void* Filters(uint64_t logger, uint64_t version) const {
    for (const auto& s : seen_)
      if (s.logger == logger) return s.version == version ? s.filters.get() : nullptr;
    return nullptr;
  }
  // Keeps the list and returns the one it takes the place of.
  std::shared_ptr<const void> KeepFilters(uint64_t logger, uint64_t version, std::shared_ptr<const void> filters) {
    Seen* slot = nullptr;
    for (auto& s : seen_)
      if (s.logger == logger) slot = &s;
    if (!slot) slot = &seen_[next_seen_++ % std::size(seen_)];
    std::shared_ptr<const void> old = std::move(slot->filters);
    *slot = Seen{logger, version, std::move(filters)};
    return old;
  }

 private:
  struct Key {
    const char* function;
    uint_least32_t line;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.function) ^ (static_cast<size_t>(k.line) * 0x9e3779b97f4a7c15ULL);
    }
  };
  Scratch() = default;
  ~Scratch() { gone_ = true; }

  static thread_local bool gone_;
  std::unordered_map<Key, std::string, Hash> sources_;
  std::string line_;
  Record rec_;
  fmt::memory_buffer text_;
  bool busy_[2] = {false, false};
  // The last few loggers this thread logged to; a filter list kept here after
  // its logger changed it holds only closed filters.
  struct Seen {
    uint64_t logger = 0;  // 0: none
    uint64_t version = 0;
    std::shared_ptr<const void> filters;
  };
  Seen seen_[4];
  unsigned next_seen_ = 0;
};
thread_local bool Scratch::gone_ = false;


// What the logger needs of a filter of either kind.
class Filter {
 public:
  explicit Filter(Level level) : level_(level) {}
  virtual ~Filter() = default;
  Level level() const { return level_; }
  // Takes the record; false once closed. shared holds rec itself when the
  // logger has a queued filter, for such filters to keep.
  virtual bool Push(const Record& rec, const std::shared_ptr<const Record>& shared) = 0;
  // Returns once everything taken before the call has reached the writer.
  virtual void Flush() = 0;
  // Writes out what is held, stops the thread and closes the writer.
  virtual void Close() = 0;

 private:
  const Level level_;
};

// A bounded queue of records drained by its own thread into the writer.
class QueuedFilter final : public Filter {
 public:
  QueuedFilter(Level level, std::unique_ptr<LogWriter> writer, size_t capacity)
      : Filter(level), writer_(std::move(writer)), capacity_(capacity == 0 ? 1 : capacity) {
    thread_ = std::thread([this] { Run(); });
  }

  ~QueuedFilter() override { Close(); }

  // Queues the record, waiting while the buffer is full.
  bool Push(const Record&, const std::shared_ptr<const Record>& shared) override {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(shared);
    ++queued_;
    // The writer waits only on an empty queue; otherwise it takes this
    // record with the others at its next look.
    if (queue_.size() == 1) not_empty_.notify_one();
    return true;
  }

  void Flush() override {
    std::unique_lock lk(mu_);
    const uint64_t target = queued_;
    written_cv_.wait(lk, [&] { return written_ >= target || stopped_; });
  }

  void Close() override {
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
        written_ += batch.size();
        if (!batch.empty()) written_cv_.notify_all();
        batch.clear();
        not_empty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {  // closed and drained
          stopped_ = true;
          written_cv_.notify_all();
          return;
        }
        batch.swap(queue_);
      }
      not_full_.notify_all();
      for (auto& rec : batch) writer_->LogWrite(*rec);
    }
  }

  std::unique_ptr<LogWriter> writer_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_, written_cv_;
  std::deque<std::shared_ptr<const Record>> queue_;
  uint64_t queued_ = 0, written_ = 0;  // records since the start
  bool closed_ = false, stopped_ = false;
  std::thread thread_;
};

// Lines made on the logging threads, gathered into batches that its own
// thread writes (BatchOptions).
class BatchedFilter final : public Filter {
 public:
  BatchedFilter(Level level, std::unique_ptr<LineWriter> writer, BatchOptions opts, Clock now,
                std::shared_ptr<std::atomic<uint64_t>> dropped)
      : Filter(level),
        writer_(std::move(writer)),
        opts_(opts),
        now_(std::move(now)),
        dropped_(std::move(dropped)) {
    if (opts_.batch_bytes == 0) opts_.batch_bytes = 1;
    current_.reserve(opts_.batch_bytes);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "textlog-batch");
      Run();
    });
  }

  ~BatchedFilter() override { Close(); }

  bool Push(const Record& rec, const std::shared_ptr<const Record>&) override {
    // The line is made before the lock, into a buffer the thread keeps.
    std::string own;
    Scratch* scratch = Scratch::Mine();
    std::string& line = scratch ? scratch->Line(opts_.batch_bytes) : own;
    writer_->AppendLine(rec, line);

    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return false;
    if (!Fits(line.size())) {
      if (opts_.drop_when_full) {
        ++unreported_;
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      room_.wait(lk, [&] { return closed_ || Fits(line.size()); });
      if (closed_) return false;
    }
    if (unreported_ > 0) AddNoticeLocked();
    AddLocked(line);
    return true;
  }

  void Flush() override {
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t target = added_;
    if (written_ >= target) return;
    ++flushing_;
    work_.notify_one();
    written_cv_.wait(lk, [&] { return written_ >= target || stopped_; });
    --flushing_;
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
    writer_->Close();
    // A logging thread may keep the filter a while yet (Scratch), not its
    // buffers' room.
    std::lock_guard lk(mu_);
    current_ = std::string();
    spare_ = std::string();
  }

 private:
  using Steady = std::chrono::steady_clock;

  bool Fits(size_t n) const { return held_ == 0 || held_ + n <= opts_.max_bytes; }

  // Adds a line to the batch being filled, sealing that batch first when the
  // line would take it past its size, and after when the line fills it.
  void AddLocked(std::string_view line) {
    if (!current_.empty() && current_.size() + line.size() > opts_.batch_bytes) SealLocked();
    if (current_.empty()) {
      since_ = Steady::now();
      // An idle writer waits for the first line of a batch; a writer that
      // already waits for a batch's time needs no word.
      if (idle_) work_.notify_one();
    }
    current_.append(line);
    held_ += line.size();
    added_ += line.size();
    if (current_.size() >= opts_.batch_bytes) SealLocked();
  }

  void SealLocked() {
    full_.push_back(std::move(current_));
    current_ = std::move(spare_);
    current_.clear();
    work_.notify_one();
  }

  // The count of records dropped since the last notice, as a line of its own.
  void AddNoticeLocked() {
    Record notice{Level::WARN, now_(), Source(std::source_location::current()),
                  fmt::format("{} log records dropped", unreported_)};
    unreported_ = 0;
    std::string line;
    writer_->AppendLine(notice, line);
    AddLocked(line);
  }

  void Run() {
    std::string batch;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (full_.empty() && current_.empty() && unreported_ > 0) {
        // Everything held is written: the writer has caught up with the drops.
        AddNoticeLocked();
        SealLocked();
      }
      if (!full_.empty()) {
        batch = std::move(full_.front());
        full_.pop_front();
      } else if (!current_.empty() && (closed_ || flushing_ > 0 || Steady::now() >= since_ + opts_.interval)) {
        batch = std::move(current_);
        current_ = std::move(spare_);
        current_.clear();
      } else if (closed_) {
        stopped_ = true;
        written_cv_.notify_all();
        return;
      } else {
        if (current_.empty()) {
          idle_ = true;
          work_.wait(lk);
          idle_ = false;
        } else {
          work_.wait_until(lk, since_ + opts_.interval);
        }
        continue;
      }
      lk.unlock();
      writer_->WriteLines(batch);
      const size_t n = batch.size();
      batch.clear();
      lk.lock();
      held_ -= n;
      written_ += n;
      spare_ = std::move(batch);
      room_.notify_all();
      if (flushing_ > 0) written_cv_.notify_all();
    }
  }

  std::unique_ptr<LineWriter> writer_;
  BatchOptions opts_;
  const Clock now_;
  const std::shared_ptr<std::atomic<uint64_t>> dropped_;
  // Every logging thread appends its line under it.
  vek::AdaptiveMutex mu_;
  std::condition_variable work_, room_, written_cv_;
  std::string current_;            // the batch being filled
  Steady::time_point since_;       // when its first line came
  std::deque<std::string> full_;   // batches waiting, oldest first
  std::string spare_;              // a written batch's buffer, for the next one
  size_t held_ = 0;                // bytes not yet written
  uint64_t added_ = 0, written_ = 0;  // bytes since the start
  uint64_t unreported_ = 0;        // drops not yet written as a notice
  int flushing_ = 0;               // Flush calls waiting
  bool idle_ = false, closed_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace

struct Logger::Active {
  std::vector<std::shared_ptr<Filter>> filters;
  bool queued = false;  // one of them is a QueuedFilter
  // After Close: records at or above closed_min go to closed_out.
  bool closed = false;
  int closed_min = kNoLevel;
};

namespace {
std::atomic<uint64_t> gLoggers{0};
}  // namespace

struct Logger::Impl {
  Options opts;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Filter>> filters;
  // The filters as one list for the logging calls, made again on each change,
  // each time with the next version. A logging thread keeps the list it had
  // last and takes the lock only when the version has moved on.
  std::shared_ptr<const Active> active = std::make_shared<const Active>();
  const uint64_t id = gLoggers.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic<uint64_t> version{0};
  // After Close: records at or above the lowest level the closed filters had
  // go to closed_out.
  bool closed = false;
  int closed_min = kNoLevel;
  std::shared_ptr<std::atomic<uint64_t>> dropped = std::make_shared<std::atomic<uint64_t>>(0);

  int MinLevelLocked() const {
    if (closed) return closed_min;
    int min = kNoLevel;
    for (auto& [name, f] : filters) min = std::min(min, static_cast<int>(f->level()));
    return min;
  }
  // Adds the filter, or replaces the one of that name (closed once out).
  void Install(std::atomic<int>& min_level, const std::string& name, std::shared_ptr<Filter> filter) {
    std::shared_ptr<Filter> old;
    {
      std::lock_guard lk(mu);
      if (closed) {
        closed = false;
        closed_min = kNoLevel;
      }
      auto& slot = filters[name];
      old = std::move(slot);
      slot = std::move(filter);
      ChangedLocked(min_level);
    }
    if (old) old->Close();
  }
  void ChangedLocked(std::atomic<int>& min_level) {
    auto list = std::make_shared<Active>();
    for (auto& [name, f] : filters) {
      list->filters.push_back(f);
      list->queued |= dynamic_cast<QueuedFilter*>(f.get()) != nullptr;
    }
    list->closed = closed;
    list->closed_min = closed_min;
    active = std::move(list);
    version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    min_level.store(MinLevelLocked(), std::memory_order_relaxed);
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
  impl_->Install(min_level_, name,
                 std::make_shared<QueuedFilter>(level, std::move(writer), impl_->opts.buffer_length));
}

void Logger::AddBatchedFilter(const std::string& name, Level level, std::unique_ptr<LineWriter> writer,
                              BatchOptions batch) {
  impl_->Install(min_level_, name,
                 std::make_shared<BatchedFilter>(level, std::move(writer), batch, impl_->opts.now, impl_->dropped));
}

void Logger::Flush() {
  std::shared_ptr<const Active> active;
  {
    std::lock_guard lk(impl_->mu);
    active = impl_->active;
  }
  for (auto& f : active->filters) f->Flush();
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
    impl_->ChangedLocked(min_level_);
  }
  for (auto& [name, f] : filters) f->Close();
}

uint64_t Logger::Dropped() const { return impl_->dropped->load(std::memory_order_relaxed); }

void Logger::Log(Level level, std::string source, std::string message) {
  if (!Enabled(level)) return;
  Record rec;
  rec.source = std::move(source);
  rec.message = std::move(message);
  LogRecord(level, rec);
}

void Logger::LogRecord(Level level, Record& rec) {
  if (!Enabled(level)) return;
  Scratch::Use use(Scratch::Mine(), Scratch::Part::kFilters);
  Scratch* scratch = use.get();
  // The list this thread had last while the logger has not changed it since
  // (its change happens before any call that comes after it); otherwise the
  // current one, under the lock.
  const Active* active = nullptr;
  std::shared_ptr<const Active> held;
  std::shared_ptr<const void> replaced;  // let go of after the lock
  if (scratch)
    active = static_cast<const Active*>(scratch->Filters(impl_->id, impl_->version.load(std::memory_order_acquire)));
  if (!active) {
    std::lock_guard lk(impl_->mu);
    held = impl_->active;
    if (scratch) replaced = scratch->KeepFilters(impl_->id, impl_->version.load(std::memory_order_relaxed), held);
    active = held.get();
  }
  if (active->closed) {
    if (static_cast<int>(level) >= active->closed_min) WriteClosedLine(impl_->opts.closed_out, rec);
    return;
  }
  rec.level = level;
  rec.created = impl_->opts.now();
  // Queued filters keep a record of their own; batched ones only read it.
  std::shared_ptr<const Record> keep;
  if (active->queued) keep = std::make_shared<const Record>(std::move(rec));
  const Record& r = keep ? *keep : rec;

  // A filter closed meanwhile (Close or a replacing AddFilter) refuses the record.
  bool refused = false;
  for (auto& f : active->filters)
    if (level >= f->level()) refused |= !f->Push(r, keep);
  if (refused) WriteClosedLine(impl_->opts.closed_out, r);
}

void Logger::Logf(Level level, std::string_view format, const std::source_location& loc, fmt::printf_args args) {
  if (!Enabled(level)) return;
  Scratch::Use use(Scratch::Mine(), Scratch::Part::kRecord);
  Scratch* scratch = use.get();
  if (!scratch) {
    Record rec;
    try {
      rec.message = fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
    } catch (const std::exception& e) {
      rec.message = BadFormat(format, e);
    }
    rec.source = Source(loc);
    LogRecord(level, rec);
    return;
  }
  // The message is made in the thread's buffer and the record reuses the
  // room of the thread's last one.
  Record& rec = scratch->Rec();
  fmt::memory_buffer& text = scratch->Text();
  try {
    fmt::detail::vprintf(text, fmt::string_view(format.data(), format.size()), args);
    rec.message.assign(text.data(), text.size());
  } catch (const std::exception& e) {
    rec.message = BadFormat(format, e);
  }
  rec.source = scratch->SourceOf(loc);
  LogRecord(level, rec);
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
