#include "cmd/vekwgs/wg_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/fileutil/fileutil.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/wireguard_peer.h"
#include "tests/unit/eventually.h"

namespace {

using vek::wgs::UapiClient;
using vek::wgs::WgDevice;
using vek::wgs::WgDeviceOptions;

WgDeviceOptions Options() {
  WgDeviceOptions o;
  o.name = "wg0";
  o.attempts = 2;
  o.retry_pause = std::chrono::milliseconds(100);
  return o;
}

bool LinkExists(const std::string& name) {
  auto r = sandbox::Run({"ip", "link", "show", "dev", name});
  return r && r->Ok();
}

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

std::string GenKey() {
  auto k = sandbox::Check({"wg", "genkey"});
  EXPECT_TRUE(k) << k.error().Message();
  std::string s = k.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string PubKey(const std::string& priv) {
  sandbox::RunOptions ro;
  ro.input = priv + "\n";
  auto k = sandbox::Check({"wg", "pubkey"}, ro);
  EXPECT_TRUE(k) << k.error().Message();
  std::string s = k.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(WgDevice, CreatesDeviceThatWgReadsAndStopRemovesIt) {
  auto dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  const std::string sock = "/var/run/wireguard/wg0.sock";
  EXPECT_EQ((*dev)->SocketPath(), sock);
  EXPECT_TRUE(Exists(sock));

  auto link = sandbox::Check({"ip", "-o", "link", "show", "dev", "wg0"});
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_NE(link->find(" mtu 1380 "), std::string::npos) << *link;
  EXPECT_NE(link->find(",UP"), std::string::npos) << *link;

  // What the client sets, wg reads back through the same socket.
  std::string priv = GenKey(), peer_priv = GenKey();
  std::string pub = PubKey(priv), peer_pub = PubKey(peer_priv);
  vek::wgs::DeviceConfig cfg;
  cfg.private_key = priv;
  cfg.listen_port = 51999;
  cfg.replace_peers = true;
  vek::wgs::PeerConfig peer;
  peer.public_key = peer_pub;
  peer.endpoint = "198.18.7.2:51820";
  peer.persistent_keepalive = 25;
  peer.allowed_ips = {"198.19.0.2/32", "10.20.0.0/16"};
  cfg.peers.push_back(peer);
  UapiClient client;
  auto err = client.ConfigureDevice("wg0", cfg);
  ASSERT_FALSE(err) << err.Message();

  auto dump = sandbox::Check({"wg", "show", "wg0", "dump"});
  ASSERT_TRUE(dump) << dump.error().Message();
  EXPECT_EQ(*dump, priv + "\t" + pub + "\t51999\toff\n" + peer_pub +
                       "\t(none)\t198.18.7.2:51820\t198.19.0.2/32,10.20.0.0/16\t0\t0\t0\t25\n");

  auto got = client.GetDevice("wg0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->has_private_key);
  EXPECT_EQ(got->listen_port, 51999);
  ASSERT_EQ(got->peers.size(), 1u);
  EXPECT_EQ(got->peers[0].public_key, peer_pub);

  // Removing the peer again.
  vek::wgs::DeviceConfig rm;
  vek::wgs::PeerConfig gone;
  gone.public_key = peer_pub;
  gone.remove = true;
  rm.peers.push_back(gone);
  ASSERT_FALSE(client.ConfigureDevice("wg0", rm));
  auto peers = sandbox::Check({"wg", "show", "wg0", "peers"});
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, "");

  // The device log has the child's output.
  auto log = fileutil::ReadFile("/etc/korvathvek/vekwgs/wg0.log");
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_NE(log->find("UAPI"), std::string::npos) << *log;
  // A fresh sandbox has no log directory yet: the device makes it root-only.
  struct stat st {};
  ASSERT_EQ(stat("/etc/korvathvek/vekwgs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat("/etc/korvathvek/vekwgs/wg0.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  (*dev)->Stop();
  EXPECT_TRUE((*dev)->Closed());
  EXPECT_FALSE(LinkExists("wg0"));
  EXPECT_FALSE(Exists(sock));
}

TEST(WgDevice, HandshakeWithRemotePeer) {
  auto remote = sandbox::RemoteHost::Create("vantor", "198.18.1.1/24", "198.18.1.2/24");
  ASSERT_TRUE(remote) << remote.error().Message();
  auto far = sandbox::WireGuardPeer::Start("vekwg1", "198.19.0.2/24", remote->get(), 51820);
  ASSERT_TRUE(far) << far.error().Message();

  auto dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_TRUE(sandbox::Check({"ip", "addr", "add", "198.19.0.1/24", "dev", "wg0"}));

  std::string priv = GenKey();
  vek::wgs::DeviceConfig cfg;
  cfg.private_key = priv;
  cfg.replace_peers = true;
  vek::wgs::PeerConfig peer;
  peer.public_key = (*far)->PublicKey();
  peer.endpoint = "198.18.1.2:51820";
  peer.allowed_ips = {"198.19.0.2/32"};
  cfg.peers.push_back(peer);
  UapiClient client;
  ASSERT_FALSE(client.ConfigureDevice("wg0", cfg));
  ASSERT_FALSE((*far)->AddPeer(PubKey(priv), "198.19.0.1/32"));

  auto ping = sandbox::Run({"ping", "-n", "-c", "2", "-i", "0.2", "-w", "10", "198.19.0.2"});
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_TRUE(ping->Ok()) << ping->Describe() << ping->out << ping->err << "\nfar: " << (*far)->Log();

  auto got = client.GetDevice("wg0");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->peers.size(), 1u);
  EXPECT_GT(got->peers[0].last_handshake.time_since_epoch().count(), 0) << "no handshake";
  EXPECT_GT(got->peers[0].rx_bytes, 0);
  EXPECT_GT(got->peers[0].tx_bytes, 0);
  (*dev)->Stop();
}

TEST(WgDevice, KilledChildIsDeviceClosed) {
  auto dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_FALSE((*dev)->Closed());
  ASSERT_EQ(kill((*dev)->Pid(), SIGKILL), 0);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE((*dev)->WaitClosed(ctx));
  cancel();
  EXPECT_TRUE(WIFSIGNALED((*dev)->ExitStatus()));
  (*dev)->Stop();  // a killed child leaves its socket file behind
  EXPECT_FALSE(Exists("/var/run/wireguard/wg0.sock"));
  EXPECT_FALSE(LinkExists("wg0"));
}

TEST(WgDevice, RemovingTheSocketOrTheLinkClosesTheDevice) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"socket removed", {"rm", "/var/run/wireguard/wg0.sock"}},
      {"link removed", {"ip", "link", "del", "dev", "wg0"}},
  };
  for (const auto& [name, argv] : cases) {
    SCOPED_TRACE(name);
    auto dev = WgDevice::Create(context::Background(), Options());
    ASSERT_TRUE(dev) << dev.error().Message();
    ASSERT_TRUE(sandbox::Check(argv));
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE((*dev)->WaitClosed(ctx));
    cancel();
    (*dev)->Stop();
    EXPECT_FALSE(LinkExists("wg0"));
    EXPECT_FALSE(Exists("/var/run/wireguard/wg0.sock"));
  }
}

std::string IfIndex(const std::string& link) {
  auto r = sandbox::Check({"cat", "/sys/class/net/" + link + "/ifindex"});
  return r ? *r : "";
}

// A socket file at path that nobody listens on (what a killed wireguard-go
// leaves), or, with listen, one that answers.
int BindSocket(const std::string& path, bool listen_too) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (listen_too) {
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }
  close(fd);
  return -1;
}

// The pid of a process that has ended (a child, reaped).
pid_t GonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st = 0;
  waitpid(pid, &st, 0);
  return pid;
}

// What a run killed while its device was up leaves: the device's record, a
// socket file nobody serves and (should the kernel keep it) its TUN link. The
// next start removes them and makes the device afresh.
TEST(WgDevice, LeftoversOfAKilledRunAreRemovedAtStart) {
  BindSocket("/var/run/wireguard/wg0.sock", false);
  // A persistent TUN device outlives the process that made it.
  ASSERT_TRUE(sandbox::Check({"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}));
  const std::string old_index = IfIndex("wg0");
  ASSERT_FALSE(old_index.empty());
  vek::wgs::DeviceRecord rec{"wg0", std::stoi(old_index), GonePid(), 12345};
  ASSERT_FALSE(vek::wgs::WriteDeviceRecord(rec));

  auto dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  auto got = UapiClient().GetDevice("wg0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(IfIndex("wg0"), old_index) << "the old link should have been deleted";
  // The record names the new link and its wireguard-go now.
  auto now = vek::wgs::ReadDeviceRecord("wg0");
  ASSERT_TRUE(now);
  EXPECT_EQ(std::to_string(now->ifindex) + "\n", IfIndex("wg0"));
  EXPECT_EQ(now->pid, (*dev)->Pid());
  EXPECT_EQ(now->start, vek::wgs::ProcessStartTime((*dev)->Pid()));
  struct stat st {};
  ASSERT_EQ(stat(vek::wgs::DeviceRecordPath("wg0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (*dev)->Stop();
  EXPECT_FALSE(LinkExists("wg0"));
  EXPECT_FALSE(Exists(vek::wgs::DeviceRecordPath("wg0")));

  // A killed child leaves its record and socket; the next device takes over.
  dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  ASSERT_EQ(kill((*dev)->Pid(), SIGKILL), 0);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE((*dev)->WaitClosed(ctx));
  cancel();
  auto again = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(again) << again.error().Message();
  // Stopping the old device leaves the new one's socket and record alone.
  (*dev)->Stop();
  EXPECT_TRUE(vek::wgs::SocketAnswers("/var/run/wireguard/wg0.sock"));
  auto rec2 = vek::wgs::ReadDeviceRecord("wg0");
  ASSERT_TRUE(rec2);
  EXPECT_EQ(rec2->pid, (*again)->Pid());
  (*again)->Stop();
  EXPECT_FALSE(Exists("/var/run/wireguard/wg0.sock"));
}

// What this service did not leave is not removed: a link of the device's
// name that is not the recorded TUN link of an ended run, and a socket that
// something serves. The start fails, names what is in the way, and changes
// nothing.
TEST(WgDevice, WhatIsNotALeftoverStopsTheStartAndStays) {
  const std::string sock = "/var/run/wireguard/wg0.sock";
  struct Case {
    const char* name;
    std::vector<std::string> make;  // the link, or none
    enum { kNoRecord, kOtherIndex, kLiveProcess } record;
    bool liveSocket;
    const char* says;
  };
  const Case cases[] = {
      {"veth", {"ip", "link", "add", "wg0", "type", "veth", "peer", "name", "wg0peer"}, Case::kNoRecord, false,
       "a network link named wg0 already exists and it was not made by this service"},
      {"bridge", {"ip", "link", "add", "wg0", "type", "bridge"}, Case::kNoRecord, false,
       "a network link named wg0 already exists and it was not made by this service"},
      {"recorded ifb", {"ip", "link", "add", "wg0", "type", "ifb"}, Case::kLiveProcess, false,
       "a network link named wg0 already exists and it is not a TUN device"},
      {"unrecorded tun", {"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}, Case::kNoRecord, false,
       "a network link named wg0 already exists and it was not made by this service"},
      {"tun of an older record", {"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}, Case::kOtherIndex, false,
       "a network link named wg0 already exists and it was not made by this service"},
      {"tun whose wireguard-go runs", {"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}, Case::kLiveProcess, false,
       "its wireguard-go (pid "},
      {"socket that answers", {}, Case::kNoRecord, true, "the WireGuard configuration socket /var/run/wireguard/wg0.sock is served by a running device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make.empty()) {
      ASSERT_TRUE(sandbox::Check(c.make));
    }
    const std::string index = IfIndex("wg0");
    int idx = index.empty() ? 0 : std::stoi(index);
    if (c.record == Case::kOtherIndex) {
      ASSERT_FALSE(vek::wgs::WriteDeviceRecord({"wg0", idx + 1000, GonePid(), 1}));
    } else if (c.record == Case::kLiveProcess) {
      // This test process stands in for a wireguard-go that still runs.
      auto start = vek::wgs::ProcessStartTime(getpid());
      ASSERT_TRUE(start);
      ASSERT_FALSE(vek::wgs::WriteDeviceRecord({"wg0", idx, getpid(), *start}));
    }
    auto record = fileutil::ReadFile(vek::wgs::DeviceRecordPath("wg0"));
    int listener = c.liveSocket ? BindSocket(sock, true) : -1;

    WgDeviceOptions o = Options();
    o.leftover_wait = std::chrono::milliseconds(100);
    auto dev = WgDevice::Create(context::Background(), o);
    ASSERT_FALSE(dev) << "made a device over it";
    EXPECT_NE(dev.error().Message().find(c.says), std::string::npos) << dev.error().Message();
    EXPECT_EQ(IfIndex("wg0"), index);
    if (c.liveSocket) {
      EXPECT_TRUE(Exists(sock));
      EXPECT_TRUE(vek::wgs::SocketAnswers(sock));
    }
    auto after = fileutil::ReadFile(vek::wgs::DeviceRecordPath("wg0"));
    EXPECT_EQ(after.has_value(), record.has_value());
    if (record && after) {
      EXPECT_EQ(*after, *record);
    }

    if (listener >= 0) close(listener);
    unlink(sock.c_str());
    unlink(vek::wgs::DeviceRecordPath("wg0").c_str());
    if (!c.make.empty()) {
      ASSERT_TRUE(sandbox::Check({"ip", "link", "del", "wg0"}));
    }
  }
}

// A stand-in for the wireguard-go of a run just killed: it serves the
// device's socket (with link, it holds a TUN link of the device's name too)
// and ends as soon as the next start opens the device's record, the way that
// child ends a moment after its parent. Its index is the link's, or 1
// without one.
std::pair<pid_t, int> StartEndingChild(const std::string& sock, bool link) {
  int tun = -1, index = 1;
  if (link) {
    tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    EXPECT_GE(tun, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "wg0");
    EXPECT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    index = std::stoi(IfIndex("wg0"));
  }
  int listener = BindSocket(sock, true);
  std::filesystem::create_directories(vek::wgs::kDeviceRecordDir);
  int watch = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(inotify_add_watch(watch, vek::wgs::kDeviceRecordDir, IN_OPEN), 0) << std::strerror(errno);
  const std::string record = std::filesystem::path(vek::wgs::DeviceRecordPath("wg0")).filename();
  pid_t pid = fork();
  if (pid == 0) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(watch, buf, sizeof buf);
      if (n <= 0) _exit(1);
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && record == ev->name) _exit(0);
      }
    }
  }
  close(watch);
  close(listener);
  if (tun >= 0) close(tun);
  return {pid, index};
}

// A start in that moment finds the socket still served and the link still
// there: both are the recorded child's, so it waits for the child to end,
// then takes the name over.
TEST(WgDevice, AStartRightAfterAKillWaitsForTheKilledRunsWireGuardGo) {
  const std::string sock = "/var/run/wireguard/wg0.sock";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "socket and link" : "socket");
    auto [child, index] = StartEndingChild(sock, link);
    ASSERT_GT(child, 0);
    auto start = vek::wgs::ProcessStartTime(child);
    ASSERT_TRUE(start);
    ASSERT_FALSE(vek::wgs::WriteDeviceRecord({"wg0", index, child, *start}));
    ASSERT_EQ(LinkExists("wg0"), link);

    WgDeviceOptions o = Options();
    o.leftover_wait = std::chrono::seconds(30);
    auto dev = WgDevice::Create(context::Background(), o);
    kill(child, SIGKILL);  // when it is still there
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the start did not open the record";
    auto got = UapiClient().GetDevice("wg0");
    EXPECT_TRUE(got) << got.error().Message();
    auto rec = vek::wgs::ReadDeviceRecord("wg0");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, (*dev)->Pid());
    (*dev)->Stop();
    EXPECT_FALSE(LinkExists("wg0"));
    EXPECT_FALSE(Exists(sock));
    EXPECT_FALSE(Exists(vek::wgs::DeviceRecordPath("wg0")));
  }
}

// A wireguard-go started by hand is no child of a killed run: with no
// record, or a record of another pid or start time, the start is refused
// with the socket named, and that wireguard-go, its link and the record stay
// as they are. So it is with the recorded one when it does not end in time.
TEST(WgDevice, AWireGuardGoNotLeftByAKilledRunStopsTheStart) {
  const std::string sock = "/var/run/wireguard/wg0.sock";
  auto wg = sandbox::Process::Start({"wireguard-go", "-f", "wg0"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
  ASSERT_TRUE(wg) << wg.error().Message();
  ASSERT_TRUE(vek::testutil::Eventually([] { return UapiClient().GetDevice("wg0").has_value(); },
                                        std::chrono::seconds(30)))
      << wg->Output();
  const std::string index = IfIndex("wg0");
  ASSERT_FALSE(index.empty());
  auto start = vek::wgs::ProcessStartTime(wg->Pid());
  ASSERT_TRUE(start);

  enum Record { kNone, kOtherPid, kOtherStart, kItself };
  const std::pair<const char*, Record> cases[] = {
      {"no record", kNone},
      {"a record of another pid", kOtherPid},
      {"a record of another start time", kOtherStart},
      {"the recorded one, still running after the wait", kItself},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    unlink(vek::wgs::DeviceRecordPath("wg0").c_str());
    const int idx = std::stoi(index);
    if (record != kNone) {
      const pid_t pid = record == kOtherPid ? GonePid() : wg->Pid();
      ASSERT_FALSE(vek::wgs::WriteDeviceRecord({"wg0", idx, pid, record == kOtherStart ? *start + 1 : *start}));
    }
    auto before = fileutil::ReadFile(vek::wgs::DeviceRecordPath("wg0"));

    WgDeviceOptions o = Options();
    o.leftover_wait = std::chrono::milliseconds(100);
    auto dev = WgDevice::Create(context::Background(), o);
    ASSERT_FALSE(dev) << "made a device over it";
    EXPECT_EQ(dev.error().Message(),
              "the WireGuard configuration socket /var/run/wireguard/wg0.sock is served by a running device; not "
              "starting on wg0");
    EXPECT_FALSE(wg->Status().has_value()) << wg->Output();
    EXPECT_TRUE(UapiClient().GetDevice("wg0").has_value());
    EXPECT_TRUE(Exists(sock));
    EXPECT_EQ(IfIndex("wg0"), index);
    auto after = fileutil::ReadFile(vek::wgs::DeviceRecordPath("wg0"));
    EXPECT_EQ(after.has_value(), before.has_value());
    if (before && after) {
      EXPECT_EQ(*after, *before);
    }
  }
  wg->Stop();
}

TEST(WgDevice, ChildThatNeverAnswersFailsAfterTheAttempts) {
  WgDeviceOptions o = Options();
  o.program = "/bin/false";
  auto dev = WgDevice::Create(context::Background(), o);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Message().find("exit status 1"), std::string::npos) << dev.error().Message();
}

}  // namespace
