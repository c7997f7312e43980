// The gateway endpoint in the sandbox: it admits only connections of the user
// it runs as (curl run as a second local user is refused before anything is
// read, curl of the same user gets through), and the program, run as a
// desktop user, answers curl's NTLM exchange and carries a scripted client's
// channel over both transports through the chaining proxy (tinyproxy behind
// stunnel4 that demands the login certificate) to a server on the remote
// host.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "cmd/vekproxy/peercred.h"
#include "gopkg/local_proxy/conn.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/vekproxy_world.h"
#include "tests/unit/eventually.h"

namespace vek::vekproxy {
namespace {

// Answers "admitted" to every connection that admitSameUser lets through and
// closes the others at once.
class CheckedListener {
 public:
  CheckedListener() {
    fd_ = testutil::ListenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        local_proxy::TCPConn conn(c);
        if (admitSameUser(conn)) {
          admitted_++;
          (void)conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nadmitted\n");
        } else {
          refused_++;
        }
        (void)conn.Close();
      }
    });
  }
  ~CheckedListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Admitted() const { return admitted_; }
  int Refused() const { return refused_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> admitted_{0}, refused_{0};
  std::thread thread_;
};

TEST(VekproxyRdgPeer, OnlyTheSameUserIsAdmitted) {
  sandbox::DesktopUsers users;
  auto other = users.Add("rdgother", 4242, false);
  ASSERT_TRUE(other) << other.error().Message();
  testutil::LogRecorder rec;
  rec.Attach(textlog::Global(), textlog::Level::WARN, "rdg-peer-sandbox");
  CheckedListener l;

  auto asOther = sandbox::Run({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--", "curl", "-s",
                               "--max-time", "5", l.URL()});
  ASSERT_TRUE(asOther) << asOther.error().Message();
  EXPECT_FALSE(asOther->Ok()) << asOther->out;
  EXPECT_EQ(asOther->out, "");
  EXPECT_TRUE(rec.Logged("belongs to uid 4242, not to uid 0")) << rec.Text();

  auto same = sandbox::Run({"curl", "-s", "--max-time", "5", l.URL()});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->Ok()) << same->Describe();
  EXPECT_EQ(same->out, "admitted\n");
  EXPECT_EQ(l.Admitted(), 1);
  EXPECT_EQ(l.Refused(), 1);
}

using namespace std::chrono_literals;
using sandbox::VekproxyWorld;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A gateway client that speaks the packets: over the WebSocket form
// ("websocket") or over the two-channel form ("legacy"), it opens a channel
// to host:port, sends an HTTP request there as data (split over two steps)
// and prints what it got: the answers' types, the channel's error code, the
// data, and whether the close-channel packet closed the session.
constexpr const char* kClient = R"PY(
import os, socket, ssl, struct, sys, time
mode, port, host, rport = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def conn():
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15))
def pkt(t, p):
    return struct.pack("<HHI", t, 0, len(p) + 8) + p
def u16(s):
    return s.encode("utf-16-le")
name = u16(host + "\0")
opening = pkt(1, bytes([1, 0]) + struct.pack("<HH", 0, 0)) + pkt(4, struct.pack("<IHH", 0x3f, 0, 0)) + \
    pkt(6, struct.pack("<HH", 0, 6) + u16("pc\0")) + \
    pkt(8, bytes([1, 0]) + struct.pack("<HHH", rport, 3, len(name)) + name)
request = b"GET / HTTP/1.0\r\nHost: rdg.test\r\n\r\n"
data = pkt(10, struct.pack("<H", len(request)) + request)
def head(s):
    h = b""
    while not h.endswith(b"\r\n\r\n"):
        c = s.recv(1)
        if not c:
            break
        h += c
    return h
def recvn(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            return b""
        b += c
    return b
def packets(recv):
    buf = b""
    while True:
        while len(buf) >= 8:
            t, _, l = struct.unpack("<HHI", buf[:8])
            if len(buf) < l:
                break
            yield buf[:l]
            buf = buf[l:]
        more = recv()
        if not more:
            return
        buf += more
def relay(send, stream):
    answers = [next(stream) for _ in range(4)]
    print("answers", " ".join(str(struct.unpack("<H", a[:2])[0]) for a in answers))
    error = struct.unpack("<I", answers[3][8:12])[0]
    print("channel error", error, flush=True)
    if error:
        sys.exit(0)
    send(data[:5])
    send(data[5:])
    got = b""
    for p in stream:
        got += p[10:]
        if b"origin peer=" in got and got.endswith(b"\n"):
            break
    print("data", got.decode(errors="replace").replace("\r\n", " ").strip())
if mode == "websocket":
    s = conn()
    s.sendall(("RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "\r\n" % port).encode())
    h = head(s)
    print("upgrade", h.split(b"\r\n")[0].decode())
    def send(b):
        mask = os.urandom(4)
        n = len(b)
        hdr = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        s.sendall(hdr + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b)))
    def message():
        h = recvn(s, 2)
        if not h or h[0] & 15 == 8:
            return b""
        n = h[1] & 127
        if n == 126:
            n = struct.unpack(">H", recvn(s, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recvn(s, 8))[0]
        return recvn(s, n)
    send(opening)
    relay(send, packets(message))
    send(pkt(16, b""))
    s.settimeout(5)
    print("closed", message() == b"")
else:
    sid = "{6f0c1c4e-0000-4000-8000-%012d}" % os.getpid()
    out = conn()
    out.sendall(("RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: x\r\nRDG-Connection-Id: %s\r\n"
                 "Content-Length: 0\r\n\r\n" % sid).encode())
    print("out", head(out).split(b"\r\n")[0].decode(), "seed", len(recvn(out, 10)))
    inn = conn()
    inn.sendall(("RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: x\r\nRDG-Connection-Id: %s\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" % sid).encode())
    print("in", head(inn).split(b"\r\n")[0].decode())
    inn.sendall(os.urandom(100))  # the gateway's first read is discarded
    time.sleep(0.5)
    chunk = lambda b: b"%x\r\n" % len(b) + b + b"\r\n"
    inn.sendall(chunk(opening[:3]) + chunk(opening[3:]))
    relay(lambda b: inn.sendall(chunk(b)), packets(lambda: out.recv(65536)))
    inn.sendall(chunk(pkt(16, b"")))
    out.settimeout(5)
    print("closed", out.recv(100) == b"")
)PY";

class VekproxyRdg : public testing::Test {
 protected:
  static constexpr uint16_t kPort = 30500;

  void SetUp() override {
    sandbox::VekproxyWorldOptions o;
    o.vekproxy = VEKPROXY_PROGRAM;
    auto w = VekproxyWorld::Start(o);
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    auto p = sandbox::Process::Start(world_->AsUser(
        VekproxyWorld::kUser, {VEKPROXY_PROGRAM, "-r", "-l", std::to_string(kPort), VekproxyWorld::kChainHost,
                               std::to_string(VekproxyWorld::kChainPort)}));
    ASSERT_TRUE(p) << p.error().Message();
    gw_ = std::make_unique<sandbox::Process>(std::move(*p));
    auto until = std::chrono::steady_clock::now() + 15s;
    while (!Contains(gw_->Output(), "Ready. Listening for connections.\n") && std::chrono::steady_clock::now() < until &&
           !gw_->Status()) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(Contains(gw_->Output(), "Ready. Listening for connections.\n")) << gw_->Output();
  }

  std::string URL() const { return fmt::format("https://127.0.0.1:{}/remoteDesktopGateway/", kPort); }

  std::string GatewayLog() const {
    std::ifstream in(fmt::format("{}/.config/korvathvek/logs/korvath-vek-proxy/proxy-port-{}.log", world_->Home(), kPort));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<VekproxyWorld> world_;
  std::unique_ptr<sandbox::Process> gw_;
};

TEST_F(VekproxyRdg, CurlNtlmExchangeReachesTheChannels) {
  sandbox::RunOptions quick;
  quick.timeout = 20s;
  // The OUT channel: NTLM negotiate, challenge, authenticate, then the
  // accept reply with its seed; the channel stays open (curl times out).
  auto out = world_->RunAs(VekproxyWorld::kUser,
                           {"curl", "-sk", "-i", "--max-time", "3", "--ntlm", "-u", "user:pass", "-X", "RDG_OUT_DATA",
                            "-H", "RDG-Connection-Id: {11111111-2222-3333-4444-555555555555}", "-H",
                            "Content-Length: 0", URL()},
                           quick);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(Contains(out->out, "HTTP/1.1 401")) << out->out;
  EXPECT_TRUE(Contains(out->out, "WWW-Authenticate: NTLM TlRMTVNTUAACAAAA")) << out->out;
  EXPECT_TRUE(Contains(out->out, "HTTP/1.1 200 OK\r\nDate: ")) << out->out << out->err;

  // A method the gateway does not know, after the same exchange.
  auto bad = world_->RunAs(VekproxyWorld::kUser,
                           {"curl", "-sk", "--max-time", "10", "--ntlm", "-u", "user:pass", "-X", "RDG_OTHER", URL()},
                           quick);
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(bad->out, "bad method\n");

  // With a login certificate out of its validity every request is refused,
  // the negotiate one too. (Without the files there is no certificate to
  // present, and the TLS handshake itself fails.)
  ASSERT_FALSE(world_->SetLogin(sandbox::Login::Expired));
  auto refused = world_->RunAs(VekproxyWorld::kUser,
                               {"curl", "-sk", "--max-time", "10", "--ntlm", "-u", "user:pass", "-X", "RDG_IN_DATA",
                                "-w", " %{http_code}", URL()},
                               quick);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->out, "user is not logged in\n 401");
}

TEST_F(VekproxyRdg, ScriptedClientsRelayOverBothTransports) {
  for (const char* mode : {"websocket", "legacy"}) {
    sandbox::RunOptions o;
    o.timeout = 40s;
    auto r = world_->RunAs(VekproxyWorld::kUser,
                           {"/usr/bin/python3", "-c", kClient, mode, std::to_string(kPort), VekproxyWorld::kRdpHost,
                            std::to_string(VekproxyWorld::kOriginPort)},
                           o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Ok()) << mode << ": " << r->Describe() << "\n" << r->err << "\n" << GatewayLog();
    EXPECT_TRUE(Contains(r->out, "answers 2 5 7 9\nchannel error 0\n")) << mode << ": " << r->out;
    EXPECT_TRUE(Contains(r->out, "origin peer=")) << mode << ": " << r->out;
    EXPECT_TRUE(Contains(r->out, "closed True")) << mode << ": " << r->out;
  }
  EXPECT_TRUE(Contains(world_->ChainProxyLog(),
                       fmt::format("CONNECT {}:{}", VekproxyWorld::kRdpHost, VekproxyWorld::kOriginPort)))
      << world_->ChainProxyLog();
  // A channel to a port nothing listens on: the WebSocket form answers 23005.
  auto failed = world_->RunAs(VekproxyWorld::kUser, {"/usr/bin/python3", "-c", kClient, "websocket",
                                                     std::to_string(kPort), VekproxyWorld::kRdpHost, "1"});
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_TRUE(Contains(failed->out, "answers 2 5 7 9\nchannel error 23005\n")) << failed->out << failed->err;
}

TEST_F(VekproxyRdg, AnotherUsersClientIsRefusedBeforeTls) {
  const std::vector<std::string> probe = {"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                          URL()};
  auto other = world_->RunAs(VekproxyWorld::kOtherUser, probe);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->out, "000");
  auto own = world_->RunAs(VekproxyWorld::kUser, probe);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->out, "400");
  EXPECT_TRUE(Contains(GatewayLog(), fmt::format("belongs to uid {}, not to uid {}", VekproxyWorld::kOtherUid,
                                                 VekproxyWorld::kUid)))
      << GatewayLog();
}


// ---- clients that stop reading, control frames among heavy data ---------------

// An RDP server stand-in on the remote host that sends without end: byte i
// of each connection is i % 256. It prints "flood closed" when a
// connection fails.
constexpr const char* kFlood = R"PY(
import socket, sys, threading
block = bytes(range(256)) * 256
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("0.0.0.0", int(sys.argv[1])))
srv.listen(16)
print("flood ready", flush=True)
def serve(c):
    try:
        while True:
            c.sendall(block)
    except OSError:
        pass
    print("flood closed", flush=True)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Gateway clients over a channel to the flood:
//  stall-websocket, stall-legacy: open the channel, read its answers, print
//    "stalled" and read nothing more until the flag file exists; then (the
//    two-channel form ends its IN body first) read until the connection ends
//    and print "ended".
//  control: read every frame strictly while sending pings among keep-alive
//    messages (one of them fragmented around a ping), then a close frame once
//    every ping is answered; print what it found.
constexpr const char* kFrameClient = R"PY(
import os, socket, ssl, struct, sys, time
mode, port, host, rport, flag, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def conn(rcvbuf=0):
    raw = socket.socket()
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(60)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw)
def pkt(t, p):
    return struct.pack("<HHI", t, 0, len(p) + 8) + p
def u16(s):
    return s.encode("utf-16-le")
name = u16(host + "\0")
opening = pkt(1, bytes([1, 0]) + struct.pack("<HH", 0, 0)) + pkt(4, struct.pack("<IHH", 0x3f, 0, 0)) + \
    pkt(6, struct.pack("<HH", 0, 6) + u16("pc\0")) + \
    pkt(8, bytes([1, 0]) + struct.pack("<HHH", rport, 3, len(name)) + name)
keepalive = pkt(13, b"")
def head(s):
    h = b""
    while not h.endswith(b"\r\n\r\n"):
        c = s.recv(1)
        if not c:
            break
        h += c
    return h
def drain(s):
    try:
        while s.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass
class Stream:
    def __init__(self, s):
        self.s, self.buf = s, bytearray()
    def take(self, n):
        while len(self.buf) < n:
            c = self.s.recv(65536)
            if not c:
                raise EOFError()
            self.buf += c
        b = bytes(self.buf[:n])
        del self.buf[:n]
        return b
    # One frame: (well formed, opcode, payload).
    def frame(self):
        h = self.take(2)
        op, n = h[0] & 15, h[1] & 127
        ok = h[0] & 0xf0 == 0x80 and not h[1] & 0x80 and op in (1, 2, 8, 10)
        if n == 126:
            n = struct.unpack(">H", self.take(2))[0]
            ok = ok and n >= 126
        elif n == 127:
            n = struct.unpack(">Q", self.take(8))[0]
            ok = ok and 0xffff < n < 1 << 20
        return ok, op, self.take(n)
    # One gateway packet of the two-channel form.
    def packet(self):
        h = self.take(8)
        return h + self.take(struct.unpack("<I", h[4:])[0] - 8)
def ws_open(rcvbuf=0):
    s = conn(rcvbuf)
    s.sendall(("RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "\r\n" % port).encode())
    print("upgrade", head(s).split(b"\r\n")[0].decode())
    return s
def ws_send(s, op, b, fin=True):
    mask = os.urandom(4)
    n = len(b)
    hdr = bytes([(0x80 if fin else 0) | op]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    s.sendall(hdr + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(b)))
def answers(next_packet):
    got = [next_packet() for _ in range(4)]
    print("answers", " ".join(str(struct.unpack("<H", a[:2])[0]) for a in got), flush=True)
def wait_flag():
    while not os.path.exists(flag):
        time.sleep(0.05)
def wait_logged(text):
    while True:
        try:
            with open(log, errors="replace") as f:
                if text in f.read():
                    return
        except OSError:
            pass
        time.sleep(0.05)
if mode == "stall-websocket":
    s = ws_open(8192)
    st = Stream(s)
    ws_send(s, 2, opening)
    answers(lambda: st.frame()[2])
    print("stalled", flush=True)
    wait_flag()
    drain(s)
    print("ended", flush=True)
elif mode == "stall-legacy":
    sid = "{6f0c1c4e-0000-4000-8000-%012d}" % os.getpid()
    out = conn(8192)
    out.sendall(("RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: x\r\nRDG-Connection-Id: %s\r\n"
                 "Content-Length: 0\r\n\r\n" % sid).encode())
    head(out)
    ost = Stream(out)
    ost.take(10)
    inn = conn()
    inn.sendall(("RDG_IN_DATA /remoteDesktopGateway/ HTTP/1.1\r\nHost: x\r\nRDG-Connection-Id: %s\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" % sid).encode())
    head(inn)
    inn.sendall(b"discarded")
    wait_logged("reading packet from server")
    chunk = lambda b: b"%x\r\n" % len(b) + b + b"\r\n"
    inn.sendall(chunk(opening))
    answers(ost.packet)
    print("stalled", flush=True)
    wait_flag()
    inn.sendall(b"0\r\n\r\n")
    drain(out)
    drain(inn)
    print("ended", flush=True)
else:
    s = ws_open()
    st = Stream(s)
    ws_send(s, 2, opening)
    answers(lambda: st.frame()[2])
    pattern = bytes(range(256)) * 20
    wanted, pings, pongs, offset, frames = 300, 0, 0, 0, 0
    bad, disorder, close, after_close, ending = [], 0, None, 0, "eof"
    while True:
        try:
            ok, op, p = st.frame()
        except EOFError:
            break
        except socket.timeout:
            ending = "timeout"
            break
        except (OSError, ssl.SSLError) as e:
            ending = "error " + str(e)
            break
        frames += 1
        if close is not None:
            after_close += 1
            continue
        if not ok:
            bad.append("malformed frame %d" % frames)
            break
        if op == 2:
            t, _, l = struct.unpack("<HHI", p[:8]) if len(p) >= 8 else (0, 0, 0)
            if t != 10 or l != len(p) or len(p) < 10 or struct.unpack("<H", p[8:10])[0] + 10 != len(p):
                bad.append("bad data message %d: %s" % (frames, p[:16].hex()))
                break
            d = p[10:]
            if pattern[offset % 256:offset % 256 + len(d)] != d:
                disorder += 1
                break
            offset += len(d)
            # A ping now and then among the data, a few of them unanswered at a time.
            if frames % 4 == 0 and pings < wanted and pings - pongs < 3:
                if pings % 25 == 0:
                    ws_send(s, 2, keepalive[:3], fin=False)
                    ws_send(s, 9, b"ping-%d" % pings)
                    ws_send(s, 0, keepalive[3:])
                else:
                    ws_send(s, 9, b"ping-%d" % pings)
                    ws_send(s, 2, keepalive)
                pings += 1
        elif op == 10:
            if p != b"ping-%d" % pongs:
                bad.append("pong %d answers %r" % (pongs, p))
                break
            pongs += 1
            if pongs == wanted:
                ws_send(s, 8, struct.pack(">H", 1000))
        elif op == 8:
            close = struct.unpack(">H", p[:2])[0] if len(p) >= 2 else 0
        else:
            bad.append("unexpected opcode %d" % op)
            break
    print("bad", bad)
    print("in order", disorder == 0, offset > 0)
    print("pongs %d of %d" % (pongs, wanted))
    print("close", close, "after close", after_close)
    print("ending", ending)
)PY";

class VekproxyRdgFlood : public VekproxyRdg {
 protected:
  static constexpr uint16_t kFloodPort = 8090;

  void SetUp() override {
    VekproxyRdg::SetUp();
    if (HasFatalFailure()) return;
    auto p = sandbox::Process::Start(
        world_->Remote().Command({"/usr/bin/python3", "-u", "-c", kFlood, std::to_string(kFloodPort)}));
    ASSERT_TRUE(p) << p.error().Message();
    flood_ = std::make_unique<sandbox::Process>(std::move(*p));
    ASSERT_TRUE(testutil::Eventually([&] { return Contains(flood_->Output(), "flood ready\n"); }, 30s))
        << flood_->Output();
  }

  // A client of kFrameClient in mode.
  Result<sandbox::Process> StartClient(const std::string& mode) const {
    return sandbox::Process::Start(world_->AsUser(
        VekproxyWorld::kUser, {"/usr/bin/python3", "-u", "-c", kFrameClient, mode, std::to_string(kPort),
                               VekproxyWorld::kRdpHost, std::to_string(kFloodPort), Flag(), LogPath()}));
  }
  std::string Flag() const { return world_->Home() + "/go-on"; }
  std::string LogPath() const {
    return fmt::format("{}/.config/korvathvek/logs/korvath-vek-proxy/proxy-port-{}.log", world_->Home(), kPort);
  }
  // The gateway's threads.
  size_t Threads() const {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", gw_->Pid()), ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<sandbox::Process> flood_;
};

// A client that stops reading while the gateway sends it data: the write
// that cannot go on ends the client's connection within the bound, and the
// whole session ends with it (every task it started is gone), in both forms.
TEST_F(VekproxyRdgFlood, ClientThatStopsReadingEndsItsSession) {
  struct Case {
    const char* mode;
    const char* failedWrite;  // the warning of the data task's write
  };
  const Case cases[] = {
      {"stall-websocket", "write message error: "},
      {"stall-legacy", "error writing to the OUT channel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    std::filesystem::remove(Flag(), ec);
    const size_t threads = Threads();
    const size_t logged = GatewayLog().size();
    auto newLog = [&] { return GatewayLog().substr(std::min(logged, GatewayLog().size())); };
    auto client = StartClient(c.mode);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return Contains(client->Output(), "stalled\n"); }, 60s))
        << client->Output() << GatewayLog();
    EXPECT_TRUE(Contains(client->Output(), "answers 2 5 7 9\n")) << client->Output();
    // The write towards the client gives up; the two-channel form's IN
    // channel is still open until the client goes on.
    ASSERT_TRUE(testutil::Eventually([&] { return Contains(newLog(), c.failedWrite); }, 120s)) << newLog();
    EXPECT_TRUE(Contains(newLog(), "i/o timeout")) << newLog();
    std::ofstream(Flag()) << "go on\n";
    ASSERT_TRUE(testutil::Eventually([&] { return client->Status().has_value(); }, 60s)) << client->Output();
    EXPECT_TRUE(Contains(client->Output(), "ended\n")) << client->Output();
    EXPECT_TRUE(testutil::Eventually([&] { return Threads() == threads; }, 60s))
        << Threads() << " threads, " << threads << " before\n" << newLog();
  }
  EXPECT_TRUE(testutil::Eventually([&] {
    const std::string out = flood_->Output();
    size_t n = 0;
    for (size_t at = out.find("flood closed"); at != std::string::npos; at = out.find("flood closed", at + 1)) n++;
    return n == 2;
  }, 60s)) << flood_->Output();
}

// Pings, and a fragmented message around one, arrive while the data task
// writes as fast as the client reads: every frame the client gets is whole
// and well formed, the data stays in order, each pong answers its ping in
// turn, and the close frame is answered with its code and nothing after it.
TEST_F(VekproxyRdgFlood, ControlFramesAmongHeavyDataStayWhole) {
  // The rounds give a race in the close path its chances.
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    auto client = StartClient("control");
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return client->Status().has_value(); }, 120s)) << client->Output();
    const std::string out = client->Output();
    EXPECT_TRUE(Contains(out, "answers 2 5 7 9\n")) << out;
    EXPECT_TRUE(Contains(out, "bad []\n")) << out;
    EXPECT_TRUE(Contains(out, "in order True True\n")) << out;
    EXPECT_TRUE(Contains(out, "pongs 300 of 300\n")) << out;
    EXPECT_TRUE(Contains(out, "close 1000 after close 0\n")) << out << GatewayLog();
    EXPECT_TRUE(Contains(out, "ending eof\n")) << out;
  }
}

}  // namespace
}  // namespace vek::vekproxy
