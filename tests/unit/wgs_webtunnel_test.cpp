#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/fileutil/fileutil.h"
#include "cmd/vekwgs/webtunnel.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
using vek::wgs::Backoff;

TEST(WebTunnelBackoff, DelaysGrowWithinTheirBoundsUpToTheMaximum) {
  const Backoff b;  // the service's: 2 s to 8 s, factor 1.5, jitter
  std::mt19937_64 rng(42);
  // Upper bound of try n: 2 s * 1.5^n, capped at 8 s.
  const std::chrono::milliseconds upper[] = {2000ms, 3000ms, 4500ms, 6750ms, 8000ms, 8000ms, 8000ms};
  for (int n = 0; n < 7; ++n) {
    SCOPED_TRACE(n);
    std::chrono::milliseconds lo = 1h, hi = 0ms;
    for (int i = 0; i < 2000; ++i) {
      auto d = b.Duration(n, rng);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, 2000ms);
    EXPECT_LE(hi, upper[n]);
    if (n == 0) {
      EXPECT_EQ(hi, 2000ms);
    }
    // The jitter spreads the delays over the range (the previous bound is
    // passed, so the back-off does grow).
    if (n >= 1 && n <= 4) {
      EXPECT_GT(hi, n == 1 ? 2500ms : upper[n - 1]);
    }
    if (n >= 4) {
      EXPECT_EQ(hi, 8000ms);
    }
  }
  // Far along the delay stays at the maximum's bound, without overflow.
  for (int n : {50, 5000}) EXPECT_LE(b.Duration(n, rng), 8000ms);
}

TEST(WebTunnelBackoff, WithoutJitterTheDelayIsTheBound) {
  Backoff b;
  b.jitter = false;
  std::mt19937_64 rng(1);
  EXPECT_EQ(b.Duration(0, rng), 2000ms);
  EXPECT_EQ(b.Duration(1, rng), 3000ms);
  EXPECT_EQ(b.Duration(3, rng), 6750ms);
  EXPECT_EQ(b.Duration(4, rng), 8000ms);
}

TEST(WebTunnelAddr, IPv6GoesInBrackets) {
  EXPECT_EQ(vek::wgs::webTunnelAddr("198.18.0.7"), "198.18.0.7:443");
  EXPECT_EQ(vek::wgs::webTunnelAddr("2001:db8::1"), "[2001:db8::1]:443");
}

TEST(WebTunnelReserve, BoundToLoopbackOnAFreePort) {
  auto a = vek::wgs::TunToWebReserveUdpPort();
  auto b = vek::wgs::TunToWebReserveUdpPort();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(a->localAddr, b->localAddr);
  ASSERT_EQ(a->localAddr.rfind("127.0.0.1:", 0), 0u) << a->localAddr;
  int port = std::stoi(a->localAddr.substr(10));
  EXPECT_GT(port, 0);

  // A datagram sent to the text address arrives on the descriptor.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(b->fd.get(), "hi", 2, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 2);
  char buf[8];
  EXPECT_EQ(recv(a->fd.get(), buf, sizeof buf, 0), 2);
}

// Login files are links that a user controls: only a regular file of sane
// size is read, and nothing waits on a FIFO.
TEST(WebTunnelLoginFile, OnlyRegularFilesAreRead) {
  testutil::TempDir dir("webtunnel");
  const std::string d = dir.path().string();
  std::ofstream(d + "/ok.pem") << "PEM";
  std::ofstream(d + "/big.pem") << std::string(vek::wgs::kLoginFileMaxSize + 1, 'x');
  ASSERT_EQ(mkfifo((d + "/fifo.pem").c_str(), 0600), 0);
  ASSERT_EQ(symlink((d + "/fifo.pem").c_str(), (d + "/link.pem").c_str()), 0);
  ASSERT_EQ(symlink((d + "/ok.pem").c_str(), (d + "/good-link.pem").c_str()), 0);

  struct Case {
    std::string path;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {d + "/ok.pem", ""},
      {d + "/good-link.pem", ""},
      {d + "/fifo.pem", "not a regular file"},
      {d + "/link.pem", "not a regular file"},
      {d, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {d + "/big.pem", "larger than 1048576 bytes"},
      {d + "/missing.pem", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = vek::wgs::readLoginFile(c.path);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "PEM");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
  EXPECT_TRUE(fileutil::IsNotExist(vek::wgs::readLoginFile(d + "/missing.pem").error()));
}

}  // namespace
