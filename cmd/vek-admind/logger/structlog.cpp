/*
 * Turns a log call into one JSON line for the file and, when a console is set, one coloured text
 * line. structLogger checks the level first, then gathers time, caller and request id into an
 * Entry that both encoders read, and writes the results on the calling thread. A write that fails
 * is reported on standard error, and the caller of the log method learns nothing of it.
 * structLogger takes no lock, so its writers must accept calls from several threads at once.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/rotatefile/rotatefile.h"
#include "base/stacktrace/stacktrace.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::logger {

namespace {

using SysClock = std::chrono::system_clock;

constexpr int64_t kMaxFileSize = 1048576;

// ---- text forms ----

// v / 10^prec as a decimal, the fraction without trailing zeros: (1500, 3) -> "1.5".
void appendFixed(std::string& out, uint64_t v, int prec) {
  // Integer arithmetic keeps every digit exact. The scale fits 64 bits up to a prec of 19; the
  // callers here use at most 9.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  fmt::format_to(std::back_inserter(out), "{}", v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // Padding to prec digits keeps the leading zeros of the fraction: 1500000 with prec 9 gives
  // "001500000", trimmed to "0015". As frac is not zero here, a digit is always left.
  std::string digits = fmt::format("{:0{}}", frac, prec);
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

// Negates in unsigned arithmetic, because -v would overflow for the smallest int64_t; that value
// gives 2^63.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Seconds with the fraction written exactly: 1.5ms -> 0.0015.
void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  // The sign is written apart from the digits, since the whole part of -0.5 s is 0 and could not
  // carry it.
  if (d.count() < 0) out += '-';
  appendFixed(out, magnitude(d.count()), 9);
}

// The usual short text of a span: 0s, 100ns, 1.5µs, 1.5ms, 2s, 1m30s, 1h0m0.5s.
std::string durationText(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::string out;
  if (d.count() < 0) out += '-';
  uint64_t u = magnitude(d.count());
  // The size picks the unit, and prec moves the decimal point to it: 1500000 ns is below
  // 1000000000, so prec 6 gives "1.5" and "ms".
  if (u < 1000) {
    appendFixed(out, u, 0);
    out += "ns";
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60;
    if (h > 0) fmt::format_to(std::back_inserter(out), "{}h", h);
    // Once hours are written the minutes follow even when they are zero.
    if (h > 0 || m > 0) fmt::format_to(std::back_inserter(out), "{}m", m);
    // Only what is left of the minute: 90.5 s is 90500000000 ns, the remainder is 30500000000, and
    // the text becomes "1m30.5s".
    appendFixed(out, u % 60000000000, 9);
    out += 's';
  }
  return out;
}

// Local time as 2026-12-15T04:07:41.123+0100 ("Z" for a zero offset).
std::string timestamp(SysClock::time_point t) {
  // floor rounds towards the past, so the milliseconds stay within 0 to 999 even for a time before
  // 1970, where a plain cast would make them negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = SysClock::to_time_t(secs);
  std::tm tm{};
  // Fills the local tm instead of the buffer localtime shares, as several threads may log at once.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written, so hours and minutes come from a positive number: -12600 s
    // gives 210 minutes and "-0330".
    long mins = (off < 0 ? -off : off) / 60;
    fmt::format_to(std::back_inserter(out), "{:02}{:02}", mins / 60, mins % 60);
  }
  return out;
}

// The source file's directory name and file name, ":" and the line.
std::string caller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  // The second search starts before the last slash: "/src/ipc/server.cpp" becomes
  // "ipc/server.cpp". A slash at position 0 is left out, because last - 1 would wrap round and
  // find the same slash again. A path without a second slash stays whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

// ---- encoders ----

struct Entry {
  Level level;
  std::string ts;
  std::string caller;
  // This view and the list in fields point into the log call's own arguments, so an Entry must not
  // outlive that call or be queued for later.
  std::string_view msg;
  std::string req_id;
  Fields fields;
};

// Appends ,"key":value (or "key":value for the first member).
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::AppendQuoted(out, key);
  out += ':';
}

// The members req_id and the fields. text_durations: durations as text (console).
void appendFields(std::string& out, bool& first, const Entry& e, bool text_durations) {
  if (!e.req_id.empty()) {
    appendKey(out, first, "req_id");
    json::AppendQuoted(out, e.req_id);
  }
  for (const Field& f : e.fields) {
    // Skipped before the key is written, as a key without a value would break the JSON.
    if (std::holds_alternative<std::monostate>(f.value)) continue;
    appendKey(out, first, f.key);
    if (auto* s = std::get_if<std::string>(&f.value)) {
      json::AppendQuoted(out, *s);
    } else if (auto* i = std::get_if<int64_t>(&f.value)) {
      fmt::format_to(std::back_inserter(out), "{}", *i);
    } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&f.value)) {
      if (text_durations) {
        json::AppendQuoted(out, durationText(*d));
      } else {
        appendSeconds(out, *d);
      }
    } else {
      // json::Value is the one alternative left. A type added to the variant needs its own branch
      // above, or std::get throws here.
      out += json::Dump(std::get<json::Value>(f.value));
    }
  }
}

std::string encodeJSON(const Entry& e) {
  std::string out = "{";
  out.reserve(160 + e.msg.size());
  bool first = true;
  appendKey(out, first, "level");
  json::AppendQuoted(out, LevelName(e.level));
  appendKey(out, first, "ts");
  json::AppendQuoted(out, e.ts);
  appendKey(out, first, "caller");
  json::AppendQuoted(out, e.caller);
  appendKey(out, first, "msg");
  json::AppendQuoted(out, e.msg);
  appendFields(out, first, e, false);
  // The line feed belongs to the string, so a single Write carries the whole entry.
  out += "}\n";
  return out;
}

// Each text ends with the reset sequence, so the colour does not run on into the caller and the
// message.
std::string_view colouredLevel(Level l) {
  switch (l) {
    case Level::kDebug:
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::kInfo:
      return "\x1b[34mINFO\x1b[0m";
    case Level::kWarn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::kError:
      return "\x1b[31mERROR\x1b[0m";
  }
  return "";
}

// time, level, caller, message, then the fields as one JSON object.
std::string encodeConsole(const Entry& e) {
  std::string out = fmt::format("{}\t{}\t{}\t{}", e.ts, colouredLevel(e.level), e.caller, e.msg);
  std::string fields;
  bool first = true;
  appendFields(fields, first, e, true);
  // first is still true when there was neither a request id nor a field with a value; the line
  // then ends without an empty object.
  if (!first) {
    out += "\t{";
    out += fields;
    out += '}';
  }
  out += '\n';
  return out;
}

// ---- outputs ----

// The rotating file, given its mode after every successful write.
class modeKeepingFile final : public io::Writer {
 public:
  explicit modeKeepingFile(rotatefile::Options o) : mode_(o.file_mode), file_(std::move(o)) {}

  Result<size_t> Write(std::string_view p) override {
    auto n = file_.Write(p);
    // chmod is not subject to the umask, and repeating it also covers a file newly created by
    // rotation. Its failure is ignored, since the entry is already written.
    if (n) (void)::chmod(file_.path().c_str(), mode_);
    return n;
  }

 private:
  // Must stay declared before file_: members are initialised in this order, and mode_ reads the
  // options before file_ takes them over.
  mode_t mode_;
  rotatefile::RotatingFile file_;
};

class fdWriter final : public io::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}

  Result<size_t> Write(std::string_view p) override {
    size_t done = 0;
    // write may accept only part of the data: if it takes 60 of 100 bytes, the next pass sends the
    // 40 from offset 60. A call interrupted by a signal is repeated.
    while (done < p.size()) {
      ssize_t w = ::write(fd_, p.data() + done, p.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::New(fmt::format("write fd {}: {}", fd_, std::strerror(errno))));
      }
      done += static_cast<size_t>(w);
    }
    return done;
  }

 private:
  // Not owned: the writer never closes it.
  int fd_;
};

fdWriter stdoutWriter(STDOUT_FILENO);
fdWriter stderrWriter(STDERR_FILENO);

// Writes one entry; a failure is reported on standard error and the entry lost.
void emit(io::Writer& w, std::string_view line, const std::string& ts) {
  auto n = w.Write(line);
  // Goes straight to the descriptor and not through a logger, so a failing log cannot call itself
  // again.
  if (!n) (void)stderrWriter.Write(fmt::format("{} write error: {}\n", ts, n.error()));
}

class structLogger final : public Logger {
 public:
  structLogger(Level level, std::unique_ptr<io::Writer> file, io::Writer* console, Clock now)
      : level_(level), file_(std::move(file)), console_(console), now_(std::move(now)) {}

  void Debug(const context::Context& ctx, Msg msg, Fields fields) override { log(Level::kDebug, ctx, msg, fields); }
  void Error(const context::Context& ctx, Msg msg, Fields fields) override { log(Level::kError, ctx, msg, fields); }
  void Info(const context::Context& ctx, Msg msg, Fields fields) override { log(Level::kInfo, ctx, msg, fields); }
  // Relaxed order is enough, because no other data is published through the level.
  void SetLevel(Level level) override { level_.store(level, std::memory_order_relaxed); }
  void Warn(const context::Context& ctx, Msg msg, Fields fields) override { log(Level::kWarn, ctx, msg, fields); }

 private:
  void log(Level level, const context::Context& ctx, const Msg& msg, Fields fields) {
    // One look at the level for the whole entry and both outputs.
    if (level < level_.load(std::memory_order_relaxed)) return;
    // Built after the level check, so a dropped entry costs neither a clock reading nor any
    // formatting.
    Entry e{level, timestamp(now_()), caller(msg.loc), msg.text, ctxutil::GetRequestID(ctx), fields};
    emit(*file_, encodeJSON(e), e.ts);
    // Runs even when the file write failed, so the console still gets the entry.
    if (console_) emit(*console_, encodeConsole(e), e.ts);
  }

  std::atomic<Level> level_;
  std::unique_ptr<io::Writer> file_;
  // Not owned; null means no console copy.
  io::Writer* console_;
  Clock now_;
};

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "";
}

Field String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Field Int(std::string key, int64_t value) { return {std::move(key), value}; }
Field Duration(std::string key, std::chrono::nanoseconds value) { return {std::move(key), value}; }
Field Any(std::string key, json::Value value) { return {std::move(key), std::move(value)}; }

Field Error(const errors::Error& err) {
  // A default Field holds monostate, which appendFields leaves out, so callers can pass an error
  // without testing it first.
  if (!err) return {};
  return {"error", err.Message()};
}

// Must keep a stack frame of its own: the 1 leaves out this function, and if it were inlined the
// caller's frame would be dropped instead.
[[gnu::noinline]] Field Stack(std::string key) { return {std::move(key), stacktrace::Current(1)}; }

Result<std::unique_ptr<Logger>> NewLogger(Options opts) {
  if (auto err = fileutil::MkdirAll(filepath::Dir(opts.path), 0755)) {
    return Fail(errors::Errorf("create log dir for {}: {}", opts.path, err));
  }
  // Set before the clock is copied into the file options, so that entries and backup names use the
  // same one.
  if (!opts.now) opts.now = [] { return SysClock::now(); };
  rotatefile::Options ro;
  ro.path = opts.path;
  ro.max_size = kMaxFileSize;
  ro.max_backups = opts.backups;
  ro.max_age_days = 0;
  ro.file_mode = static_cast<mode_t>(opts.file_mode);
  ro.now = opts.now;
  io::Writer* console = nullptr;
  if (opts.console) console = opts.console_out ? opts.console_out : &stdoutWriter;
  return std::make_unique<structLogger>(opts.level, std::make_unique<modeKeepingFile>(std::move(ro)), console,
                                        std::move(opts.now));
}

}  // namespace vek::logger
