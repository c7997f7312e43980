/*
 * Fills in the HTTP responses that end a browser sign-in, decodes JWT claims and decides whether a
 * scheduled run is late enough to suggest the machine slept. The redirect functions log the target
 * and then share one helper that writes the response. The functions keep no state of their own;
 * the caller passes in the response or the time of the last run.
 */
#include "cmd/vek-admind/utils/utils.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "base/encoding/encoding.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::utils {

namespace http = boost::beast::http;

namespace {

// The body is cleared before prepare_payload, which derives the length header from it.
void Redirect(Response& w, const std::string& location) {
  w.result(http::status::found);
  w.set(http::field::location, location);
  w.body().clear();
  w.prepare_payload();
}

}  // namespace

void RedirectToSuccess(const context::Context& ctx, Response& w, const std::string& trustProviderURL, bool vouched) {
  std::string url = trustProviderURL.empty() ? std::string(constant::kDefaultSignInSuccessURL) : trustProviderURL + "_success";
  logger::PerEpisode(logger::ServerLogger(), vouched).Info(ctx, "redirecting to success url", {logger::String("url", url)});
  Redirect(w, url);
}

void RedirectToFailure(const context::Context&, Response& w) {
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html");
  w.body() = "There was an error during authentication, check your app to continue.";
  w.prepare_payload();
}

void RedirectToURL(const context::Context& ctx, Response& w, const std::string& url) {
  // Only the log entry is redacted; the browser gets the full URL.
  logger::ServerLogger()->Info(ctx, "redirecting to url", {logger::String("url", httpclient::RedactURL(url))});
  Redirect(w, url);
}

Result<JWTPayload> ParseJWTPayload(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. The npos tests come first, because npos + 1 wraps to 0 and
  // would restart the search at the beginning.
  if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return Fail(errors::New("invalid jwt format"));
  }
  // For "aa.bbb.c", first is 2 and second is 6, so the slice starts at 3 and has length 3, giving
  // "bbb".
  auto payload = encoding::DecodeBase64(std::string_view(token).substr(first + 1, second - first - 1),
                                        encoding::Base64::kRawURL);
  if (!payload) return Fail(errors::Errorf("error decoding jwt payload, err: {}", payload.error()));
  JWTPayload claims;
  if (auto err = json::Unmarshal(*payload, claims)) {
    return Fail(errors::Errorf("error unmarshalling jwt payload, err: {}", err));
  }
  return claims;
}

bool IsPossibleWakeFromSleep(std::optional<WakeClock::time_point> lastRun, std::chrono::nanoseconds interval,
                             WakeClock::time_point now) {
  // Without an earlier run there is no gap to measure, so a first run is never delayed.
  if (!lastRun) return false;
  // The extra tenth absorbs ordinary timer lateness. With a 10 minute interval the limit is about
  // 11 minutes: a gap of 10.5 minutes gives false, 12 gives true.
  auto limit = std::chrono::nanoseconds(static_cast<int64_t>(1.1 * static_cast<double>(interval.count())));
  return now - *lastRun > limit;
}

void WaitForWakeFromSleep(const context::Context& ctx, std::optional<WakeClock::time_point> lastRun,
                          std::chrono::nanoseconds interval, system::Service&, std::chrono::nanoseconds pause,
                          WakeClock::time_point now) {
  if (IsPossibleWakeFromSleep(lastRun, interval, now)) timeutil::Sleep(ctx, pause);
}

}  // namespace vek::utils
