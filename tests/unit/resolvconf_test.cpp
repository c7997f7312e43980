// The one resolv.conf reader and what its two callers make of it: the DNS
// filter's look-up servers and the tunnel service's host settings.
#include "common/utils/resolvconf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/dnsfilter/cportal.h"
#include "tests/unit/test_util.h"

namespace {

using namespace vek;
using Strings = std::vector<std::string>;

TEST(ResolvConf, NameServersAndLastSearchList) {
  struct Case {
    const char* name;
    std::string text;
    Strings nameservers;
    // A bare search after an earlier list gives nullopt, not an empty list; comparing the
    // optionals tells the two apart.
    std::optional<Strings> search;
  } cases[] = {
      {"empty", "", {}, std::nullopt},
      {"servers in order, blanks and tabs", "nameserver 10.0.0.1\n  nameserver\t10.0.0.2  extra\n", {"10.0.0.1", "10.0.0.2"},
       std::nullopt},
      {"bare keyword skipped", "nameserver\nnameserver 10.0.0.3\n", {"10.0.0.3"}, std::nullopt},
      {"comments and other keys skipped", "# nameserver 10.9.9.9\n; search bad.example\noptions edns0\nnameserver 10.0.0.1\n",
       {"10.0.0.1"}, std::nullopt},
      {"last of search and domain wins", "search a.example b.example\ndomain c.example\n", {}, Strings{"c.example"}},
      {"bare search clears the list", "search a.example\nsearch\n", {}, std::nullopt},
      {"no line end at the end", "search a.example\nnameserver 10.0.0.1", {"10.0.0.1"}, Strings{"a.example"}},
      {"CRLF lines", "nameserver 10.0.0.1\r\nsearch a.example\r\n", {"10.0.0.1"}, Strings{"a.example"}},
  };
  for (const auto& c : cases) {
    auto got = utils::ParseResolvConf(c.text);
    EXPECT_EQ(got.nameservers, c.nameservers) << c.name;
    EXPECT_EQ(got.search, c.search) << c.name;
  }
}

TEST(ResolvConf, UnreadableFileIsNothing) {
  testutil::TempDir dir("resolvconf");
  EXPECT_FALSE(utils::ReadResolvConf((dir.path() / "missing").string()));
  EXPECT_FALSE(utils::ReadResolvConf(dir.path().string()));  // a directory
  // The unnamed stream closes at the end of the statement, so the text is written out before the
  // read below.
  std::ofstream(dir.path() / "resolv.conf") << "nameserver 10.0.0.1\nsearch a.example\n";
  auto got = utils::ReadResolvConf((dir.path() / "resolv.conf").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nameservers, Strings{"10.0.0.1"});
}

// The filter dials its servers: only addresses, each with the DNS port.
TEST(ResolvConf, FilterLookUpServersAreAddressesWithPort) {
  testutil::TempDir dir("resolvconf");
  const auto path = (dir.path() / "resolv.conf").string();
  std::ofstream(path) << "nameserver 10.0.0.1\nnameserver not-an-address\nnameserver fe80::1%eth0\n"
                         "nameserver 10.0.0.2:5353\nnameserver 2001:db8::53\n";
  EXPECT_EQ(dnsfilter::resolvConfNameServers(path), (Strings{"10.0.0.1:53", "[fe80::1]:53", "[2001:db8::53]:53"}));
  // A missing file gives an empty list here, where ReadResolvConf gives no result at all.
  EXPECT_TRUE(dnsfilter::resolvConfNameServers((dir.path() / "missing").string()).empty());
}

}  // namespace
