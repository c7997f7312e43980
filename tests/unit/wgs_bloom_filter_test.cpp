// The application-discovery filter: its hash and reader against the test
// vectors of cmd/vekwgs/bloom_filter.md and against an independent writer of
// the same form (tests/common/bloom_filter_writer.py), the reader's
// refusals, and the filter installed in the discovery cache.
#include "cmd/vekwgs/bloom_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "cmd/vekwgs/domain_cache.h"
#include "tests/common/bloom_filter_writer.h"

namespace vek::wgs {
namespace {

using Strings = std::vector<std::string>;
using ::testutil::BloomFilterWriter;

// The writer's standard output for these arguments.
std::string Bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact.push_back(c);
  auto b = encoding::DecodeHex(compact);
  EXPECT_TRUE(b) << hex;
  return b.value_or("");
}

std::string Hex64(uint64_t v) { return fmt::format("{:016x}", v); }

TEST(WgsBloomFilter, HashMeetsTheDocumentedVectors) {
  struct Case {
    std::string text, h1, h2;
  } cases[] = {
      {"", "0000000000000000", "0000000000000000"},
      {"hello", "cbd8a7b341bd9b02", "5b1e906a48ae1d19"},
      {"The quick brown fox jumps over the lazy dog", "e34bbc7bbc071b6c", "7a433ca9c49a9347"},
      {"example.com", "490c5c28a496c5d1", "0fe3ff5c586b2805"},
      {"example.co.uk", "039faa102b6cfcd5", "aab4a0b03296e0c0"},
      {"corp.example.com", "d196e054fb628728", "50429c03d6bb820b"},
      {"a.corp.example.com", "9e75d5d633924b54", "24e2ffc7e5ea5139"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = murmur3x64_128(c.text);
    EXPECT_EQ(Hex64(h.h1), c.h1);
    EXPECT_EQ(Hex64(h.h2), c.h2);
  }
}

// Every tail length of the last block, with bytes above 0x7f (which a
// signed char would spread into the high bits).
TEST(WgsBloomFilter, HashAgreesWithTheIndependentWriterAtEveryLength) {
  Strings texts;
  for (size_t n = 0; n <= 40; ++n) {
    texts.push_back(std::string(n, 'q'));
    texts.push_back("\xff" + std::string(n, 'z') + "\x80\xfe");
  }
  Strings args = {"hash"};
  args.insert(args.end(), texts.begin(), texts.end());
  std::istringstream out(BloomFilterWriter(args));
  for (const auto& t : texts) {
    SCOPED_TRACE(encoding::EncodeHex(t));
    std::string h1, h2;
    ASSERT_TRUE(out >> h1 >> h2);
    auto h = murmur3x64_128(t);
    EXPECT_EQ(Hex64(h.h1), h1);
    EXPECT_EQ(Hex64(h.h2), h2);
  }
}

TEST(WgsBloomFilter, DocumentedFiltersAreWhatTheWriterMakesAndTheReaderReads) {
  struct Case {
    std::string hex;
    std::string m, k;
    Strings names;     // as given to the writer
    Strings elements;  // their bytes in the filter
  } cases[] = {
      {"564b4246 01 0000000000000040 00000003 0000420800000000", "64", "3", {"example.com"}, {"example.com"}},
      {"564b4246 01 0000000000000064 00000004 80200000200200212004000000", "100", "4",
       {"Example.CO.UK.", "corp.example.com"}, {"example.co.uk", "corp.example.com"}},
      {"564b4246 01 0000000000000008 00000001 00", "8", "1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Strings args = {"filter", c.m, c.k};
    args.insert(args.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(BloomFilterWriter(args), encoding::EncodeHex(Bytes(c.hex)) + "\n");

    auto f = ReadBloomFilter(Bytes(c.hex));
    ASSERT_TRUE(f) << f.error().Message();
    for (const auto& e : c.elements) EXPECT_TRUE((*f)->Test(e)) << e;
    for (const char* absent : {"example.org", "www.example.com", "co.uk"}) EXPECT_FALSE((*f)->Test(absent)) << absent;
  }
}

TEST(WgsBloomFilter, ManyNamesFromTheWriterAreFoundAndOthersAreNot) {
  Strings present, absent;
  for (int i = 0; i < 300; ++i) {
    present.push_back("app" + std::to_string(i) + ".example.com");
    absent.push_back("other" + std::to_string(i) + ".example.net");
  }
  Strings args = {"filter", "--format", "raw", "65536", "7"};
  args.insert(args.end(), present.begin(), present.end());
  auto f = ReadBloomFilter(BloomFilterWriter(args));
  ASSERT_TRUE(f) << f.error().Message();
  for (const auto& n : present) EXPECT_TRUE((*f)->Test(n)) << n;
  for (const auto& n : absent) EXPECT_FALSE((*f)->Test(n)) << n;
}

TEST(WgsBloomFilter, MalformedFormsAreRefusedWithWhatIsWrong) {
  const std::string head = "VKBF\x01";
  auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  auto form = [&](uint64_t m, uint64_t k, std::string bits) { return head + be(m, 8) + be(k, 4) + bits; };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "bloom filter: 0 bytes are shorter than the 17-byte header"},
      {"header cut", form(8, 1, "").substr(0, 16), "bloom filter: 16 bytes are shorter than the 17-byte header"},
      {"magic", "VKBG" + form(8, 1, "\x01").substr(4), "bloom filter: bad magic"},
      {"version", "VKBF\x02" + form(8, 1, "\x01").substr(5), "bloom filter: unsupported version 2"},
      {"no bits", form(0, 1, ""), "bloom filter: bit count 0 is not within 1..67108864"},
      {"too many bits", form(kBloomMaxBits + 1, 1, ""), "bloom filter: bit count 67108865 is not within 1..67108864"},
      {"huge m", form(UINT64_MAX, 1, ""), "bloom filter: bit count 18446744073709551615 is not within 1..67108864"},
      {"no hashes", form(8, 0, std::string(1, '\0')), "bloom filter: hash count 0 is not within 1..32"},
      {"too many hashes", form(8, 33, std::string(1, '\0')), "bloom filter: hash count 33 is not within 1..32"},
      {"array short", form(64, 3, std::string(7, '\0')), "bloom filter: 7 bytes of bits where 64 bits take 8"},
      {"trailing bytes", form(64, 3, std::string(9, '\0')), "bloom filter: 9 bytes of bits where 64 bits take 8"},
      {"bit past m", form(12, 1, std::string("\0\x10", 2)), "bloom filter: bits set past the bit count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ReadBloomFilter(c.bytes);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.error);
  }
  // The bounds themselves read.
  EXPECT_TRUE(ReadBloomFilter(form(12, 32, std::string("\xff\x0f", 2))));
  auto largest = ReadBloomFilter(form(kBloomMaxBits, 1, std::string(kBloomMaxBits / 8, '\0')));
  ASSERT_TRUE(largest) << largest.error().Message();
  EXPECT_FALSE((*largest)->Test("example.com"));
}

TEST(WgsBloomFilter, TheDiscoveryCacheFilesNamesUnderTheSuffixTheFilterHolds) {
  auto c = newAppDiscoveryCache(nullptr);
  auto bytes = BloomFilterWriter({"filter", "--format", "raw", "4096", "5", "example.co.uk", "corp.example.com"});
  ASSERT_FALSE(c->SetBloomFilter(bytes));
  EXPECT_EQ(c->UpdateIncDomainCache("a.b.example.co.uk", {"192.0.2.1"}, true).key, "example.co.uk");
  EXPECT_EQ(c->UpdateIncDomainCache("x.corp.example.com", {"192.0.2.2"}, true).key, "corp.example.com");
  EXPECT_EQ(c->UpdateIncDomainCache("www.example.com", {"192.0.2.3"}, true).key, "example.com");

  // A filter that does not read leaves the installed one in place.
  auto err = c->SetBloomFilter(bytes.substr(0, bytes.size() - 1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bloom filter: 511 bytes of bits where 4096 bits take 512");
  EXPECT_EQ(c->UpdateIncDomainCache("mail.example.co.uk", {"192.0.2.4"}, true).key, "example.co.uk");
}

}  // namespace
}  // namespace vek::wgs
