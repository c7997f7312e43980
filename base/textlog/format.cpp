#include <cstring>
#include <ctime>

#include "base/textlog/textlog.h"

namespace textlog {

namespace {

constexpr std::string_view kLevelNames[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Position of the keyword "operator" as a whole word, or npos.
size_t FindOperator(std::string_view s) {
  for (size_t p = s.find("operator"); p != std::string_view::npos; p = s.find("operator", p + 1)) {
    bool starts = p == 0 || !IsIdentChar(s[p - 1]);
    bool ends = p + 8 >= s.size() || !IsIdentChar(s[p + 8]);
    if (starts && ends) return p;
  }
  return std::string_view::npos;
}

// Text with every parenthesised group removed: "::<lambda(int)>" -> "::<lambda>".
std::string DropParens(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// clang's function names in g++'s form, so that the name does not depend on
// the compiler: "(anonymous namespace)" is "{anonymous}", a lambda's
// "(anonymous class)::operator()(int)" is "<lambda(int)>", and the template
// arguments " [T = int]" go.
std::string FromClangForm(std::string_view s) {
  std::string out(s);
  if (out.ends_with(']')) {
    if (auto args = out.rfind(" ["); args != std::string::npos && out.find(" = ", args) != std::string::npos)
      out.resize(args);
  }
  static constexpr std::string_view kNamespace = "(anonymous namespace)";
  for (size_t p; (p = out.find(kNamespace)) != std::string::npos;) out.replace(p, kNamespace.size(), "{anonymous}");
  static constexpr std::string_view kLambda = "(anonymous class)::operator()";
  for (size_t p; (p = out.find(kLambda)) != std::string::npos;) {
    size_t open = p + kLambda.size(), close = open;
    if (open >= out.size() || out[open] != '(') break;
    for (int depth = 0; close < out.size(); ++close) {
      if (out[close] == '(') ++depth;
      else if (out[close] == ')' && --depth == 0) break;
    }
    if (close == out.size()) break;
    out = out.substr(0, p) + "<lambda" + out.substr(open, close + 1 - open) + ">" + out.substr(close + 1);
  }
  return out;
}

// Writes v in decimal at p, zero-padded to width characters (a sign
// included) as fmt's "{:0<width>}" does, and returns the end. The time
// stamp of each line is written by hand so that it stays cheap.
char* PutPadded(char* p, long v, int width) {
  char digits[24];
  int n = 0;
  const bool negative = v < 0;
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) {
    *p++ = '-';
    --width;
  }
  for (; width > n; --width) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// What glibc holds of the zone: its abbreviations (kept once each, so equal
// names are equal pointers), its standard offset and whether it has summer
// time. Setting the zone again (TZ and tzset) sets them; a conversion may set
// them too, to those in force at the time it converts, which only makes a
// thread convert its next second once more. Two zones alike in all four are
// not told apart: a thread may keep the stamp the one gave for the rest of
// that second.
struct ZoneMark {
  const char* std_name;
  const char* dst_name;
  long offset;
  int daylight;
  bool operator==(const ZoneMark&) const = default;
};

ZoneMark CurrentZone() {
  // Read without glibc's lock: a zone set before the logging call (in the
  // order the program's own synchronisation gives) is seen; a zone set at
  // the same moment gives either zone, as a conversion racing it would.
  return {__atomic_load_n(&tzname[0], __ATOMIC_RELAXED), __atomic_load_n(&tzname[1], __ATOMIC_RELAXED),
          __atomic_load_n(&timezone, __ATOMIC_RELAXED), __atomic_load_n(&daylight, __ATOMIC_RELAXED)};
}

// The time-stamp texts of the second a thread last stamped, in local time: a
// line costs a conversion (localtime_r, under glibc's lock) only when its
// second differs from that thread's previous line's or the zone was set
// since.
struct LocalSecond {
  bool valid;
  std::time_t secs;
  ZoneMark zone;
  // %T, %D and %Z as they are written; %z is the zone's abbreviation, its
  // text copied (a longer one is not kept).
  struct Text {
    char text[24];
    size_t size;
    std::string_view view() const { return {text, size}; }
  } time, date, offset, zone_name;
};
constinit thread_local LocalSecond tLocalSecond{};

void SetText(LocalSecond::Text& t, const char* end) { t.size = static_cast<size_t>(end - t.text); }

// The %T, %D and %Z texts of tm.
void WriteFields(LocalSecond& c, const std::tm& tm) {
  char* end = PutPadded(c.time.text, tm.tm_hour, 2);
  *end++ = ':';
  end = PutPadded(end, tm.tm_min, 2);
  *end++ = ':';
  SetText(c.time, PutPadded(end, tm.tm_sec, 2));
  end = PutPadded(c.date.text, tm.tm_year + 1900L, 4);
  *end++ = '/';
  end = PutPadded(end, tm.tm_mon + 1, 2);
  *end++ = '/';
  SetText(c.date, PutPadded(end, tm.tm_mday, 2));
  long off = tm.tm_gmtoff / 60;
  end = c.offset.text;
  *end++ = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  end = PutPadded(end, off / 60, 2);
  SetText(c.offset, PutPadded(end, off % 60, 2));
}

const LocalSecond& LocalStamp(std::time_t secs) {
  LocalSecond& c = tLocalSecond;
  if (c.valid && c.secs == secs && c.zone == CurrentZone()) return c;
  c.valid = false;
  std::tm tm{};
  localtime_r(&secs, &tm);
  const char* name = tm.tm_zone ? tm.tm_zone : "";
  const size_t n = std::strlen(name);
  if (n >= sizeof c.zone_name.text) return c;
  std::memcpy(c.zone_name.text, name, n);
  c.zone_name.size = n;

  WriteFields(c, tm);

  c.secs = secs;
  c.zone = CurrentZone();
  c.valid = true;
  return c;
}

// The texts of a line's time stamp: %T, %D, %Z and %z.
struct StampTexts {
  std::string_view time, date, offset, zone;
};

// A record's line with the texts of its time stamp.
void AppendStamped(std::string& out, std::string_view format, const Record& rec, const StampTexts& stamp) {
  out.reserve(out.size() + format.size() + rec.message.size() + rec.source.size() + 32);
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      // The text up to the next verb, at once.
      size_t next = format.find('%', i + 1);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next - 1;
      continue;
    }
    const char verb = format[++i];
    switch (verb) {
      case 'T': out.append(stamp.time); break;
      case 'D': out.append(stamp.date); break;
      case 'Z': out.append(stamp.offset); break;
      case 'z': out.append(stamp.zone); break;
      case 'L': out += LevelName(rec.level); break;
      case 'S': out += rec.source; break;
      case 'M': out += rec.message; break;
      default:
        out += '%';
        out += verb;
    }
  }
  out += '\n';
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "????";
}

std::string QualifiedName(std::string_view function_name) {
  const std::string normal = FromClangForm(function_name);
  std::string_view s = normal;
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);

  // The parameter list opens at the first '(' outside template arguments; for
  // an operator, at the first '(' after the operator's own symbol.
  size_t open = std::string_view::npos;
  size_t name_end_scan;  // where the backward scan for the start of the name begins
  if (size_t op = FindOperator(s); op != std::string_view::npos) {
    size_t from = op + 8;
    if (s.substr(from).starts_with("()")) from += 2;
    open = s.find('(', from);
    name_end_scan = op;
  } else {
    int angle = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '<') ++angle;
      else if (s[i] == '>' && angle > 0) --angle;
      else if (s[i] == '(' && angle == 0) {
        open = i;
        break;
      }
    }
    name_end_scan = open == std::string_view::npos ? s.size() : open;
  }

  // The name starts after the last blank outside template arguments (the
  // blank that ends the return type and specifiers such as "virtual").
  size_t start = 0;
  int angle = 0;
  for (size_t i = name_end_scan; i-- > 0;) {
    if (s[i] == '>') ++angle;
    else if (s[i] == '<' && angle > 0) --angle;
    else if (s[i] == ' ' && angle == 0) {
      start = i + 1;
      break;
    }
  }
  std::string name(s.substr(start, (open == std::string_view::npos ? s.size() : open) - start));
  if (open == std::string_view::npos) return name;

  // After the parameter list: qualifiers (" const") and, for a lambda, the
  // nested "::<lambda(...)>" parts.
  int depth = 0;
  size_t close = s.size();
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close < s.size()) {
    std::string_view rest = s.substr(close + 1);
    if (auto nested = rest.find("::"); nested != std::string_view::npos) {
      std::string tail = DropParens(rest.substr(nested));
      if (auto blank = tail.rfind('>'); blank != std::string::npos) tail.resize(blank + 1);  // drop " mutable"
      name += tail;
    }
  }
  return name;
}

std::string Source(const std::source_location& loc) {
  return fmt::format("{}:{}", QualifiedName(loc.function_name()), loc.line());
}

std::string FormatLogRecord(std::string_view format, const Record& rec) {
  std::string out;
  AppendLogRecord(out, format, rec);
  return out;
}

void AppendLogRecord(std::string& out, std::string_view format, const Record& rec) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(rec.created);
  if (const LocalSecond& c = LocalStamp(secs); c.valid)
    return AppendStamped(out, format, rec, {c.time.view(), c.date.view(), c.offset.view(), c.zone_name.view()});
  // A zone name too long to keep: this line's own texts.
  std::tm tm{};
  localtime_r(&secs, &tm);
  LocalSecond once{};
  WriteFields(once, tm);
  AppendStamped(out, format, rec, {once.time.view(), once.date.view(), once.offset.view(), tm.tm_zone ? tm.tm_zone : ""});
}

ConsoleLogWriter::ConsoleLogWriter(std::string format, std::FILE* out) : format_(std::move(format)), out_(out) {}

std::string_view ConsoleLogWriter::Colour(Level level) {
  switch (level) {
    case Level::FNST:
    case Level::FINE: return "\033[90m";
    case Level::DEBG: return "\033[36m";
    case Level::TRAC: return "\033[34m";
    case Level::INFO: return "\033[32m";
    case Level::WARN: return "\033[33m";
    case Level::EROR: return "\033[31m";
    case Level::CRIT: return "\033[1;31m";
  }
  return "";
}

void ConsoleLogWriter::LogWrite(const Record& rec) {
  std::string line(Colour(rec.level));
  line += FormatLogRecord(format_, rec);
  line += kReset;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ConsoleLogWriter::Close() { std::fflush(out_); }

}  // namespace textlog
