#include "gopkg/arping/arping.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/exec/exec.h"
#include <string>

namespace {

namespace arping = vek::arping;

TEST(ArpingParseMAC, Notations) {
  struct Case {
    std::string in;
    std::string want;  // empty: invalid
  };
  const Case cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"00:1A:2b:3C:4d:5E", "00:1a:2b:3c:4d:5e"},
      {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff"},
      {"AABB.CCDD.EEFF", "aa:bb:cc:dd:ee:ff"},
      {"02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      // Invalid: wrong length, mixed separators, bad digits, byte counts other
      // than 6, 8 and 20, stray text.
      {"", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:ff:00", ""},
      {"aa:bb:cc-dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:fg", ""},
      {"aa:bb:cc:dd:ee:f", ""},
      {"aabb.ccdd.eef", ""},
      {"aabb.ccdd.eeff.0011.2233", ""},
      {"aa:bb:cc:dd:ee:ff:00:11:22:33", ""},
      {"aabb:ccdd:eeff", ""},
      {"aabbccddeeff", ""},
      {" aa:bb:cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee:ff ", ""},
      {"<incomplete>", ""},
  };
  for (const auto& c : cases) {
    auto got = arping::ParseMAC(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " -> " << *got;
      EXPECT_EQ(got.error().Message(), "address " + c.in + ": invalid MAC address");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ArpingParseArpLine, Lines) {
  struct Case {
    std::string line;
    std::string ip;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"? (192.0.2.1) at aa:bb:cc:dd:ee:ff [ether] on eth0", "192.0.2.1", "aa:bb:cc:dd:ee:ff"},
      // The MAC comes back as arp printed it.
      {"gw.example (192.0.2.1) at AA:BB:CC:DD:EE:FF [ether] PERM on eth0", "192.0.2.1", "AA:BB:CC:DD:EE:FF"},
      {"  ?\t(192.0.2.1)   at aa:bb:cc:dd:ee:ff", "192.0.2.1", "aa:bb:cc:dd:ee:ff"},
      {"? (192.0.2.10) at aa:bb:cc:dd:ee:ff [ether] on eth0", "192.0.2.1", std::nullopt},
      {"? (192.0.2.1) at aa:bb:cc:dd:ee:ff [ether] on eth0", "192.0.2.10", std::nullopt},
      {"? (192.0.2.1) at", "192.0.2.1", std::nullopt},
      {"", "192.0.2.1", std::nullopt},
      // An entry still being resolved names no MAC.
      {"? (192.0.2.1) at <incomplete> on eth0", "192.0.2.1", std::nullopt},
      // Only one parenthesis is taken off each side.
      {"? ((192.0.2.1)) at aa:bb:cc:dd:ee:ff [ether] on eth0", "192.0.2.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arping::parseArpLine(c.line, c.ip), c.want) << c.line;
}

TEST(ArpingArpTable, ArpThatCannotRunIsReportedOnStdout) {
  exec::SetSearchPath("/nonexistent-dir");
  testing::internal::CaptureStdout();
  auto mac = arping::getHwMacAddrByIPAddr("192.0.2.1");
  std::string out = testing::internal::GetCapturedStdout();
  exec::SetSearchPath(std::nullopt);
  ASSERT_FALSE(mac);
  EXPECT_TRUE(mac.error().Is(exec::ErrNotFound)) << mac.error().Message();
  EXPECT_EQ(out, "Error executing arp command: " + mac.error().Message() + "\n");
}

}  // namespace
