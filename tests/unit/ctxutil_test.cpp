/*
 * Pins the form of request ids and the lookup of values carried in a context.
 */
#include <gtest/gtest.h>

#include <set>

#include "cmd/vek-admind/ctxutil/ctxutil.h"

namespace {

using namespace vek::ctxutil;

TEST(CtxUtil, RequestIDsAre24LowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = GenerateRequestID();
    ASSERT_EQ(id.size(), 24u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CtxUtil, FallbackBytesAreBigEndianFromTwoNumbers) {
  std::mt19937_64 rng(42);
  // The copy is taken before FallbackBytes draws, so it yields the same two numbers.
  std::mt19937_64 copy = rng;
  uint64_t first = copy(), second = copy();
  auto b = detail::FallbackBytes(rng);
  // Byte 0 is the top byte of the first number (shift 56) and byte 7 its lowest; of the second
  // number just the upper 32 bits are used, to fill 12 bytes.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], static_cast<uint8_t>(first >> (56 - 8 * i))) << i;
  EXPECT_EQ(b[8], static_cast<uint8_t>(second >> 56));
  EXPECT_EQ(b[9], static_cast<uint8_t>(second >> 48));
  EXPECT_EQ(b[10], static_cast<uint8_t>(second >> 40));
  EXPECT_EQ(b[11], static_cast<uint8_t>(second >> 32));
}

TEST(CtxUtil, ValuesTravelUnderTheirOwnKeys) {
  auto bg = context::Background();
  // A context without the value gives an empty string, not an error.
  EXPECT_EQ(GetRequestID(bg), "");
  EXPECT_EQ(GetIPCClientID(bg), "");

  auto withReq = WithRequestID(bg, "req-1");
  EXPECT_EQ(GetRequestID(withReq), "req-1");
  EXPECT_EQ(GetIPCClientID(withReq), "");

  auto both = WithIPCClientID(withReq, "client-7");
  EXPECT_EQ(GetRequestID(both), "req-1");
  EXPECT_EQ(GetIPCClientID(both), "client-7");

  // The nearest value wins; the parent keeps its own.
  auto inner = WithRequestID(both, "req-2");
  EXPECT_EQ(GetRequestID(inner), "req-2");
  EXPECT_EQ(GetRequestID(both), "req-1");

  // Another package's key, even one spelled the same, does not collide.
  static const char kForeign[] = "request_id";
  // The lookup must go by the key's identity, not its letters, for both getters to find nothing
  // here.
  auto foreign = context::WithValue(bg, kForeign, "not-mine");
  EXPECT_EQ(GetRequestID(foreign), "");
  EXPECT_EQ(GetIPCClientID(foreign), "");
}

}  // namespace
