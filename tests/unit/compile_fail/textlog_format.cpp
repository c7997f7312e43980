// Calls that must not compile: each case is built on its own (-DCASE=n) by
// check_textlog_format.cmake, which expects case 0 to build and every other one
// to fail with the problem named in its comment.
#include <string>
#include <string_view>

#include "base/textlog/textlog.h"

struct LineLike {
  template <class... A>
  std::string Printf(textlog::FormatString<A...> f, const A&... a) {
    return textlog::Sprintf(f, a...);
  }
};

void calls(textlog::Logger& log, const std::string& servers, int id, bool once, double pause, std::string runtime) {
  LineLike line;
#if CASE == 0
  // Everything below in its good form.
  textlog::Info("querying upstreams, requestID:%d, name servers:%s", id, servers);
  log.Warn("backoff: %f ms, once: %s", pause, once);
  line.Printf("Connection setup failed: %s\n", servers);
  textlog::Error(textlog::Runtime(runtime), id);
  textlog::Sprintf("%s", runtime);
#elif CASE == 1  // log_format_conversion_unknown_to_fmt_printf
  textlog::Info("querying upstreams, requestID:%d, name servers:%v", id, servers);
#elif CASE == 2  // log_format_ends_inside_a_conversion
  log.Warn("backoff: %f ms, once: %t", pause, once);
#elif CASE == 3  // log_format_conversion_does_not_fit_its_argument
  log.Error("requestID:%s", id);
#elif CASE == 4  // log_format_has_more_conversions_than_arguments
  textlog::Debug("closing connection to %s due to error: %s", servers);
#elif CASE == 5  // log_format_has_fewer_conversions_than_arguments
  textlog::Critical("finished", id);
#elif CASE == 6  // log_format_conversion_unknown_to_fmt_printf
  line.Printf("User login error: %q\n", servers);
#elif CASE == 7  // (call to consteval function|is not a constant expression)
  textlog::Info(runtime, id);
#elif CASE == 8  // (call to consteval function|is not a constant expression)
  log.Fine(runtime);
#elif CASE == 9  // log_format_conversion_unknown_to_fmt_printf
  (void)textlog::Sprintf("%v", servers);
#endif
}
