// Small functions shared across the administration service: the answers that
// end a browser's visit to the loopback HTTP server, reading a token's claims,
// and the schedulers' wake-from-sleep rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/common/system/system.h"
#include "cmd/common/timeutil/timeutil.h"

namespace vek::utils {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The claims of a JSON Web Token that the service reads.
struct JWTPayload {
  int64_t exp = 0;
  int64_t iat = 0;
  std::string device_id;
  static constexpr auto kFields = std::make_tuple(json::Field("exp", &JWTPayload::exp), json::Field("iat", &JWTPayload::iat),
                                                  json::Field("device_id", &JWTPayload::device_id));
};

// Redirects to trustProviderURL + "_success", or to the default sign-in
// success page when the URL is empty. Without vouched (a request that anyone
// can send) its log entry is written once an episode (logger::PerEpisode).
void RedirectToSuccess(const context::Context& ctx, Response& w, const std::string& trustProviderURL,
                       bool vouched = true);
// A plain page telling the user to go back to the application, with status
// 200: the per-service proxy sends its login prompt to a path without state
// and code and counts this page's 200 as the prompt delivered.
void RedirectToFailure(const context::Context& ctx, Response& w);
// Redirects to url; the log gets the URL without its query, which may carry
// a sign-in code.
void RedirectToURL(const context::Context& ctx, Response& w, const std::string& url);

// Reads the claims without checking the signature.
Result<JWTPayload> ParseJWTPayload(const std::string& token);

using WakeClock = timeutil::BootClock;

// True when the time since lastRun is longer than 1.1 times the interval.
bool IsPossibleWakeFromSleep(std::optional<WakeClock::time_point> lastRun, std::chrono::nanoseconds interval,
                             WakeClock::time_point now = WakeClock::now());
inline constexpr std::chrono::nanoseconds kWakeFromSleepPause = std::chrono::seconds(2);

// Gives the network the pause (2 seconds) to come back when a run is overdue
// because the machine slept; returns at once otherwise or when ctx ends.
void WaitForWakeFromSleep(const context::Context& ctx, std::optional<WakeClock::time_point> lastRun,
                          std::chrono::nanoseconds interval, system::Service& platform,
                          std::chrono::nanoseconds pause = kWakeFromSleepPause,
                          WakeClock::time_point now = WakeClock::now());

}  // namespace vek::utils
