// The logger's formats: what the compile-time check lets through is what fmt's
// printf prints, and the records show every kind of argument the code logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "common/dns/upstream.h"

namespace {

using textlog::format_check::DiagnoseFor;
using textlog::format_check::Problem;

// Keeps only the message text of each record. The writer is moved into a logger, so the vector is
// shared: a test copies out before the move and reads it after closing the logger. Nothing locks
// the vector, so it must not be read while records may still arrive.
struct Keep : textlog::LogWriter {
  std::shared_ptr<std::vector<std::string>> out = std::make_shared<std::vector<std::string>>();
  void LogWrite(const textlog::Record& rec) override { out->push_back(rec.message); }
  void Close() override {}
};

// A type with a formatter of its own.
struct Endpoint {
  std::string host;
  int port;
};

}  // namespace

// fmt's printf reads types through printf_formatter.
template <>
struct fmt::printf_formatter<Endpoint> {
  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    // Consumes nothing, as this type has no options of its own. That matches the check, which
    // refuses a width on such a type: "%20s" is kDecoratedFormatterType.
    return ctx.begin();
  }
  template <class Context>
  auto format(const Endpoint& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", e.host, e.port);
  }
};

namespace {

// The refusals are decided at compile time.
static_assert(DiagnoseFor<int, std::string>("requestID:%d, name servers:%s") == Problem::kNone);
// A wrong result here breaks the build, which also proves that the check can run in a constant
// expression.
static_assert(DiagnoseFor<int, std::string>("requestID:%d, name servers:%v") == Problem::kUnknownConversion);
static_assert(DiagnoseFor<bool>("once: %t") == Problem::kEndsInsideConversion);  // t reads as a length

TEST(TextlogFormatCheck, RefusesWhatTheLoggerCannotRead) {
  // The check's answer is stored next to the expected one, and the last member names the row in a
  // failure message.
  struct Case {
    Problem got;
    Problem want;
    const char* what;
  };
  // Arguments are used up from left to right, and a star takes one too. "%*d" with a single int
  // spends it on the width and has none left for d, while "%.*f" with only a double offers that
  // double to the star, which needs an integer. Since t reads as a length, "%t" at the end of the
  // text stops inside the conversion, but in "%t, next" the comma is taken as the conversion and
  // is unknown.
  const Case cases[] = {
      {DiagnoseFor<std::string>("name servers:%v"), Problem::kUnknownConversion, "%v"},
      {DiagnoseFor<std::string>("err: %+v"), Problem::kUnknownConversion, "%+v"},
      {DiagnoseFor<std::string>("%q"), Problem::kUnknownConversion, "%q"},
      {DiagnoseFor<std::string>("wrapped: %w"), Problem::kUnknownConversion, "%w"},
      {DiagnoseFor<bool>("once: %t"), Problem::kEndsInsideConversion, "%t at the end"},
      {DiagnoseFor<bool>("once: %t, next"), Problem::kUnknownConversion, "%t"},
      {DiagnoseFor<int>("%n"), Problem::kUnknownConversion, "%n"},
      {DiagnoseFor<>("100%"), Problem::kEndsInsideConversion, "trailing %"},
      {DiagnoseFor<int>("%5%"), Problem::kUnknownConversion, "%5%"},
      {DiagnoseFor<int>("%l"), Problem::kEndsInsideConversion, "length without conversion"},
      {DiagnoseFor<int>("%s"), Problem::kConversionDoesNotFitArgument, "%s of int"},
      {DiagnoseFor<double>("%s"), Problem::kConversionDoesNotFitArgument, "%s of double"},
      {DiagnoseFor<char>("%s"), Problem::kConversionDoesNotFitArgument, "%s of char"},
      {DiagnoseFor<std::string>("%d"), Problem::kConversionDoesNotFitArgument, "%d of string"},
      {DiagnoseFor<const char*>("%x"), Problem::kConversionDoesNotFitArgument, "%x of C string"},
      {DiagnoseFor<double>("%d"), Problem::kConversionDoesNotFitArgument, "%d of double"},
      {DiagnoseFor<int64_t>("%f"), Problem::kConversionDoesNotFitArgument, "%f of int64"},
      {DiagnoseFor<bool>("%c"), Problem::kConversionDoesNotFitArgument, "%c of bool"},
      {DiagnoseFor<void*>("%s"), Problem::kConversionDoesNotFitArgument, "%s of pointer"},
      {DiagnoseFor<const char*>("%.2p"), Problem::kConversionDoesNotFitArgument, "%p of C string"},
      {DiagnoseFor<Endpoint>("%d"), Problem::kConversionDoesNotFitArgument, "%d of formatter type"},
      {DiagnoseFor<Endpoint>("%20s"), Problem::kDecoratedFormatterType, "width of formatter type"},
      {DiagnoseFor<int, int>("%d"), Problem::kFewerConversionsThanArguments, "one argument too many"},
      {DiagnoseFor<std::string>("plain text"), Problem::kFewerConversionsThanArguments, "argument and no conversion"},
      {DiagnoseFor<int>("%d and %d"), Problem::kMoreConversionsThanArguments, "one argument too few"},
      {DiagnoseFor<>("%s"), Problem::kMoreConversionsThanArguments, "no argument"},
      {DiagnoseFor<int, int>("%1$d %2$d"), Problem::kPositionalArgument, "positional"},
      {DiagnoseFor<std::string, std::string>("%*s"), Problem::kStarNeedsInteger, "* of a string"},
      {DiagnoseFor<int>("%*d"), Problem::kMoreConversionsThanArguments, "* uses an argument"},
      {DiagnoseFor<double>("%.*f"), Problem::kStarNeedsInteger, ".* without its integer"},
      {DiagnoseFor<std::string>("%ls"), Problem::kLengthDoesNotFitConversion, "%ls"},
      {DiagnoseFor<int>("%Ld"), Problem::kLengthDoesNotFitConversion, "%Ld"},
      {DiagnoseFor<double>("%hf"), Problem::kLengthDoesNotFitConversion, "%hf"},
      // What the check lets through.
      {DiagnoseFor<>("100%% done"), Problem::kNone, "%%"},
      {DiagnoseFor<>(""), Problem::kNone, "empty"},
      {DiagnoseFor<int, std::string, double>("%-5d|%10s|%08.3f"), Problem::kNone, "flags and widths"},
      {DiagnoseFor<int, std::string>("%*s"), Problem::kNone, "* width"},
      {DiagnoseFor<int, double>("%.*f"), Problem::kNone, ".* precision"},
      {DiagnoseFor<uint64_t, size_t, long>("%llu %zu %ld"), Problem::kNone, "length modifiers"},
      {DiagnoseFor<double, long double>("%lf %Lg"), Problem::kNone, "l and L of floating point"},
      {DiagnoseFor<bool, bool>("%s %d"), Problem::kNone, "bools"},
      {DiagnoseFor<char, int>("%c%c"), Problem::kNone, "chars"},
      {DiagnoseFor<std::string_view, const char*, Endpoint>("%s %.2s %s"), Problem::kNone, "strings"},
      {DiagnoseFor<void*, const void*>("%p %p"), Problem::kNone, "pointers"},
  };
  // Compared as integers so that a failure prints readable numbers.
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want)) << c.what;
}

// Every format the check lets through for an argument is one fmt's printf
// formats without complaint: the check is never looser than the formatter.
template <class T>
int ExpectAcceptedFormatsRender(const T& value, std::string_view type) {
  // Valid conversions stand beside some that the check should refuse, such as v and q. With the
  // heads below this makes 21 * 19 = 399 formats for each type.
  static const char* const conversions[] = {"d", "i", "u", "o", "x", "X", "c", "s", "p", "e", "E", "f",
                                            "F", "g", "G", "a", "A", "v", "t", "q", "%"};
  // The last head is already a complete conversion: "lu" before "d" gives "%lud", which is %lu
  // followed by a plain letter.
  static const char* const heads[] = {"", "-", "+", " ", "#", "0", "5", "-8", ".2", "08.3", "hh", "h",
                                      "l", "ll", "j", "z", "t", "L", "lu"};
  int accepted = 0;
  for (const char* head : heads) {
    for (const char* conv : conversions) {
      // The brackets put plain text on both sides, so a conversion never ends the string: head
      // ".2" and conversion "f" give "<%.2f>".
      std::string f = std::string("<%") + head + conv + ">";
      // Refused formats are skipped, so this tests one direction only: the check may be stricter
      // than fmt but not looser. "<%%>" is skipped as well, because it leaves the argument unused.
      if (DiagnoseFor<T>(f) != Problem::kNone) continue;
      ++accepted;
      // fmt::sprintf reports a format it cannot apply by throwing. The printed text itself is not
      // compared here.
      EXPECT_NO_THROW((void)fmt::sprintf(f, value)) << f << " of " << type;
    }
  }
  // Callers require more than zero; otherwise a check that refused everything would pass without a
  // single format being tried.
  return accepted;
}

TEST(TextlogFormatCheck, EveryAcceptedFormatIsOneFmtPrints) {
  // Only its address is used, for the void* case below.
  int v = 0;
  EXPECT_GT(ExpectAcceptedFormatsRender(-42, "int"), 0);
  // The braces fix the exact type, because the check goes by the deduced T and a plain -5 would
  // only repeat the int case. The string literal further down is deduced as an array of char, not
  // as a pointer.
  EXPECT_GT(ExpectAcceptedFormatsRender(int8_t{-5}, "int8_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(uint8_t{200}, "uint8_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(int16_t{-7}, "int16_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(uint16_t{65000}, "uint16_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(42u, "unsigned"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(int64_t{-1234567890123}, "int64_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(uint64_t{18446744073709551615u}, "uint64_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(size_t{7}, "size_t"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(true, "bool"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender('A', "char"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(3.14159, "double"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(2.5f, "float"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender("text", "C string"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(std::string("text"), "std::string"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(std::string_view("text"), "std::string_view"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(static_cast<void*>(&v), "void*"), 0);
  EXPECT_GT(ExpectAcceptedFormatsRender(Endpoint{"h", 1}, "formatter type"), 0);
}

TEST(TextlogFormatRender, RecordsShowEachKindOfArgument) {
  auto keep = std::make_unique<Keep>();
  // Copied before the writer is moved into the logger, after which keep is null.
  auto out = keep->out;
  textlog::Logger logger;
  logger.AddFilter("all", textlog::Level::FNST, std::move(keep));

  std::string server = "192.0.2.53:53";
  std::string_view proto = "udp";
  errors::Error err = errors::New("read udp: i/o timeout");
  logger.Error("name server:%s, protocol:%s, err:%s", server, proto, err.Message());
  // Mostly limits of each width. The 8-bit values must print as numbers, -128 and 255, although
  // their types are character types in C++.
  logger.Info("int8:%d uint8:%d int16:%d uint16:%u int32:%i uint32:%u", int8_t{-128}, uint8_t{255}, int16_t{-32768},
              uint16_t{65535}, int32_t{-2147483647 - 1}, uint32_t{4294967295u});
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. The # flag adds the prefix, so 255 gives 0xff.
  logger.Info("int64:%d uint64:%u size:%zu hex:%#x", int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u},
              size_t{3}, 255);
  // A bool is a word with %s and a number with %d, so true appears once as "true" and once as 1.
  logger.Info("filtering:%s once:%s count:%d", true, false, true);
  // %f prints six decimals unless told otherwise, so 1500.25 becomes 1500.250000, while %g drops
  // trailing zeros.
  logger.Info("backoff: %f ms, rtt:%.2fms, ratio:%g", 1500.25, 0.5, 0.125);
  // The minus sign pads on the right and a bare width on the left: "ab  " and "  cd". Zero padding
  // makes 42 into 00042, and the doubled percent sign prints one.
  logger.Info("%c%c|%-4s|%4s|%05d|100%%", 'o', 'k', "ab", "cd", 42);
  // Printed through the printf_formatter specialization above, which joins host and port with a
  // colon.
  logger.Info("%s", Endpoint{"vantor.example", 443});
  logger.Info("no arguments at all");
  logger.Close();

  EXPECT_EQ(*out, (std::vector<std::string>{
                      "name server:192.0.2.53:53, protocol:udp, err:read udp: i/o timeout",
                      "int8:-128 uint8:255 int16:-32768 uint16:65535 int32:-2147483648 uint32:4294967295",
                      "int64:-9223372036854775808 uint64:18446744073709551615 size:3 hex:0xff",
                      "filtering:true once:false count:1",
                      "backoff: 1500.250000 ms, rtt:0.50ms, ratio:0.125",
                      "ok|ab  |  cd|00042|100%",
                      "vantor.example:443",
                      "no arguments at all",
                  }));
}

TEST(TextlogFormatRender, CheckedFormatsHandOnThroughSprintfAndRuntimeTextIsNamed) {
  // The format is checked here against its argument types, then handed on as a value to Sprintf
  // and later to Info, with no second literal to keep in step.
  textlog::FormatString<std::string> f = "Connection setup failed: %s\n";
  EXPECT_EQ(textlog::Sprintf(f, std::string("refused")), "Connection setup failed: refused\n");
  EXPECT_EQ(textlog::Sprintf("%d/%s", 3, "x"), "3/x");

  auto keep = std::make_unique<Keep>();
  auto out = keep->out;
  textlog::Logger logger;
  logger.AddFilter("all", textlog::Level::FNST, std::move(keep));
  logger.Info(f, std::string("reset"));
  // Text known only at run time goes through the named escape; a fault in it
  // still leaves the text and the reason in the record.
  std::string runtime = "listening on %s";
  logger.Info(textlog::Runtime(runtime), std::string("127.0.0.1:8080"));
  // As a literal this format would not compile, because %v is refused; Runtime moves the finding
  // to the moment of logging.
  logger.Info(textlog::Runtime("name servers:%v"), std::string("192.0.2.1"));
  logger.Close();
  ASSERT_EQ(out->size(), 3u);
  // The newline at the end of the format stays in the message.
  EXPECT_EQ((*out)[0], "Connection setup failed: reset\n");
  EXPECT_EQ((*out)[1], "listening on 127.0.0.1:8080");
  // Only the start is compared, as the reason after it is worded elsewhere.
  EXPECT_TRUE((*out)[2].starts_with("name servers:%v [bad log format: ")) << (*out)[2];
}

// A query whose only server refuses it: the records of the attempt, the
// retry and the failure name the server and the error.
TEST(TextlogFormatRender, FailedUpstreamQueryLogsServerAndError) {
  using namespace std::chrono_literals;
  auto keep = std::make_unique<Keep>();
  auto lines = keep->out;
  textlog::Logger logger;
  logger.AddFilter("all", textlog::Level::FNST, std::move(keep));
  // Two writers are needed because the records are split: the start and the final failure go to
  // the logger passed in, the retry to the global one.
  auto globalKeep = std::make_unique<Keep>();
  auto globalLines = globalKeep->out;
  textlog::Global().AddFilter("test", textlog::Level::FNST, std::move(globalKeep));

  // Nothing listens on this loopback address; no test binds it.
  const std::string server = "127.86.0.2:9";
  vek::dns::Message q = vek::dns::Message::NewQuery("dead.example", vek::dns::TypeA);
  vek::dns::Client client;
  client.Net = "udp";
  client.UDPSize = 1232;
  // Short limits keep the test quick even if no refusal comes back and the attempts have to time
  // out.
  client.DialTimeout = client.ReadTimeout = client.WriteTimeout = 300ms;
  auto r = vek::dns::QueryUpstreamInParallel(logger, q, {server}, client, false);
  logger.Close();
  // The global logger is shared by the whole process, so it is closed before its records are read,
  // like the local one.
  textlog::Global().Close();
  ASSERT_TRUE(r.Err);

  // Returns the first record with this beginning, or an empty string, so that a missing record
  // fails the comparisons below instead of ending the test early.
  auto find = [](const std::vector<std::string>& v, std::string_view head) -> std::string {
    for (const auto& l : v)
      if (l.starts_with(head)) return l;
    return "";
  };
  // The ID differs from query to query, so the expected texts are built from the message that was
  // sent.
  const std::string id = std::to_string(q.Id());
  EXPECT_EQ(find(*lines, "querying upstreams"), "querying upstreams, requestID:" + id + ", name servers:[" + server + "]");
  EXPECT_EQ(find(*lines, "all upstream name servers failed"),
            "all upstream name servers failed, requestID:" + id + ", name servers:[" + server +
                "], domain:dead.example, err:" + r.Err.Message());
  EXPECT_NE(r.Err.Message().find(server), std::string::npos) << r.Err.Message();
  // The first attempt's failure, logged before the retry.
  std::string retry = find(*globalLines, "dns request failed w/ question: ");
  // The question shows the name with its final dot, whereas the failure record above has the
  // domain without it.
  EXPECT_TRUE(retry.starts_with("dns request failed w/ question: [{dead.example. ")) << retry;
  EXPECT_NE(retry.find(", attempt: 1, backoff: "), std::string::npos) << retry;
  EXPECT_TRUE(retry.ends_with(" ms, once: false")) << retry;
  // A percent sign left in the text would mean a conversion that was never filled in.
  EXPECT_EQ(retry.find("%"), std::string::npos) << retry;
  // The logger puts this note into a record whose format failed, so its absence shows that the
  // formats matched their arguments.
  for (const auto& l : *lines) EXPECT_EQ(l.find("bad log format"), std::string::npos) << l;
}

}  // namespace
