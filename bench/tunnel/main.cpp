// The tunnel service under load, in one run inside the test sandbox:
//   - time from POST /tun/config to its reply, for 1 and for 8 vantors;
//   - memory and threads of vekwgs with 8 vantors, over UDP and over the web
//     tunnel with all 8 relays connected;
//   - iperf3 throughput, in interleaved rounds, straight over the veth (no
//     WireGuard), through the tunnel over UDP, over the web tunnel, and over
//     a plain UDP-over-TLS relay made of two socats (the reference for what
//     carrying WireGuard over TLS costs by itself); with the CPU time and the
//     context switches vekwgs spends per datagram on the UDP and web paths.
// It prints and asserts nothing. Run it with bench/run-tunnel-bench.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/sandbox.h"
#include "tests/sandbox/harness/test_certs.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/sandbox/harness/ws_relay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kClientIP = "198.19.0.2";
const std::string kDevice = "wg0";
const std::string kDeviceSocket = "/var/run/wireguard/" + kDevice + ".sock";
const std::string kDeviceLog = "/etc/korvathvek/vekwgs/" + kDevice + ".log";
constexpr int kRounds = 3;
constexpr int kSeconds = 4;  // measured, after one omitted second of start-up
constexpr uint16_t kSocatLocalPort = 40001;
constexpr uint16_t kSocatVantorPort = 4443;
const std::string kServerName = "webtunnel.acme.vek-internal";

// Unwinds to main, so that every process and namespace made so far is
// stopped and removed on the way.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(const std::string& what) { throw Failure(what); }

template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Message());
  return std::move(*r);
}

void MustOk(const errors::Error& err, const std::string& what) {
  if (err) Die(what + ": " + err.Message());
}

bool Poll(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Milliseconds from the POST to its reply (median of runs), each run after a
// DELETE.
double SetupTime(sandbox::VekwgsService& svc, const std::string& body, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    Must(svc.Call("DELETE", "/tun/delete"), "delete");
    auto start = std::chrono::steady_clock::now();
    auto r = Must(svc.Call("POST", "/tun/config", body), "post");
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 200) Die("set-up failed: " + r.body);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void Post(sandbox::VekwgsService& svc, const std::string& path, const std::string& body) {
  auto r = Must(svc.Call("POST", path, body), path);
  if (r.status != 200) Die(path + ": " + std::to_string(r.status) + " " + r.body + "\n" + svc.Log());
}

// --- The device of vekwgs -----------------------------------------------------

// The last lines of a text, for messages.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// What the device's configuration socket answers "get=1" with (up to its
// closing blank line), or why it does not. The socket is asked directly, not
// through wg: wg takes a socket that refuses it for a stale one and removes
// it, which ends the device.
struct SocketProbe {
  bool answered = false;  // a whole reply ending in errno=0
  std::string reply;
  std::string why;
};

SocketProbe ProbeDeviceSocket() {
  SocketProbe p;
  struct stat st {};
  if (lstat(kDeviceSocket.c_str(), &st) != 0) {
    p.why = kDeviceSocket + ": " + std::strerror(errno);
    return p;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    p.why = std::string("socket: ") + std::strerror(errno);
    return p;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kDeviceSocket.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    p.why = "connect " + kDeviceSocket + ": " + std::strerror(errno);
    close(fd);
    return p;
  }
  const std::string ask = "get=1\n\n";
  if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    p.why = "send to " + kDeviceSocket + ": " + std::strerror(errno);
    close(fd);
    return p;
  }
  char buf[4096];
  while (p.reply.size() < (1 << 20)) {
    if (p.reply.size() >= 2 && p.reply.ends_with("\n\n")) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      p.why = n == 0 ? "the reply ended early" : std::string("recv: ") + std::strerror(errno);
      break;
    }
    p.reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (p.why.empty()) {
    if (p.reply == "errno=0\n\n" || p.reply.ends_with("\nerrno=0\n\n")) {
      p.answered = true;
    } else {
      p.why = "reply: " + Tail(p.reply, 2);
    }
  }
  return p;
}

// A WireGuard key from base64 (as wg shows it) to hex (as the socket gives it).
std::string KeyHex(const std::string& base64) {
  unsigned char raw[64];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n != 33) Die("bad WireGuard key " + base64);  // 32 bytes and the padding's one
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", raw[i]);
    hex += b;
  }
  return hex;
}

// What a failed step needs to be understood: whether vekwgs and its
// wireguard-go still run, what the device's socket says, and both logs' ends.
std::string DeviceState(sandbox::VekwgsService& svc, pid_t wgPid) {
  std::string out;
  if (auto st = svc.process().Status()) {
    out += "vekwgs has ended (" + sandbox::CommandResult{*st, "", ""}.Describe() + ")";
  } else {
    out += "vekwgs runs";
  }
  if (wgPid > 0) {
    // Running, or neither there nor a zombie waiting to be reaped.
    const std::string stat = ReadText("/proc/" + std::to_string(wgPid) + "/stat");
    const auto paren = stat.rfind(')');
    const bool runs = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
                      stat[paren + 2] != 'X';
    out += "; its wireguard-go (pid " + std::to_string(wgPid) + (runs ? ") runs" : ") has ended");
  }
  auto probe = ProbeDeviceSocket();
  out += probe.answered ? "; the device's socket answers" : "; the device's socket: " + probe.why;
  out += "\n--- end of the vekwgs log:\n" + Tail(svc.Log(), 40);
  out += "--- end of the device log:\n" + Tail(ReadText(kDeviceLog), 20);
  return out;
}

// Waits until the device can be changed by hand: vekwgs running, its
// configuration socket answering get=1, and the service tunnel set up again
// with peer among the device's peers (a switch of the web tunnel rebuilds the
// tunnel: a failed rebuild is logged and leaves the device without peers).
void WaitDevicePeer(sandbox::VekwgsService& svc, pid_t wgPid, const std::string& peer, const std::string& what) {
  const std::string line = "public_key=" + KeyHex(peer) + "\n";
  bool ok = Poll(
      [&] {
        if (svc.process().Status()) return true;  // reported below
        auto p = ProbeDeviceSocket();
        return p.answered && (p.reply.rfind(line, 0) == 0 || p.reply.find("\n" + line) != std::string::npos);
      },
      20s);
  if (!ok || svc.process().Status()) {
    Die("the device is not ready for " + what + " (its socket answering, the tunnel's peer set up): " +
        DeviceState(svc, wgPid));
  }
}

// --- What vekwgs spends ------------------------------------------------------

// A "Name:" line of a /proc status file, as a number.
long StatusField(const std::string& statusText, const std::string& name) {
  std::istringstream in(statusText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> ids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return ids;
}

struct Usage {
  double cpuSeconds = 0;  // user + system, every thread
  long switches = 0;      // voluntary + involuntary, over the threads alive
};

Usage UsageOf(pid_t pid) {
  Usage u;
  // After the command name (which may hold spaces), field 3 is the state;
  // utime and stime are fields 14 and 15.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(stat.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string s; in >> s;) f.push_back(s);
    if (f.size() > 12) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      u.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
  }
  for (const auto& t : Tasks(pid)) {
    std::string st = ReadText(t + "/status");
    u.switches += StatusField(st, "voluntary_ctxt_switches") + StatusField(st, "nonvoluntary_ctxt_switches");
  }
  return u;
}

// The wireguard-go child of vekwgs (0 when there is none).
pid_t WireGuardChild(pid_t pid) {
  for (const auto& t : Tasks(pid)) {
    std::istringstream in(ReadText(t + "/children"));
    for (pid_t c; in >> c;) {
      std::string comm = ReadText("/proc/" + std::to_string(c) + "/comm");
      if (comm.rfind("wireguard-go", 0) == 0) return c;
    }
  }
  return 0;
}

// Packets the WireGuard device received and sent.
long DevicePackets() {
  auto out = Must(sandbox::Check({"ip", "-s", "-j", "link", "show", "dev", kDevice}), "ip -s link");
  auto j = Must(json::Parse(out), "ip -s -j link");
  const auto& s = j[0]["stats64"];
  return s["rx"]["packets"].get<long>() + s["tx"]["packets"].get<long>();
}

struct Memory {
  long rssKiB = 0;
  long threads = 0;
};

Memory MemoryOf(pid_t pid) {
  std::string st = ReadText("/proc/" + std::to_string(pid) + "/status");
  return {StatusField(st, "VmRSS"), StatusField(st, "Threads")};
}

// --- Traffic -------------------------------------------------------------------

bool Listening(const sandbox::RemoteHost& host, uint16_t port) {
  auto out = host.Check({"ss", "-Hltn", "sport", "=", ":" + std::to_string(port)});
  return out && !out->empty();
}

// iperf3 from here to address in host: received bits per second.
double Throughput(const sandbox::RemoteHost& host, const std::string& address) {
  auto server = Must(sandbox::Process::Start(host.Command({"iperf3", "-s", "-1", "-B", address})), "iperf3 -s");
  if (!Poll([&] { return Listening(host, 5201); }, 10s)) Die("iperf3 -s does not listen: " + server.Output());
  sandbox::RunOptions ro;
  ro.timeout = std::chrono::seconds(kSeconds + 30);
  auto out = Must(sandbox::Check({"iperf3", "-c", address, "-t", std::to_string(kSeconds), "-O", "1", "-J"}, ro),
                  "iperf3 -c " + address);
  auto j = Must(json::Parse(out), "iperf3 output");
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

// Waits until a ping crosses the tunnel to the address behind v.
void WaitTunnel(const sandbox::Vantor& v, sandbox::VekwgsService& svc, const std::string& what) {
  bool ok = Poll(
      [&] {
        auto r = sandbox::Run({"ping", "-n", "-c", "1", "-W", "1", v.behind});
        return r && r->Ok();
      },
      60s);
  if (!ok) Die("no traffic through the tunnel (" + what + ")\n" + svc.Log());
}

// UDP to a vantor dropped (so that only a relay reaches it) or let through.
class UdpBlock {
 public:
  ~UdpBlock() {
    for (const auto& a : blocked_) sandbox::Run(Rule("-D", a));
  }
  void Set(const std::string& address, bool blocked) {
    const bool now = std::find(blocked_.begin(), blocked_.end(), address) != blocked_.end();
    if (now == blocked) return;
    Must(sandbox::Check(Rule(blocked ? "-A" : "-D", address)), "iptables");
    if (blocked) {
      blocked_.push_back(address);
    } else {
      std::erase(blocked_, address);
    }
  }

 private:
  static std::vector<std::string> Rule(const char* op, const std::string& address) {
    return {"iptables", op, "OUTPUT", "-p", "udp", "-d", address, "-j", "DROP"};
  }
  std::vector<std::string> blocked_;
};

struct Stats {
  double min = 0, median = 0, max = 0;
};

Stats Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int Bench() {
  const std::string clientKey = sandbox::GenKey();
  const std::string clientPub = sandbox::PubKey(clientKey);
  std::vector<sandbox::Vantor> vantors;
  for (int n = 1; n <= 8; ++n) vantors.push_back(Must(sandbox::MakeVantor(n, clientPub, kClientIP), "vantor"));
  auto gw = Must(sandbox::RemoteHost::Create("gw1", "198.18.20.1/24", "198.18.20.2/24"), "gateway");
  Must(sandbox::Check({"ip", "route", "add", "default", "via", gw->RemoteAddress()}), "default route");

  auto svc = Must(sandbox::VekwgsService::Start(VEKWGS_PROGRAM), "vekwgs");
  const pid_t pid = svc->process().Pid();
  const std::string body1 = sandbox::ServiceTunnelBody(clientKey, kClientIP, std::span(vantors).first(1));
  const std::string body8 = sandbox::ServiceTunnelBody(clientKey, kClientIP, vantors);
  const double t1 = SetupTime(*svc, body1, 5);
  const double t8 = SetupTime(*svc, body8, 5);
  std::printf("POST /tun/config to reply, 1 vantor:  %.1f ms (median of 5)\n", t1);
  std::printf("POST /tun/config to reply, 8 vantors: %.1f ms (median of 5)\n", t8);
  std::fflush(stdout);

  // The web tunnel's login files and a stand-in relay on port 443 of each
  // vantor.
  sandbox::Certs certs;
  MustOk(sandbox::MakeCerts(certs, kServerName), "certificates");
  fs::create_symlink(certs.clientCert, "/etc/korvathvek/login-cert.pem");
  fs::create_symlink(certs.clientKey, "/etc/korvathvek/login-key.pem");
  fs::create_symlink(certs.ca, "/etc/korvathvek/login-cacert.pem");
  std::vector<std::unique_ptr<sandbox::WsRelay>> relays;
  for (const auto& v : vantors) {
    sandbox::WsRelayOptions o;
    o.netns = v.host->Name();
    o.listenAddress = v.host->RemoteAddress();
    o.certFile = certs.serverCert;
    o.keyFile = certs.serverKey;
    o.clientCAFile = certs.ca;
    o.udpTarget = "127.0.0.1:51820";
    relays.push_back(Must(sandbox::WsRelay::Start(o), "relay"));
  }
  Post(*svc, "/tun/baseconfig",
       R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null,"org_name":"acme"})");
  UdpBlock block;

  // Memory with 8 vantors: over UDP, then over 8 connected relays.
  Post(*svc, "/tun/config", body8);
  for (const auto& v : vantors) WaitTunnel(v, *svc, "8 vantors over UDP");
  const Memory memUdp = MemoryOf(pid);
  for (const auto& v : vantors) block.Set(v.host->RemoteAddress(), true);
  Post(*svc, "/tun/webtunnel", R"({"enable":true})");
  for (size_t i = 0; i < vantors.size(); ++i) {
    if (!Poll([&] { return relays[i]->Accepted() >= 1; }, 60s)) Die("relay " + std::to_string(i + 1) + " not dialled");
    WaitTunnel(vantors[i], *svc, "8 vantors over the web tunnel");
  }
  const Memory memWeb = MemoryOf(pid);
  std::printf("\nvekwgs with 8 vantors over UDP:        VmRSS %6ld KiB, %3ld threads\n", memUdp.rssKiB, memUdp.threads);
  std::printf("vekwgs with 8 vantors over 8 relays:   VmRSS %6ld KiB, %3ld threads\n", memWeb.rssKiB, memWeb.threads);
  std::printf("difference: %+ld KiB (%+.0f KiB per relay), %+ld threads (%+.2f threads per relay)\n",
              memWeb.rssKiB - memUdp.rssKiB, (memWeb.rssKiB - memUdp.rssKiB) / 8.0, memWeb.threads - memUdp.threads,
              (memWeb.threads - memUdp.threads) / 8.0);
  std::fflush(stdout);

  // One vantor from here on. A tunnel over UDP is only set up (and kept:
  // its health check pings) with UDP to the vantor let through.
  for (const auto& v : vantors) block.Set(v.host->RemoteAddress(), false);
  Post(*svc, "/tun/webtunnel", R"({"enable":false})");
  Post(*svc, "/tun/config", body1);
  const sandbox::Vantor& v = vantors[0];
  const std::string vantorAddr = v.host->RemoteAddress();
  bool web = false;
  auto setWeb = [&](bool on) {
    if (web == on) return;
    Post(*svc, "/tun/webtunnel", on ? R"({"enable":true})" : R"({"enable":false})");
    web = on;
  };
  // The peer's endpoint set by hand, once the device is ready for it.
  const pid_t wgPid = WireGuardChild(pid);
  auto setEndpoint = [&](const std::string& endpoint) {
    const std::string what = "moving the peer's endpoint to " + endpoint;
    WaitDevicePeer(*svc, wgPid, v.wg->PublicKey(), what);
    const std::vector<std::string> argv = {"wg", "set", kDevice, "peer", v.wg->PublicKey(), "endpoint", endpoint};
    auto r = Must(sandbox::Run(argv), "wg set");
    if (!r.Ok()) {
      std::string err = r.err;
      while (!err.empty() && err.back() == '\n') err.pop_back();
      Die(sandbox::JoinCommand(argv) + ": " + r.Describe() + ": " + err + "\n" + DeviceState(*svc, wgPid));
    }
  };

  // The socat reference: the client's end listens on 127.0.0.1 for
  // WireGuard and dials the vantor's end over TLS at the first datagram; the
  // vantor's end hands what arrives to its WireGuard. One TLS record carries
  // one datagram; -b above any datagram keeps them whole.
  const std::string socatBlock = "-b65536";
  const std::string sslCommon = ",cafile=" + certs.ca + ",nodelay";
  auto startSocat = [&](std::vector<sandbox::Process>& procs) {
    procs.push_back(Must(sandbox::Process::Start(v.host->Command(
                             {"socat", socatBlock,
                              "OPENSSL-LISTEN:" + std::to_string(kSocatVantorPort) + ",bind=" + vantorAddr +
                                  ",reuseaddr,cert=" + certs.serverCert + ",key=" + certs.serverKey + sslCommon,
                              "UDP:127.0.0.1:51820"})),
                         "socat (vantor)"));
    if (!Poll([&] { return Listening(*v.host, kSocatVantorPort); }, 10s)) {
      Die("socat does not listen: " + procs.back().Output());
    }
    procs.push_back(Must(
        sandbox::Process::Start({"socat", socatBlock,
                                 "UDP-LISTEN:" + std::to_string(kSocatLocalPort) + ",bind=127.0.0.1,reuseaddr",
                                 "OPENSSL:" + vantorAddr + ":" + std::to_string(kSocatVantorPort) +
                                     ",cert=" + certs.clientCert + ",key=" + certs.clientKey +
                                     ",commonname=" + kServerName + sslCommon}),
        "socat (client)"));
  };

  enum Path { kRaw, kUdp, kWeb, kSocat, kPaths };
  const char* names[kPaths] = {"raw veth", "UDP", "web tunnel", "socat"};
  std::vector<double> mbit[kPaths];
  struct Cost {
    double vekwgsUs = 0, switches = 0, wgUs = 0, standInUs = 0;
  };
  std::vector<Cost> cost[kPaths];

  // One run through the tunnel, with what vekwgs and its wireguard-go spend.
  auto measured = [&](Path p) {
    const pid_t wgPid = WireGuardChild(pid);
    const long packets0 = DevicePackets();
    const Usage u0 = UsageOf(pid);
    const Usage w0 = wgPid ? UsageOf(wgPid) : Usage{};
    const Usage s0 = UsageOf(getpid());
    const double bits = Throughput(*v.host, v.behind);
    const Usage u1 = UsageOf(pid);
    const Usage w1 = wgPid ? UsageOf(wgPid) : Usage{};
    const Usage s1 = UsageOf(getpid());
    const double packets = static_cast<double>(std::max(1L, DevicePackets() - packets0));
    cost[p].push_back({(u1.cpuSeconds - u0.cpuSeconds) * 1e6 / packets,
                       static_cast<double>(u1.switches - u0.switches) / packets,
                       (w1.cpuSeconds - w0.cpuSeconds) * 1e6 / packets,
                       (s1.cpuSeconds - s0.cpuSeconds) * 1e6 / packets});
    return bits / 1e6;
  };

  std::printf("\niperf3 TCP, %d s a run (after 1 s left out), %d rounds; Mbit/s\n", kSeconds, kRounds);
  std::printf("%-6s %10s %10s %10s %10s   %8s %8s %8s %8s\n", "round", "raw veth", "UDP", "web", "socat", "web/UDP",
              "web/soc", "soc/UDP", "UDP/raw");
  std::map<std::string, std::vector<double>> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    double r[kPaths];
    r[kRaw] = Throughput(*v.host, vantorAddr) / 1e6;

    block.Set(vantorAddr, false);
    setWeb(false);
    setEndpoint(vantorAddr + ":51820");
    WaitTunnel(v, *svc, "UDP");
    r[kUdp] = measured(kUdp);

    block.Set(vantorAddr, true);
    setWeb(true);  // rebuilds the tunnel on the relay
    WaitTunnel(v, *svc, "web tunnel");
    r[kWeb] = measured(kWeb);

    // The tunnel over UDP, then its peer's endpoint moved to socat.
    block.Set(vantorAddr, false);
    setWeb(false);
    {
      std::vector<sandbox::Process> socat;
      startSocat(socat);
      setEndpoint("127.0.0.1:" + std::to_string(kSocatLocalPort));
      block.Set(vantorAddr, true);
      WaitTunnel(v, *svc, "socat");
      r[kSocat] = measured(kSocat);
      for (auto& p : socat) p.Stop();
    }

    for (int p = 0; p < kPaths; ++p) mbit[p].push_back(r[p]);
    const double wu = r[kWeb] / r[kUdp], ws = r[kWeb] / r[kSocat], su = r[kSocat] / r[kUdp], ur = r[kUdp] / r[kRaw];
    ratios["web/UDP"].push_back(wu);
    ratios["web/socat"].push_back(ws);
    ratios["socat/UDP"].push_back(su);
    ratios["UDP/raw"].push_back(ur);
    std::printf("%-6d %10.1f %10.1f %10.1f %10.1f   %8.3f %8.3f %8.3f %8.3f\n", round, r[kRaw], r[kUdp], r[kWeb],
                r[kSocat], wu, ws, su, ur);
    std::fflush(stdout);
  }

  std::printf("\n%-12s %10s %10s %10s\n", "over rounds", "min", "median", "max");
  for (int p = 0; p < kPaths; ++p) {
    auto s = Summary(mbit[p]);
    std::printf("%-12s %10.1f %10.1f %10.1f  Mbit/s\n", names[p], s.min, s.median, s.max);
  }
  for (const char* k : {"web/UDP", "web/socat", "socat/UDP", "UDP/raw"}) {
    auto s = Summary(ratios[k]);
    std::printf("%-12s %10.3f %10.3f %10.3f\n", k, s.min, s.median, s.max);
  }

  // Per datagram crossing the WireGuard device (received + sent), median of
  // the rounds. The WireGuard work itself is done by the wireguard-go child;
  // the stand-in relays run on threads of this program (which does nothing
  // else meanwhile), so that one can see they are not what limits the web
  // tunnel.
  std::printf("\nper datagram (median of rounds)   vekwgs CPU   vekwgs switches   wireguard-go CPU   stand-in CPU\n");
  for (Path p : {kUdp, kWeb, kSocat}) {
    std::vector<double> us, sw, wg, si;
    for (const auto& c : cost[p]) {
      us.push_back(c.vekwgsUs);
      sw.push_back(c.switches);
      wg.push_back(c.wgUs);
      si.push_back(c.standInUs);
    }
    std::printf("%-32s %8.3f us %17.4f %15.3f us %11.3f us\n", names[p], Summary(us).median, Summary(sw).median,
                Summary(wg).median, Summary(si).median);
  }
  std::fflush(stdout);

  svc->Stop();
  return 0;
}

int main() {
  sandbox::RequireSandbox();
  try {
    return Bench();
  } catch (const Failure& f) {
    std::fprintf(stderr, "tunnel bench: %s\n", f.what());
    return 1;
  }
}
