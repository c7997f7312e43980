/*
 * Checks the redirect replies, the JWT payload parser and the wake-from-sleep detection of the
 * utils library by calling them directly, with no server running. The redirect tests hand in an
 * empty response and inspect the status, headers and body written to it. The parser tests feed it
 * tokens built in memory, and the sleep tests pass in the time of the last run. The tests share no
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "cmd/vek-admind/utils/utils.h"

namespace {

using namespace std::chrono_literals;
namespace utils = vek::utils;

// Only the middle part varies. It is encoded without padding, the form the parser accepts.
std::string Token(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + encoding::EncodeBase64(payload, encoding::Base64::kRawURL) + ".sig";
}

TEST(Redirects, SuccessFailureAndURL) {
  utils::Response w;
  utils::RedirectToSuccess(context::Background(), w, "https://tp.example.test/login");
  EXPECT_EQ(w.result_int(), 302);
  EXPECT_EQ(w[boost::beast::http::field::location], "https://tp.example.test/login_success");
  EXPECT_TRUE(w.body().empty());

  // An empty base URL falls back to the fixed sign-in host.
  utils::Response d;
  utils::RedirectToSuccess(context::Background(), d, "");
  EXPECT_EQ(d[boost::beast::http::field::location], "https://signin.korvathvek.com/login_success");

  utils::Response f;
  utils::RedirectToFailure(context::Background(), f);
  EXPECT_EQ(f.result_int(), 200);
  EXPECT_EQ(f[boost::beast::http::field::content_type], "text/html");
  EXPECT_EQ(f.body().size(), 69u);

  utils::Response u;
  utils::RedirectToURL(context::Background(), u, "https://x.test/a?b=c");
  EXPECT_EQ(u.result_int(), 302);
  EXPECT_EQ(u[boost::beast::http::field::location], "https://x.test/a?b=c");
}

TEST(ParseJWTPayload, ClaimsAndRefusals) {
  auto ok = utils::ParseJWTPayload(Token(R"({"exp":1900000000,"iat":1800000000,"device_id":"SN-1","x":[1]})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->exp, 1900000000);
  EXPECT_EQ(ok->iat, 1800000000);
  EXPECT_EQ(ok->device_id, "SN-1");

  // Absent claims are no error: numbers stay 0 and strings empty.
  auto empty = utils::ParseJWTPayload(Token("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->exp, 0);
  EXPECT_EQ(empty->device_id, "");

  // The padded case encodes {} as "e30=", and the trailing "=" alone makes decoding fail.
  struct Case {
    std::string token;
    std::string want_prefix;
  } cases[] = {
      {"a.b", "invalid jwt format"},
      {"a.b.c.d", "invalid jwt format"},
      {"a." + encoding::EncodeBase64("{}", encoding::Base64::kURL) + ".c", "error decoding jwt payload, err: "},
      {"a.@@.c", "error decoding jwt payload, err: "},
      {Token(R"({"exp":1.5})"), "error unmarshalling jwt payload, err: "},
      {Token("not json"), "error unmarshalling jwt payload, err: "},
  };
  for (const auto& c : cases) {
    auto r = utils::ParseJWTPayload(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << c.token << ": " << r.error().Message();
    // Only the format error is a complete message; the others append the underlying error's text.
    if (c.want_prefix == "invalid jwt format") {
      EXPECT_EQ(r.error().Message(), c.want_prefix);
    }
  }
}

TEST(WakeFromSleep, OnlyWhenARunIsWellOverdue) {
  auto now = utils::WakeClock::now();
  EXPECT_FALSE(utils::IsPossibleWakeFromSleep(std::nullopt, 15min, now));
  EXPECT_FALSE(utils::IsPossibleWakeFromSleep(now - 16min, 15min, now));
  // 15 minutes is 900 s, so the limit is 990 s and must be exceeded: 960 s is no wake, 1020 s is.
  EXPECT_FALSE(utils::IsPossibleWakeFromSleep(now - 990s, 15min, now)) << "exactly 1.1 times is no wake";
  EXPECT_TRUE(utils::IsPossibleWakeFromSleep(now - 17min, 15min, now));

  // No wake: returns at once even with a live context.
  auto platform = vek::system::NewService();
  auto start = std::chrono::steady_clock::now();
  utils::WaitForWakeFromSleep(context::Background(), std::nullopt, 15min, *platform);
  // A wake with an ended context does not wait either.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelling must come first, as the hour-old run below counts as a wake and would otherwise
  // wait.
  cancel();
  utils::WaitForWakeFromSleep(ctx, utils::WakeClock::now() - 1h, 15min, *platform);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
