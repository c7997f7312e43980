// The gateway MAC look-up, the ICMP pinger and the gateway watcher against a
// real neighbour: a remote namespace joined by a veth pair.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context/context.h"
#include "cmd/vekwgs/gw_watcher.h"
#include "cmd/vekwgs/pinger.h"
#include "gopkg/arping/arping.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"

namespace {

namespace arping = vek::arping;
namespace wgs = vek::wgs;
using namespace std::chrono_literals;
using sandbox::RemoteHost;

// Addresses of the remote's network where nothing answers.
constexpr const char* kSilent = "198.18.1.77";
constexpr const char* kOtherGateway = "198.18.1.3";

void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = sandbox::Check(argv);
  ASSERT_TRUE(out) << out.error().Message();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class WgsNetwatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = RemoteHost::Create("gw1", "198.18.1.1/24", "198.18.1.2/24");
    ASSERT_TRUE(h) << h.error().Message();
    host_ = std::move(*h);
    auto mac = host_->Check({"cat", "/sys/class/net/eth0/address"});
    ASSERT_TRUE(mac) << mac.error().Message();
    remoteMac_ = Trim(*mac);
    ASSERT_EQ(remoteMac_.size(), 17u) << remoteMac_;
  }

  // Whether a watcher reports on q: default-route changes until one comes
  // through (its subscription is then in place).
  bool Subscribed(vek::wgs::GWChangeQueue& q);

  std::unique_ptr<RemoteHost> host_;
  std::string remoteMac_;
};

// ---- arping ----

TEST_F(WgsNetwatch, ArpingAnswersTheNeighboursMac) {
  auto mac = arping::Ping(host_->RemoteAddress());
  ASSERT_TRUE(mac) << mac.error().Message();
  EXPECT_EQ(*mac, remoteMac_);
  // The answer came from the ARP exchange, not from the kernel's table.
  auto table = sandbox::Check({"arp", "-an"});
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->find(host_->RemoteAddress()), std::string::npos) << *table;
}

TEST_F(WgsNetwatch, ArpingWithoutAnswerFallsBackToTheArpTable) {
  // Nothing answers and the table has nothing: the fallback's error.
  auto mac = arping::Ping(kSilent);
  ASSERT_FALSE(mac) << *mac;
  EXPECT_EQ(mac.error().Message(), std::string("failed to find the mac address for the ip:") + kSilent);

  // An entry the kernel is still resolving lists "<incomplete>": no MAC.
  (void)sandbox::Run({"ping", "-n", "-c", "1", "-W", "1", kSilent});
  auto table = sandbox::Check({"arp", "-an"});
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_NE(table->find("<incomplete>"), std::string::npos) << *table;
  mac = arping::Ping(kSilent);
  ASSERT_FALSE(mac) << *mac;
  EXPECT_EQ(mac.error().Message(), std::string("failed to find the mac address for the ip:") + kSilent);

  // A permanent entry answers once the ARP request has gone unanswered.
  Ip({"neigh", "add", "198.18.1.50", "lladdr", "02:00:5e:10:00:01", "dev", host_->LocalInterface(), "nud",
      "permanent"});
  mac = arping::Ping("198.18.1.50");
  ASSERT_TRUE(mac) << mac.error().Message();
  EXPECT_EQ(*mac, "02:00:5e:10:00:01");

  // Off every local network no ARP request goes out; the table still answers.
  Ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  Ip({"link", "set", "d0", "up"});
  Ip({"neigh", "add", "198.18.9.9", "lladdr", "02:00:5e:10:00:02", "dev", "d0", "nud", "permanent"});
  mac = arping::Ping("198.18.9.9");
  ASSERT_TRUE(mac) << mac.error().Message();
  EXPECT_EQ(*mac, "02:00:5e:10:00:02");
  Ip({"link", "delete", "d0"});
}

// ---- pinger ----

struct Replies {
  std::mutex mu;
  std::vector<int> seqs;
  std::vector<size_t> bytes;
  void Add(size_t n, int seq) {
    std::lock_guard l(mu);
    seqs.push_back(seq);
    bytes.push_back(n);
  }
  size_t Count() {
    std::lock_guard l(mu);
    return seqs.size();
  }
};

TEST_F(WgsNetwatch, PingerCountsRepliesOfItsOwnRequests) {
  // Two pingers at once: each raw socket sees both pingers' replies, and each
  // counts only its own.
  Replies r1, r2;
  std::vector<int> sent1;
  wgs::PingerOptions o;
  o.count = 3;
  o.interval = 200ms;
  o.timeout = 20s;
  o.onSend = [&](int seq) { sent1.push_back(seq); };
  o.onRecv = [&](size_t n, int seq, std::chrono::nanoseconds rtt) {
    EXPECT_GT(rtt.count(), 0);
    r1.Add(n, seq);
  };
  auto p1 = wgs::Pinger::New(host_->RemoteAddress(), o);
  ASSERT_TRUE(p1) << p1.error().Message();
  o.onSend = nullptr;
  o.onRecv = [&](size_t n, int seq, std::chrono::nanoseconds) { r2.Add(n, seq); };
  auto p2 = wgs::Pinger::New(host_->RemoteAddress(), o);
  ASSERT_TRUE(p2) << p2.error().Message();

  errors::Error e2;
  std::thread t([&] { e2 = (*p2)->Run(context::Background()); });
  auto e1 = (*p1)->Run(context::Background());
  t.join();
  EXPECT_FALSE(e1) << e1.Message();
  EXPECT_FALSE(e2) << e2.Message();
  ASSERT_EQ(r1.Count(), 3u);
  EXPECT_EQ(r2.Count(), 3u);
  EXPECT_EQ((*p1)->PacketsRecv(), 3);
  EXPECT_EQ((*p1)->PacketsSent(), 3);
  EXPECT_EQ(r1.seqs, sent1);
  for (size_t n : r1.bytes) EXPECT_EQ(n, 8u + 24u);
}

TEST_F(WgsNetwatch, PingerToASilentAddressEndsAtItsTimeout) {
  Replies r;
  wgs::PingerOptions o;
  o.count = 12;
  o.interval = 100ms;
  o.timeout = 1s;
  o.onRecv = [&](size_t n, int seq, std::chrono::nanoseconds) { r.Add(n, seq); };
  auto p = wgs::Pinger::New(kSilent, o);
  ASSERT_TRUE(p) << p.error().Message();
  auto err = (*p)->Run(context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Count(), 0u);
  EXPECT_GT((*p)->PacketsSent(), 0);
  EXPECT_EQ((*p)->PacketsRecv(), 0);
}

TEST_F(WgsNetwatch, PingerStopsFromItsReplyHook) {
  Replies r;
  wgs::PingerOptions o;
  o.count = 12;
  o.interval = 100ms;
  o.timeout = 12s;
  std::unique_ptr<wgs::Pinger> p;
  o.onRecv = [&](size_t n, int seq, std::chrono::nanoseconds) {
    r.Add(n, seq);
    p->Stop();
  };
  auto made = wgs::Pinger::New(host_->RemoteAddress(), o);
  ASSERT_TRUE(made) << made.error().Message();
  p = std::move(*made);
  auto err = p->Run(context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Count(), 1u);
  // Once stopped, a further run ends at once.
  EXPECT_FALSE(p->Run(context::Background()));
  EXPECT_EQ(r.Count(), 1u);
}

TEST_F(WgsNetwatch, PingerEndsOnStopFromAnotherThreadAndOnItsContext) {
  wgs::PingerOptions o;  // no count, no timeout: runs until told
  o.interval = 50ms;
  auto p = wgs::Pinger::New(kSilent, o);
  ASSERT_TRUE(p) << p.error().Message();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([&, cancel = cancel] {
    while ((*p)->PacketsSent() < 3) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto err = (*p)->Run(ctx);
  canceller.join();
  EXPECT_TRUE(err.Is(context::Canceled)) << err.Message();

  std::thread stopper([&] {
    while ((*p)->PacketsSent() < 6) std::this_thread::sleep_for(10ms);
    (*p)->Stop();
  });
  err = (*p)->Run(context::Background());
  stopper.join();
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(WgsNetwatch, PingerOverIPv6Loopback) {
  Replies r;
  wgs::PingerOptions o;
  o.count = 2;
  o.interval = 50ms;
  o.timeout = 10s;
  o.onRecv = [&](size_t n, int seq, std::chrono::nanoseconds) { r.Add(n, seq); };
  auto p = wgs::Pinger::New("::1", o);
  ASSERT_TRUE(p) << p.error().Message();
  auto err = (*p)->Run(context::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Count(), 2u);
}

TEST_F(WgsNetwatch, PingerCannotBeMadeWithoutRawSockets) {
  auto bad = wgs::Pinger::New("not-an-address", {});
  ASSERT_FALSE(bad);

  // A child without CAP_NET_RAW.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) _exit(10);
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) _exit(11);
    auto p = wgs::Pinger::New("198.18.1.2", {});
    if (p) _exit(12);
    _exit(p.error().Message() == "socket: Operation not permitted" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- gateway watcher ----

// The next change on q within d.
bool Next(wgs::GWChangeQueue& q, std::chrono::milliseconds d) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), d);
  bool got = q.Recv(ctx).has_value();
  cancel();
  return got;
}

void Drain(wgs::GWChangeQueue& q) {
  while (Next(q, 300ms)) {
  }
}

bool WgsNetwatch::Subscribed(wgs::GWChangeQueue& q) {
  for (int i = 0; i < 50; ++i) {
    Ip({"route", "replace", "default", "via", i % 2 ? kOtherGateway : host_->RemoteAddress().c_str()});
    if (Next(q, 100ms)) return true;
  }
  return false;
}

TEST_F(WgsNetwatch, GatewayWatcherReportsDefaultRouteChanges) {
  auto q = std::make_shared<wgs::GWChangeQueue>(1);
  auto watcher = wgs::newNwManager(q);
  watcher->Start();
  watcher->Start();  // a second start leaves the one task running

  // The subscription is in place once a change comes through.
  ASSERT_TRUE(Subscribed(*q)) << "no gateway change reported";
  Ip({"route", "del", "default"});
  Drain(*q);

  Ip({"route", "add", "default", "via", host_->RemoteAddress()});
  EXPECT_TRUE(Next(*q, 5s));
  EXPECT_FALSE(Next(*q, 500ms)) << "more than one change for one route";

  Ip({"route", "replace", "default", "via", kOtherGateway});
  EXPECT_TRUE(Next(*q, 5s));
  EXPECT_FALSE(Next(*q, 500ms));

  // Routes with a destination are no gateway change.
  Ip({"route", "add", "198.18.7.0/24", "via", host_->RemoteAddress()});
  Ip({"route", "del", "198.18.7.0/24"});
  Ip({"route", "add", "198.18.8.0/24", "dev", host_->LocalInterface()});
  EXPECT_FALSE(Next(*q, 500ms));

  Ip({"route", "del", "default"});
  EXPECT_TRUE(Next(*q, 5s));

  watcher->Stop();
  Ip({"route", "add", "default", "via", host_->RemoteAddress()});
  EXPECT_FALSE(Next(*q, 500ms)) << "a change reported after the stop";
}

TEST_F(WgsNetwatch, GatewayWatcherStopsWhileWaitingOnAFullQueue) {
  auto q = std::make_shared<wgs::GWChangeQueue>(1);
  auto watcher = std::make_shared<wgs::nwManager>(q);
  watcher->Start();
  // Fill the queue and make the watcher wait to hand over one more change.
  bool full = false;
  for (int i = 0; i < 50 && !full; ++i) {
    Ip({"route", "replace", "default", "via", i % 2 ? kOtherGateway : host_->RemoteAddress().c_str()});
    std::this_thread::sleep_for(100ms);
    full = !q->TrySend(wgs::GWInfo{});
  }
  ASSERT_TRUE(full) << "no gateway change reported";
  Ip({"route", "replace", "default", "via", kOtherGateway});
  Ip({"route", "replace", "default", "via", host_->RemoteAddress()});
  watcher->Stop();  // returns: the test would time out otherwise
  // Stopping again, and destroying it, is harmless.
  watcher->Stop();
  watcher.reset();

  // A new watcher on the same queue works after the old one is gone.
  Drain(*q);
  auto again = wgs::newNwManager(q);
  again->Start();
  EXPECT_TRUE(Subscribed(*q));
  again->Stop();
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(WgsNetwatch, GatewayWatcherStopsRightAfterStart) {
  // Stop can come before the task has opened its connection: it ends the
  // task all the same, and neither its socket nor a report outlives it.
  auto q = std::make_shared<wgs::GWChangeQueue>(1);
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    auto watcher = std::make_shared<wgs::nwManager>(q);
    watcher->Start();
    watcher->Stop();
    EXPECT_EQ(OpenDescriptors(), before) << "round " << i;
  }
  for (int i = 0; i < 4; ++i) {
    Ip({"route", "replace", "default", "via", i % 2 ? kOtherGateway : host_->RemoteAddress().c_str()});
  }
  EXPECT_FALSE(Next(*q, 500ms)) << "a stopped watcher reported a change";
  // A watcher started after all that still works.
  auto watcher = wgs::newNwManager(q);
  watcher->Start();
  EXPECT_TRUE(Subscribed(*q));
  watcher->Stop();
  EXPECT_EQ(OpenDescriptors(), before);
}

// When the kernel drops notifications (the watcher's receive buffer
// overflowed while it waited on a full queue during a flood of route
// changes), the watcher resynchronises and goes on: a gateway change made
// afterwards is still reported.
TEST_F(WgsNetwatch, GatewayWatcherGoesOnAfterItsReceiveBufferOverflowed) {
  auto q = std::make_shared<wgs::GWChangeQueue>(1);
  auto watcher = std::make_shared<wgs::nwManager>(q, wgs::GatewayWatcherOptions{.receiveBuffer = 4096});
  watcher->Start();
  ASSERT_TRUE(Subscribed(*q)) << "no gateway change reported";
  Drain(*q);
  // Keep the watcher waiting on a full queue, then flood: 400 routes in and
  // out, as a set-up with many CIDRs makes.
  ASSERT_TRUE(q->TrySend(wgs::GWInfo{}));
  Ip({"route", "replace", "default", "via", kOtherGateway});
  std::this_thread::sleep_for(200ms);
  std::string batch;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) {
      batch += fmt::format("route {} 198.19.{}.{}/32 via {}\n", round ? "del" : "add", 100 + i / 200, i % 200,
                           host_->RemoteAddress());
    }
  }
  sandbox::RunOptions ro;
  ro.input = batch;
  auto r = sandbox::Run({"ip", "-batch", "-"}, ro);
  ASSERT_TRUE(r && r->Ok()) << (r ? r->err : r.error().Message());
  Drain(*q);

  // The dump that the watcher resynchronises with matches the routing table.
  auto dumped = wgs::nwManager::DumpDefaultRoutes();
  ASSERT_TRUE(dumped) << dumped.error().Message();
  EXPECT_EQ(dumped->size(), 1u);

  Ip({"route", "replace", "default", "via", host_->RemoteAddress()});
  EXPECT_TRUE(Next(*q, 5s)) << "the watcher ended after the overflow";
  watcher->Stop();
}

}  // namespace
