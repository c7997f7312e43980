/*
 * Exercises the text protocol of the configuration socket, in which requests and replies are
 * key=value lines closed by a blank line. The socket tests pair GetDevice or ConfigureDevice with
 * a fake peer thread on a socket pair, which collects the request and sends a canned reply. The
 * other tests call EncodeSet and ParseGet directly and need no socket. Keys travel as lower-case
 * hex but are Base64 in the device and peer structures, so the tests build both forms from the
 * same bytes.
 */
#include "cmd/vekwgs/uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/encoding/encoding.h"

namespace {

using vek::wgs::UapiErrno;

// Keys of 32 bytes: all 0x01 / all 0x02.
const std::string kKey1B64 = encoding::EncodeBase64(std::string(32, '\x01'));
// Each byte gives two digits, so 32 bytes make the 64 digits of a key on the wire.
const std::string kKey1Hex = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "01";
  return s;
}();
const std::string kKey2Hex = [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "02";
  return s;
}();

// A peer end of the configuration socket: reads one request (up to its blank
// line), checks nothing itself and answers with `reply`.
struct FakeSocket {
  // With hang_up false the server end stays open after the reply, so the client has to stop at the
  // blank line; waiting for end of stream would block.
  explicit FakeSocket(std::string reply, bool hang_up = false) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
    // The thread uses this object's members, so the object must stay in place until the destructor
    // has joined it.
    peer = std::thread([this, reply = std::move(reply), hang_up] {
      char buf[4096];
      // A stream socket may deliver the request in pieces, so the search runs over all the text
      // gathered so far.
      while (request.find("\n\n") == std::string::npos) {
        ssize_t n = read(server, buf, sizeof buf);
        // End of stream or an error ends the thread without a reply; the shutdown in the
        // destructor relies on this.
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!write(server, reply.data(), reply.size());
      // Closes only the sending direction: the client reads the whole reply and then sees end of
      // stream.
      if (hang_up) shutdown(server, SHUT_WR);
    });
  }
  ~FakeSocket() {
    // Wakes a thread still blocked in read, which would otherwise make join wait forever. The
    // descriptors are closed only after the join, so the thread never uses a closed one.
    shutdown(server, SHUT_RDWR);
    peer.join();
    close(client);
    close(server);
  }
  int client = -1, server = -1;
  std::string request;
  std::thread peer;
};

// A public_key line starts a new peer, and the lines after it belong to that peer until the next
// one. The second peer has few lines, which shows that the others may be left out.
TEST(Uapi, GetParsesDeviceAndPeers) {
  std::string reply = "private_key=" + kKey1Hex +
                      "\nlisten_port=51820\nfwmark=0\n"
                      "public_key=" + kKey2Hex +
                      "\npreshared_key=" + std::string(64, '0') +
                      "\nprotocol_version=1\nendpoint=[2001:0db8::1]:51820\n"
                      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=500000000\n"
                      "tx_bytes=148\nrx_bytes=92\npersistent_keepalive_interval=25\n"
                      "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"
                      "public_key=" + kKey1Hex +
                      "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                      "errno=0\n\n";
  FakeSocket s(reply);
  auto dev = vek::wgs::GetDevice(s.client);
  ASSERT_TRUE(dev) << dev.error().Message();
  // Can be read without a lock, because the thread stops changing the request before it sends the
  // reply that GetDevice waited for.
  EXPECT_EQ(s.request, "get=1\n\n");
  EXPECT_TRUE(dev->has_private_key);
  EXPECT_EQ(dev->listen_port, 51820);
  ASSERT_EQ(dev->peers.size(), 2u);
  const auto& p = dev->peers[0];
  EXPECT_EQ(p.public_key, encoding::EncodeBase64(std::string(32, '\x02')));
  // The address was sent as 2001:0db8::1 and comes back in its canonical form, without the leading
  // zero.
  EXPECT_EQ(p.endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(p.tx_bytes, 148);
  EXPECT_EQ(p.rx_bytes, 92);
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_EQ(p.allowed_ips, (std::vector<std::string>{"10.0.0.0/8", "fd00::/64"}));
  // Seconds and nanoseconds are joined: 1700000000 s and 500000000 ns give 1700000000500 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p.last_handshake.time_since_epoch()).count(),
            1700000000500);
  EXPECT_EQ(dev->peers[1].public_key, kKey1B64);
  // A handshake time of zero seconds and zero nanoseconds stays at the clock's epoch.
  EXPECT_EQ(dev->peers[1].last_handshake.time_since_epoch().count(), 0);
}

TEST(Uapi, BadRepliesFail) {
  struct Case {
    const char* name;
    std::string reply;
    int errno_value;  // 0: a parse error, no UapiErrno
  };
  // The rows ending in errno=0 would succeed but for one bad line. Several sit just past a limit:
  // port 65536 after 65535, prefix 33 after 32, and 1000000000 ns after 999999999.
  const Case cases[] = {
      {"errno from the device", "errno=2\n\n", 2},
      {"errno after data", "listen_port=1\nerrno=22\n\n", 22},
      {"no errno line", "listen_port=1\n\n", 0},
      {"errno not a number", "errno=x\n\n", 0},
      {"negative errno", "errno=-1\n\n", 0},
      {"unknown key", "bogus=1\nerrno=0\n\n", 0},
      {"peer key before any peer", "tx_bytes=1\nerrno=0\n\n", 0},
      {"port out of range", "listen_port=65536\nerrno=0\n\n", 0},
      {"short key", "public_key=0102\nerrno=0\n\n", 0},
      {"upper-case hex key", "public_key=" + std::string(64, 'A') + "\nerrno=0\n\n", 0},
      {"line without =", "public_key\nerrno=0\n\n", 0},
      {"bad allowed ip", "public_key=" + kKey2Hex + "\nallowed_ip=10.0.0.0/33\nerrno=0\n\n", 0},
      {"bytes with sign", "public_key=" + kKey2Hex + "\ntx_bytes=+5\nerrno=0\n\n", 0},
      {"nsec out of range", "public_key=" + kKey2Hex + "\nlast_handshake_time_nsec=1000000000\nerrno=0\n\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket s(c.reply);
    auto dev = vek::wgs::GetDevice(s.client);
    ASSERT_FALSE(dev);
    // As gives null when the error is not a UapiErrno, which is how a caller tells an error
    // reported by the device from a reply that could not be parsed.
    auto* e = dev.error().As<UapiErrno>();
    if (c.errno_value) {
      ASSERT_NE(e, nullptr) << dev.error().Message();
      EXPECT_EQ(e->err, c.errno_value);
      EXPECT_EQ(dev.error().Message(), "configuration socket: errno=" + std::to_string(c.errno_value));
    } else {
      EXPECT_EQ(e, nullptr) << dev.error().Message();
    }
  }
}

// An errno=0 line alone does not complete a reply; the blank line has to follow. Without hang_up
// the client would wait for it forever, since the fake keeps its end open.
TEST(Uapi, ConnectionClosedBeforeEndOfReplyFails) {
  FakeSocket s("errno=0\n", /*hang_up=*/true);  // no blank line, then the peer goes away
  auto dev = vek::wgs::GetDevice(s.client);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Message().find("connection closed"), std::string::npos) << dev.error().Message();
}

TEST(Uapi, SetSendsHexKeysAndCanonicalValues) {
  vek::wgs::DeviceConfig cfg;
  cfg.private_key = kKey1B64;
  // Zero is sent as listen_port=0 and not taken as unset.
  cfg.listen_port = 0;
  cfg.replace_peers = true;
  vek::wgs::PeerConfig vantor;
  vantor.public_key = encoding::EncodeBase64(std::string(32, '\x02'));
  vantor.endpoint = "198.18.1.2:51820";
  vantor.persistent_keepalive = 25;
  vantor.replace_allowed_ips = true;
  // The second prefix is written in an unusual way on purpose: 2001:DB8:0::/32 must be sent as
  // 2001:db8::/32.
  vantor.allowed_ips = {"198.19.0.2/32", "2001:DB8:0::/32"};
  cfg.peers.push_back(vantor);
  vek::wgs::PeerConfig gone;
  // A peer to be removed yields just its public_key line and remove=true.
  gone.public_key = kKey1B64;
  gone.remove = true;
  cfg.peers.push_back(gone);
  FakeSocket s("errno=0\n\n");
  auto err = vek::wgs::ConfigureDevice(s.client, cfg);
  ASSERT_FALSE(err) << err.Message();
  // The whole text is compared, so the order of the lines counts too: device settings come first,
  // then each peer's lines after its own public_key.
  EXPECT_EQ(s.request, "set=1\nprivate_key=" + kKey1Hex +
                           "\nlisten_port=0\nreplace_peers=true\n"
                           "public_key=" + kKey2Hex +
                           "\nendpoint=198.18.1.2:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=198.19.0.2/32\nallowed_ip=2001:db8::/32\n"
                           "public_key=" + kKey1Hex + "\nremove=true\n\n");
}

TEST(Uapi, SetErrnoIsReturned) {
  vek::wgs::DeviceConfig cfg;
  cfg.listen_port = 51820;
  FakeSocket s("errno=98\n\n");
  auto err = vek::wgs::ConfigureDevice(s.client, cfg);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<UapiErrno>(), nullptr);
  EXPECT_EQ(err.As<UapiErrno>()->err, 98);
}

TEST(Uapi, InvalidValuesAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    vek::wgs::DeviceConfig cfg;
  };
  const std::string secret = "c2VjcmV0";  // base64 of 6 bytes
  // Builds a configuration with one peer whose key is valid, then lets the case change one field,
  // so a refusal can only come from that field.
  auto peer = [](auto set) {
    vek::wgs::PeerConfig p;
    p.public_key = kKey1B64;
    set(p);
    vek::wgs::DeviceConfig c;
    c.peers.push_back(std::move(p));
    return c;
  };
  vek::wgs::DeviceConfig bad_private;
  bad_private.private_key = secret;
  const Case cases[] = {
      {"short private key", bad_private},
      {"public key not base64", peer([](vek::wgs::PeerConfig& p) { p.public_key = "not a key!"; })},
      {"endpoint with a name", peer([](vek::wgs::PeerConfig& p) { p.endpoint = "vantor.example:51820"; })},
      {"endpoint without port", peer([](vek::wgs::PeerConfig& p) { p.endpoint = "198.18.1.2"; })},
      {"endpoint port 0", peer([](vek::wgs::PeerConfig& p) { p.endpoint = "198.18.1.2:0"; })},
      {"v6 endpoint without brackets", peer([](vek::wgs::PeerConfig& p) { p.endpoint = "2001:db8::1:51820"; })},
      {"allowed ip word", peer([](vek::wgs::PeerConfig& p) { p.allowed_ips = {"default"}; })},
      {"allowed ip without prefix", peer([](vek::wgs::PeerConfig& p) { p.allowed_ips = {"10.0.0.1"}; })},
      {"allowed ip prefix too long", peer([](vek::wgs::PeerConfig& p) { p.allowed_ips = {"10.0.0.0/33"}; })},
      {"allowed ip with spaces", peer([](vek::wgs::PeerConfig& p) { p.allowed_ips = {"10.0.0.0/8\nremove=true"}; })},
      {"keepalive negative", peer([](vek::wgs::PeerConfig& p) { p.persistent_keepalive = -1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EncodeSet is called without a socket, so a refusal here comes before anything could be sent.
    // One value holds a line break followed by remove=true, which must not become a line of its
    // own in the request.
    auto req = vek::wgs::EncodeSet(c.cfg);
    ASSERT_FALSE(req);
    // Only the first case contains this value, but the check costs nothing for the others.
    EXPECT_EQ(req.error().Message().find(secret), std::string::npos) << "the private key leaks into the error";
  }
}

TEST(Uapi, PrivateKeyNeverInParseErrors) {
  // One digit short of the 64 a key needs, so parsing fails on the very line that holds the key,
  // where quoting the line in the error would reveal it.
  std::string key(63, 'a');
  auto dev = vek::wgs::ParseGet("private_key=" + key + "\nerrno=0\n\n");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message().find(key), std::string::npos) << dev.error().Message();
}

}  // namespace
