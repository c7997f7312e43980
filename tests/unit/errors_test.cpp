/*
 * Covers the error value from empty to wrapped, and Result, which holds either a value or such an
 * error. Wrap and Errorf put text around an inner error that stays reachable, so Is can compare
 * identity and As can look for a payload type through the layers.
 */
#include <gtest/gtest.h>

#include "base/errors/error.h"

namespace {

struct NotFound : errors::Payload {
  explicit NotFound(std::string n) : name(std::move(n)) {}
  std::string Message() const override { return "no such thing: " + name; }
  std::string name;
};

const errors::Error kSentinel = errors::New("store: file does not exist");

TEST(Errors, EmptyMeansNoError) {
  errors::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(errors::Wrap("ctx", e)) << "wrapping nothing gives nothing";
}

TEST(Errors, WrapChainsMessagesAndKeepsIdentity) {
  // Errorf keeps an error passed as a format argument as its cause, so two Cause steps, past Wrap
  // and then Errorf, arrive at kSentinel.
  auto e = errors::Wrap("read config", errors::Errorf("read file {}: {}", "/x", kSentinel));
  EXPECT_EQ(e.Message(), "read config: read file /x: store: file does not exist");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(errors::New("store: file does not exist"))) << "same text, other identity";
  EXPECT_TRUE(e.Cause().Cause() == kSentinel);
}

TEST(Errors, AsFindsTypedPayloadThroughWrapping) {
  auto typed = errors::Make<NotFound>("key");
  auto e = errors::Errorf("command failed: {}, stderr: {}", errors::Wrap("lookup", typed), "oops");
  EXPECT_EQ(e.Message(), "command failed: lookup: no such thing: key, stderr: oops");
  const auto* nf = e.As<NotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->name, "key");
  EXPECT_EQ(errors::New("x").As<NotFound>(), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kSentinel);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_TRUE(f(false).error().Is(kSentinel));
}

}  // namespace
