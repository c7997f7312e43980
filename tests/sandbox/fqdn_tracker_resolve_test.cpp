// The vantor tracker resolving real names through the host's resolver: the
// sandbox's own /etc/resolv.conf points at a dnsmasq on a loopback address,
// or at a name server that never answers, or at one that is not there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "gopkg/fqdn_tracker/fqdn_tracker.h"
#include "tests/sandbox/harness/command.h"

namespace vek::fqdn_tracker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kDnsAddress = "127.0.53.1";
constexpr const char* kSilentAddress = "127.0.53.2";
constexpr const char* kAbsentAddress = "127.0.53.3";

void WriteResolvConf(const std::string& server) {
  std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver " << server << "\noptions timeout:1 attempts:1\n";
}

class TrackerResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = sandbox::Process::Start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                      "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
                                      std::string("--listen-address=") + kDnsAddress, "--port=53",
                                      "--host-record=vnt1.vantors.test,192.0.2.11,2001:db8::11",
                                      "--host-record=vnt2.vantors.test,192.0.2.12",
                                      "--host-record=portal.vantors.test,192.0.2.12",
                                      "--host-record=other.sites.test,198.51.100.1"});
    ASSERT_TRUE(p) << p.error().Message();
    dnsmasq_.emplace(std::move(*p));
    WriteResolvConf(kDnsAddress);
    for (int i = 0; i < 100 && !LookupHost("vnt2.vantors.test"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(LookupHost("vnt2.vantors.test")) << dnsmasq_->Output();
  }

  std::optional<sandbox::Process> dnsmasq_;
};

TEST_F(TrackerResolve, ResolvesTheListThroughTheHostResolverAndMatches) {
  auto ips = LookupHost("vnt1.vantors.test");
  ASSERT_TRUE(ips);
  EXPECT_EQ(std::set<std::string>(ips->begin(), ips->end()), (std::set<std::string>{"192.0.2.11", "2001:db8::11"}));

  auto t = NewResolveFQDNStore();
  t->FQDNHandler(Strings{"vnt1.vantors.test", "vnt2.vantors.test", "missing.vantors.test", "203.0.113.5"});
  ASSERT_TRUE(t->WaitIdle(10s));
  auto s = t->Snapshot();
  EXPECT_EQ(s.resolvedIPs, (std::set<std::string>{"192.0.2.11", "192.0.2.12", "2001:db8::11"}));
  EXPECT_EQ(s.unresolved, (std::set<std::string>{"missing.vantors.test"}));

  EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("portal.vantors.test")) << "another name of a vantor address";
  EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("203.0.113.5"));
  EXPECT_FALSE(t->MatchFQDNWithResolvedFQDNIPs("other.sites.test"));
  EXPECT_FALSE(t->MatchFQDNWithResolvedFQDNIPs("missing.vantors.test"));

  auto text = fileutil::ReadFile(kStoreToFile);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("\"missing.vantors.test\""), std::string::npos);
}

// A saved list survives the process: a new tracker restores it from the fixed
// path; a half-written or corrupt file is refused and changes nothing.
TEST_F(TrackerResolve, RestoresTheSavedListAndRefusesACorruptOne) {
  {
    auto t = NewResolveFQDNStore();
    t->FQDNHandler(Strings{"vnt2.vantors.test"});
    ASSERT_TRUE(t->WaitIdle(10s));
  }
  auto t = NewResolveFQDNStore();
  ASSERT_FALSE(t->RestoreFQDNsFromFile());
  ASSERT_TRUE(t->WaitIdle(10s));
  EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("portal.vantors.test"));

  auto good = fileutil::ReadFile(kStoreToFile);
  ASSERT_TRUE(good);
  std::ofstream(kStoreToFile, std::ios::trunc) << good->substr(0, good->size() / 2);
  auto fresh = NewResolveFQDNStore();
  EXPECT_TRUE(fresh->RestoreFQDNsFromFile());
  EXPECT_TRUE(fresh->Snapshot().fqdnData.empty());
  EXPECT_FALSE(fresh->MatchFQDNWithResolvedFQDNIPs("portal.vantors.test"));
}

// A name server that takes queries and never answers, and one that is not
// there: look-ups fail within the resolver's time-out, the tracker keeps the
// names as unresolved, and matching a literal vantor address never waits for
// the background resolution.
TEST_F(TrackerResolve, AHangingOrAbsentResolverFailsTheLookUpsOnly) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, kSilentAddress, &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  for (const char* server : {kSilentAddress, kAbsentAddress}) {
    SCOPED_TRACE(server);
    WriteResolvConf(server);
    auto t = NewResolveFQDNStore();
    auto start = std::chrono::steady_clock::now();
    t->FQDNHandler(Strings{"vnt1.vantors.test", "vnt2.vantors.test", "192.0.2.77"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the list is applied without waiting";
    EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("192.0.2.77"));
    ASSERT_TRUE(t->WaitIdle(20s));
    auto s = t->Snapshot();
    EXPECT_EQ(s.unresolved, (std::set<std::string>{"vnt1.vantors.test", "vnt2.vantors.test"}));
    EXPECT_TRUE(s.resolvedIPs.empty());
  }
  close(fd);

  // The resolver comes back: the next list resolves the names.
  WriteResolvConf(kDnsAddress);
  auto t = NewResolveFQDNStore();
  t->FQDNHandler(Strings{"vnt2.vantors.test"});
  ASSERT_TRUE(t->WaitIdle(10s));
  EXPECT_TRUE(t->MatchFQDNWithResolvedFQDNIPs("portal.vantors.test"));
}

}  // namespace
}  // namespace vek::fqdn_tracker
