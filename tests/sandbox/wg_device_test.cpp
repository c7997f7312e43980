#include "cmd/vekwgs/wg_device.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/fileutil/fileutil.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/wireguard_peer.h"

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

TEST(WgDevice, LeftoversOfAKilledRunAreRemovedAtStart) {
  // A socket file nobody listens on and a link of the device's name.
  ASSERT_TRUE(std::filesystem::create_directories("/var/run/wireguard") || Exists("/var/run/wireguard"));
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/var/run/wireguard/wg0.sock");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  // A persistent TUN device outlives the process that made it.
  ASSERT_TRUE(sandbox::Check({"ip", "tuntap", "add", "dev", "wg0", "mode", "tun"}));
  auto old_index = sandbox::Check({"cat", "/sys/class/net/wg0/ifindex"});
  ASSERT_TRUE(old_index);

  auto dev = WgDevice::Create(context::Background(), Options());
  ASSERT_TRUE(dev) << dev.error().Message();
  auto got = UapiClient().GetDevice("wg0");
  ASSERT_TRUE(got) << got.error().Message();
  auto new_index = sandbox::Check({"cat", "/sys/class/net/wg0/ifindex"});
  ASSERT_TRUE(new_index);
  EXPECT_NE(*new_index, *old_index) << "the old link should have been deleted";
  (*dev)->Stop();
  EXPECT_FALSE(LinkExists("wg0"));
}

TEST(WgDevice, ChildThatNeverAnswersFailsAfterTheAttempts) {
  WgDeviceOptions o = Options();
  o.program = "/bin/false";
  auto dev = WgDevice::Create(context::Background(), o);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Message().find("exit status 1"), std::string::npos) << dev.error().Message();
}

}  // namespace
