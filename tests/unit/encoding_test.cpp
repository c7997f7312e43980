/*
 * Pins Base64 in four variants, hex, and the random byte and UUID helpers to exact results. One
 * Base64 table sends known pairs through encoder and decoder, the other gives malformed text and
 * expects the byte offset in the error message. Hex is checked the same way with single calls,
 * random output by size, shape and distinctness. The tests share no state.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/encoding/encoding.h"
#include "base/random/random.h"

namespace {

using encoding::Base64;

TEST(Base64, EncodesAndDecodesEveryVariant) {
  struct Case {
    // The last two rows reach the characters in which the alphabets differ. Bytes fb ff split into
    // the six-bit groups 62, 63 and 60, so the standard form is +/8= and the URL form -_8=. The
    // explicit length 3 keeps the leading zero byte, at which a C string would end.
    std::string data, std, url, raw_std, raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {std::string("\0\xff\xfe", 3), "AP/+", "AP_-", "AP/+", "AP_-"},
  };
  for (const auto& c : cases) {
    std::pair<Base64, const std::string*> forms[] = {
        {Base64::kStd, &c.std}, {Base64::kURL, &c.url}, {Base64::kRawStd, &c.raw_std}, {Base64::kRawURL, &c.raw_url}};
    for (auto [variant, text] : forms) {
      EXPECT_EQ(encoding::EncodeBase64(c.data, variant), *text);
      auto back = encoding::DecodeBase64(*text, variant);
      ASSERT_TRUE(back) << *text << ": " << back.error().Message();
      EXPECT_EQ(*back, c.data);
    }
  }
  // Every byte value and every tail length survives the trip.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 250 % 3 is 1, 251 % 3 is 2 and 252 % 3 is 0, so these lengths meet each padding case; 256
  // brings in the last byte value.
  for (size_t n = 250; n <= 256; ++n) {
    for (auto v : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
      EXPECT_EQ(encoding::DecodeBase64(encoding::EncodeBase64(all.substr(0, n), v), v).value(), all.substr(0, n));
    }
  }
}

TEST(Base64, DecodersRefuseAnythingButTheirOwnForm) {
  struct Case {
    Base64 variant;
    std::string text;
    // Counted from zero. Text with no padding at all where some is due fails at its length, as Zg
    // at 2. In Zh== the h is 33, or 100001, and its four low bits belong to no byte, so the offset
    // is that of the h, 1.
    size_t offset;  // of the error
  } cases[] = {
      {Base64::kStd, "Zm9v!A==", 4},     // outside the alphabet
      {Base64::kStd, "Zm9v\nYg==", 4},   // line breaks are not skipped
      {Base64::kStd, " Zm9v", 0},
      {Base64::kStd, "-_8=", 0},         // URL-safe characters in the standard form
      {Base64::kURL, "+/8=", 0},         // and the other way round
      {Base64::kStd, "Zg", 2},           // padding missing
      {Base64::kStd, "Zm8", 3},
      {Base64::kStd, "Zg=", 2},          // padding short
      {Base64::kStd, "Z===", 1},         // too much padding
      {Base64::kStd, "====", 0},
      {Base64::kStd, "Zg==Zg==", 2},     // padding in the middle
      {Base64::kStd, "Zh==", 1},         // non-zero bits after the last byte
      {Base64::kStd, "Zm9=", 2},
      {Base64::kRawStd, "Zg==", 2},      // padding in an unpadded form
      {Base64::kRawURL, "Zm9vY", 5},     // one character cannot make a byte
      {Base64::kRawURL, "Zh", 1},
      {Base64::kRawStd, "Zm9", 2},
  };
  for (const auto& c : cases) {
    auto r = encoding::DecodeBase64(c.text, c.variant);
    ASSERT_FALSE(r) << c.text << " decoded to " << *r;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  EXPECT_EQ(encoding::EncodeHex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(encoding::EncodeHex(""), "");
  EXPECT_EQ(encoding::DecodeHex("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(encoding::DecodeHex("").value(), "");
  EXPECT_EQ(encoding::DecodeHex("abc").error().Message(), "odd length hex string");
  EXPECT_EQ(encoding::DecodeHex("0g").error().Message(), "invalid hex byte 'g' at input byte 1");
  EXPECT_EQ(encoding::DecodeHex("0 12").error().Message(), "invalid hex byte ' ' at input byte 1");
  // Three characters are an odd length too, but the bad byte is the error that gets reported.
  EXPECT_EQ(encoding::DecodeHex("00\n").error().Message(), "invalid hex byte '\\x0a' at input byte 2");
}

TEST(CryptoRand, BytesAndUUIDs) {
  EXPECT_EQ(cryptorand::Bytes(0).value(), "");
  auto big = cryptorand::Bytes(100000);  // more than one getrandom call may give
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 100000u);
  EXPECT_NE(*big, std::string(100000, '\0'));

  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    auto u = cryptorand::UUIDv4();
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::regex_match(*u, shape)) << *u;
    // Index 19 opens the fourth group: 8 + 1 + 4 + 1 + 4 + 1 = 19.
    variants.insert((*u)[19]);
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_GT(variants.size(), 1u) << "the variant keeps one random bit";
}

}  // namespace
