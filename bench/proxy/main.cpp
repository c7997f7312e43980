// The local forward proxies under load, in one run inside the test sandbox,
// all on the same path: clients in the sandbox, an origin in a remote
// namespace (198.18.9.2:80, this program in its origin mode: /bytes/N
// streams N bytes, /small answers three), each proxy in a process of its own
// on loopback:
//   - the URL-filtering local proxy on its direct road (every host "target"),
//     logging to a rotating file as the tunnel service does;
//   - the same proxy on its chained road (every host "chain") through the
//     gateway-agent stand-in (TLS with a certificate the system store trusts,
//     bearer token), the stand-in in a process of its own;
//   - the hosted-website proxy on its CONNECT road: a listed site ("site"),
//     reached over TLS with both tokens at a site front (the stand-in again,
//     in its two-token form) that relays to the origin; its plain requests
//     are forwarded to the origin directly;
//   - tinyproxy;
//   - the origin directly (the baseline).
// For each: one 1 GiB download through a CONNECT tunnel (curl -p), four
// parallel tunnels of 256 MiB, plain-HTTP requests per second and short
// CONNECTs per second (a client of this program on several threads), the
// proxy's CPU time, threads and resident size (sampled; min/max while the
// 1 GiB body passes), and its threads and resident size while 400 CONNECT
// tunnels are open at once (VEK_BENCH_TUNNELS sets another count), each with
// one request through it. The agent stand-in and the site front count their
// full and resumed TLS handshakes.
// Run it with bench/run-proxy-bench [seconds-per-rate-run [target...]];
// targets: direct, local, local-chain, hosted, tinyproxy (all by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/taskpool/taskpool.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/provider.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "gopkg/vek_proxy/vek_proxy.h"
#include "bench/common/proc_stats.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/proxy_peers.h"
#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/sandbox.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

using namespace std::chrono_literals;
using namespace vek;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kDir = "/run/proxy-bench";
const std::string kOriginHost = "198.18.9.2";
const uint16_t kOriginPort = 80;
// The sandbox's ephemeral range (set in main) ends below the fixed listening
// ports, so that no outgoing connection of an earlier step (open or in
// TIME_WAIT) holds one of them when its proxy starts to listen.
constexpr uint16_t kEphemeralFirst = 1024, kEphemeralLast = 65000;
constexpr uint16_t kLocalPort = 65081;
constexpr uint16_t kLocalChainPort = 65082;
constexpr uint16_t kTinyPort = 65083;
constexpr uint16_t kAgentPort = 65443;
constexpr uint16_t kHostedPort = 65084;
constexpr uint16_t kSitePort = 65444;
static_assert(std::min({kLocalPort, kLocalChainPort, kTinyPort, kAgentPort, kHostedPort, kSitePort}) > kEphemeralLast);
// The listed site: the name the front's certificate (and the agent's) holds.
const std::string kSite = "localhost";
const std::string kToken = "bench-reporting-token-7Hq";
const std::string kAccessToken = "bench-access-token-3Zp";
const long long kBigBytes = 1LL << 30;
const int kParallel = 4;
const long long kParallelBytes = 256LL << 20;
// Client threads of the request-rate runs; VEK_BENCH_CLIENTS sets another
// count (1 shows the latency of one request on an idle proxy).
const int kClients = [] {
  const char* v = std::getenv("VEK_BENCH_CLIENTS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 16;
}();
// CONNECT tunnels held open at once while the proxy's threads and resident
// size are read.
const int kTunnels = [] {
  const char* v = std::getenv("VEK_BENCH_TUNNELS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 400;
}();

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "proxy bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

// ---- sockets ----

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

int Dial(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads HTTP/1.1 message heads and sized bodies from a socket; bytes beyond
// what was asked stay buffered.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The head without its blank line; nullopt on EOF, error or a head over 64 KiB.
  std::optional<std::string> Head() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        return head;
      }
      if (buf_.size() > 65536 || !Fill()) return std::nullopt;
    }
  }
  bool Skip(size_t n) {
    while (buf_.size() < n) {
      n -= buf_.size();
      buf_.clear();
      if (!Fill()) return false;
    }
    buf_.erase(0, n);
    return true;
  }
  size_t Buffered() const { return buf_.size(); }

 private:
  bool Fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  std::string buf_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A header's value (first occurrence, name compared without case), or empty.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  const std::string want = Lower(name) + ":";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Lower(line.substr(0, want.size())) != want) continue;
    std::string v = line.substr(want.size());
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return {};
}

int StatusOf(const std::string& head) {
  auto sp = head.find(' ');
  if (head.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) return 0;
  return std::atoi(head.c_str() + sp + 1);
}

// ---- the origin ----

void ServeOriginConn(int fd) {
  static const std::string kChunk(256 * 1024, 'x');
  Reader rd(fd);
  for (;;) {
    auto head = rd.Head();
    if (!head) break;
    std::istringstream line(*head);
    std::string method, path;
    line >> method >> path;
    bool close = Lower(HeaderValue(*head, "Connection")) == "close";
    std::string conn = close ? "Connection: close\r\n" : "";
    if (path.rfind("/bytes/", 0) == 0) {
      long long n = std::atoll(path.c_str() + 7);
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(n) + "\r\n" + conn + "\r\n"))
        break;
      bool ok = true;
      while (n > 0 && ok) {
        size_t k = static_cast<size_t>(std::min<long long>(n, static_cast<long long>(kChunk.size())));
        ok = WriteAll(fd, kChunk.data(), k);
        n -= static_cast<long long>(k);
      }
      if (!ok) break;
    } else if (path == "/small") {
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n" + conn + "\r\nok\n"))
        break;
    } else if (!WriteAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + conn + "\r\n")) {
      break;
    }
    if (close) break;
  }
  ::close(fd);
}

int RunOrigin(const std::string& ip, uint16_t port) {
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1024) != 0) {
    std::perror("origin listen");
    return 1;
  }
  vek::TaskPool pool;
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return 1;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Reused threads: a thread started and ended per connection would make
    // the origin, not the proxy, the limit of the request rates.
    if (!pool.Submit([c] { ServeOriginConn(c); })) ::close(c);
  }
}

// ---- the proxies in processes of their own ----

void WaitForTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  sigwait(&set, &sig);
}

void BlockTerm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

class Road : public local_proxy::PreProxyHandler {
 public:
  explicit Road(bool chain) : chain_(chain) {}
  local_proxy::Action CheckProxyToTarget(const std::string&) override {
    return chain_ ? local_proxy::kActionChain : local_proxy::kActionTarget;
  }
  local_proxy::Action InsecureCheckProxyToTarget(const std::string&) override {
    return chain_ ? local_proxy::kActionChainInsecure : local_proxy::kActionTargetInsecure;
  }

 private:
  bool chain_;
};

// The local proxy as the tunnel service runs it, with its log as the
// service opens it.
int RunLocalProxy(const std::string& listen, const std::string& agent, const std::string& road,
                  const std::string& logPath) {
  BlockTerm();
  auto log = Must(wgs::initLogger(logPath), "local proxy log");
  auto proxy = local_proxy::NewLocalProxy(listen, agent, std::make_shared<Road>(road == "chain"), kToken, log);
  if (auto err = proxy->Run()) Die("local proxy: " + err.Message());
  WaitForTerm();
  (void)proxy->Stop();
  // Tunnel threads may still log: leave without tearing the logger down.
  std::fflush(nullptr);
  std::_Exit(0);
}

// The hosted-website proxy as the tunnel service runs it, with one listed
// site and no upstream PAC.
int RunHostedProxy(uint16_t port, const std::string& logPath) {
  BlockTerm();
  auto logOwner = Must(wgs::initLogger(logPath), "hosted proxy log");
  textlog::Logger& log = *logOwner;
  auto proxy = Must(vek_proxy::NewVEKProxyServer(vek_proxy::Configuration{log, "127.0.0.1", port, kToken, kAccessToken,
                                                                          nullptr, {kSite}}),
                    "hosted proxy");
  if (auto err = proxy->Start()) Die("hosted proxy: " + err.Message());
  WaitForTerm();
  (void)proxy->Stop(context::Background());
  std::fflush(nullptr);
  std::_Exit(0);
}

// The gateway agent (role "agent": the bearer token) or a hosted site's front
// (role "site": both tokens, every tunnel to the origin).
int RunAgent(const std::string& role, const std::string& cert, const std::string& key, uint16_t port) {
  BlockTerm();
  sandbox::AgentStandinOptions o;
  o.certFile = cert;
  o.keyFile = key;
  o.port = port;
  if (role == "site") {
    o.expectedIDToken = kToken;
    o.expectedAccessToken = kAccessToken;
    o.dialOverride = kOriginHost + ":" + std::to_string(kOriginPort);
  } else {
    o.expectedToken = kToken;
  }
  auto agent = Must(sandbox::AgentStandin::Start(o), "agent stand-in");
  WaitForTerm();
  auto hs = agent->HandshakeCounts();
  std::printf("handshakes: full %llu resumed %llu\n", static_cast<unsigned long long>(hs.full),
              static_cast<unsigned long long>(hs.resumed));
  std::fflush(nullptr);
  std::_Exit(0);
}

// The handshake counts that an agent or site front printed as it ended.
std::string HandshakeLine(const std::string& output) {
  auto at = output.rfind("handshakes: ");
  if (at == std::string::npos) return "handshakes: not reported";
  return output.substr(at, output.find('\n', at) - at);
}

// ---- measuring processes ----

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using bench::CpuSeconds;
using bench::StatusField;

// The processes of a proxy: one pid, or every process of a name (tinyproxy
// may run more than one).
using Pids = bench::Sampler::Pids;

Pids ByName(const std::string& comm) {
  return [comm] {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string n = e.path().filename();
      if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
      std::string c = ReadAll(e.path().string() + "/comm");
      if (!c.empty() && c.back() == '\n') c.pop_back();
      if (c == comm) out.push_back(std::stoi(n));
    }
    return out;
  };
}

double CpuOf(const Pids& pids) {
  double s = 0;
  for (pid_t p : pids()) s += CpuSeconds(p);
  return s;
}

// Samples threads and resident size every 50 ms while a run lasts.
struct Sampler : bench::Sampler {
  explicit Sampler(Pids pids) : bench::Sampler(std::move(pids), 50ms) {}
};

// ---- the runs ----

// How a client reaches the origin: through a proxy on loopback, or directly.
struct Via {
  uint16_t proxyPort = 0;  // 0: directly
  // What tunnels and downloads name: the origin, or a site whose front
  // relays to it.
  std::string target = kOriginHost + ":" + std::to_string(kOriginPort);
};

// One curl download of `bytes`; returns the bytes received and the seconds.
std::pair<long long, double> Download(const Via& via, long long bytes) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--max-time", "120", "-w",
                                   "%{http_code} %{size_download} %{time_total}"};
  if (via.proxyPort) {
    argv.push_back("-x");
    argv.push_back("http://127.0.0.1:" + std::to_string(via.proxyPort));
    argv.push_back("-p");
  }
  argv.push_back("http://" + via.target + "/bytes/" + std::to_string(bytes));
  sandbox::RunOptions ro;
  ro.timeout = 130s;
  auto out = Must(sandbox::Check(argv, ro), "curl");
  std::istringstream in(out);
  int code = 0;
  long long size = 0;
  double secs = 0;
  in >> code >> size >> secs;
  if (code != 200 || size != bytes) Die("download through port " + std::to_string(via.proxyPort) + ": " + out);
  return {size, secs};
}

struct RateResult {
  double rate = 0;
  long done = 0, errors = 0, connections = 0, stale = 0;
  double p50ms = 0, p99ms = 0;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

// One exchange's outcome on a connection that may be kept. kStale: the
// server closed a kept connection without a byte of reply (it had not said it
// would close); the request is sent again on a new one, as a browser does.
enum class Outcome { kKeep, kClosed, kStale, kError };

// Reads a response to a request for /small (three bytes of body).
Outcome ReadSmall(Reader& rd, bool reused = false) {
  auto head = rd.Head();
  if (!head && reused && rd.Buffered() == 0) return Outcome::kStale;
  if (!head || StatusOf(*head) != 200) return Outcome::kError;
  std::string len = HeaderValue(*head, "Content-Length");
  if (len.empty() || !rd.Skip(static_cast<size_t>(std::atol(len.c_str())))) return Outcome::kError;
  return Lower(HeaderValue(*head, "Connection")) == "close" ? Outcome::kClosed : Outcome::kKeep;
}

// Many small requests from kClients threads for `seconds`. connectEach: each
// exchange on a new connection, through a CONNECT tunnel when there is a
// proxy; otherwise plain requests on a connection kept as long as the server
// keeps it.
RateResult Rate(const Via& via, bool connectEach, int seconds) {
  const std::string& origin = via.target;
  const std::string plain = via.proxyPort ? "GET http://" + kOriginHost + "/small HTTP/1.1\r\nHost: " + kOriginHost +
                                                "\r\n\r\n"
                                          : "GET /small HTTP/1.1\r\nHost: " + kOriginHost + "\r\n\r\n";
  const std::string once = "GET /small HTTP/1.1\r\nHost: " + kOriginHost + "\r\nConnection: close\r\n\r\n";
  const std::string connect = "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::mutex mu;
  RateResult total;
  std::vector<double> lat;
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      long errors = 0, conns = 0, stale = 0;
      int fd = -1;
      bool reused = false;
      std::unique_ptr<Reader> rd;
      auto drop = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        rd.reset();
      };
      while (Clock::now() < end) {
        auto s = Clock::now();
        Outcome o = Outcome::kError;
        if (fd < 0) {
          fd = via.proxyPort ? Dial("127.0.0.1", via.proxyPort) : Dial(kOriginHost, kOriginPort);
          if (fd < 0) {
            ++errors;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          ++conns;
          rd = std::make_unique<Reader>(fd);
          reused = false;
        }
        if (!connectEach) {
          o = WriteAll(fd, plain) ? ReadSmall(*rd, reused) : reused ? Outcome::kStale : Outcome::kError;
          reused = true;
        } else if (!via.proxyPort) {
          if (WriteAll(fd, once)) o = ReadSmall(*rd);
          if (o == Outcome::kKeep) o = Outcome::kClosed;
        } else if (WriteAll(fd, connect)) {
          auto head = rd->Head();
          if (head && StatusOf(*head) == 200 && rd->Buffered() == 0 && WriteAll(fd, once)) o = ReadSmall(*rd);
          if (o == Outcome::kKeep) o = Outcome::kClosed;
        }
        if (o == Outcome::kStale) {
          ++stale;
          drop();
          continue;
        }
        if (o == Outcome::kError) {
          ++errors;
          drop();
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (o == Outcome::kClosed) drop();
      }
      drop();
      std::lock_guard l(mu);
      total.done += static_cast<long>(mine.size());
      total.errors += errors;
      total.connections += conns;
      total.stale += stale;
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  total.rate = static_cast<double>(total.done) / wall;
  total.p50ms = Percentile(lat, 0.50);
  total.p99ms = Percentile(lat, 0.99);
  return total;
}

struct Row {
  std::string name;
  double bigMBps = 0, parallelMBps = 0;
  double cpuPerGiB = 0;  // the proxy's CPU seconds for the 1 GiB body
  long idleRssKiB = 0, minRssKiB = 0, maxRssKiB = 0, lastRssKiB = 0, rssSamples = 0;
  std::pair<long, long> halvesKiB;
  long maxThreads = 0;
  RateResult plain, connects;
  double plainCpuUs = 0, connectCpuUs = 0;  // the proxy's CPU time per request
  // The largest resident size, and its anonymous part, over the request-rate
  // runs (kClients clients at once).
  long rateRssKiB = 0, rateAnonKiB = 0;
  bool proxy = false;
  // With kTunnels CONNECT tunnels open: how many opened, and the proxy's
  // threads and resident size then (and before they opened).
  int tunnels = 0;
  long tunnelThreads = 0, tunnelRssKiB = 0, threadsBefore = 0, rssBeforeKiB = 0;
};

long RssNow(const Pids& pids) {
  long rss = 0;
  for (pid_t p : pids()) rss += StatusField(p, "VmRSS");
  return rss;
}

long ThreadsNow(const Pids& pids) {
  long n = 0;
  for (pid_t p : pids()) n += StatusField(p, "Threads");
  return n;
}

// Opens kTunnels CONNECT tunnels through the proxy, one after the other, each
// with one request through it (the connection to the origin stays open), reads
// the proxy's threads and resident size while all are open, then closes them.
void MeasureTunnels(Row& row, const Via& via, const Pids& pids) {
  std::fprintf(stderr, "%s: %d tunnels open at once\n", row.name.c_str(), kTunnels);
  row.threadsBefore = ThreadsNow(pids);
  row.rssBeforeKiB = RssNow(pids);
  const std::string connect = "CONNECT " + via.target + " HTTP/1.1\r\nHost: " + via.target + "\r\n\r\n";
  const std::string request = "GET /small HTTP/1.1\r\nHost: " + kOriginHost + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kTunnels; ++i) {
    int fd = Dial("127.0.0.1", via.proxyPort);
    if (fd < 0) break;
    Reader rd(fd);
    auto head = WriteAll(fd, connect) ? rd.Head() : std::nullopt;
    if (!head || StatusOf(*head) != 200 || rd.Buffered() != 0 || !WriteAll(fd, request) ||
        ReadSmall(rd) != Outcome::kKeep) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  row.tunnels = static_cast<int>(fds.size());
  // Threads that served the set-ups may linger a little: the most seen over a
  // short while, and the resident size at its end.
  for (int i = 0; i < 10; ++i) {
    row.tunnelThreads = std::max(row.tunnelThreads, ThreadsNow(pids));
    std::this_thread::sleep_for(50ms);
  }
  row.tunnelRssKiB = RssNow(pids);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(500ms);
}

Row Measure(const std::string& name, const Via& via, const Pids& pids, int seconds, bool tunnels = true) {
  Row row;
  row.name = name;
  row.proxy = via.proxyPort != 0;
  const Pids none = [] { return std::vector<pid_t>{}; };
  const Pids& watch = row.proxy ? pids : none;
  std::fprintf(stderr, "%s: 1 GiB download\n", name.c_str());
  row.idleRssKiB = RssNow(watch);
  {
    double cpu0 = CpuOf(watch);
    Sampler sampler(watch);
    auto [bytes, secs] = Download(via, kBigBytes);
    sampler.Stop();
    row.bigMBps = static_cast<double>(bytes) / secs / 1e6;
    row.cpuPerGiB = CpuOf(watch) - cpu0;
    row.minRssKiB = sampler.MinRssKiB();
    row.maxRssKiB = sampler.MaxRssKiB();
    row.lastRssKiB = sampler.LastRssKiB();
    row.halvesKiB = sampler.HalvesMaxKiB();
    row.rssSamples = sampler.Samples();
    row.maxThreads = sampler.MaxThreads();
  }
  std::fprintf(stderr, "%s: %d parallel downloads\n", name.c_str(), kParallel);
  {
    Sampler sampler(watch);
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < kParallel; ++i) ts.emplace_back([&] { Download(via, kParallelBytes); });
    for (auto& t : ts) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    sampler.Stop();
    row.parallelMBps = static_cast<double>(kParallelBytes * kParallel) / wall / 1e6;
    row.maxThreads = std::max(row.maxThreads, sampler.MaxThreads());
  }
  // One request-rate run: its result and the proxy's CPU time per request.
  auto rate = [&](const char* what, bool connectEach, RateResult& out, double& cpuUs) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), what);
    double cpu0 = CpuOf(watch);
    Sampler sampler(watch);
    out = Rate(via, connectEach, seconds);
    sampler.Stop();
    cpuUs = (CpuOf(watch) - cpu0) * 1e6 / static_cast<double>(std::max(1L, out.done));
    row.maxThreads = std::max(row.maxThreads, sampler.MaxThreads());
    row.rateRssKiB = std::max(row.rateRssKiB, sampler.MaxRssKiB());
    row.rateAnonKiB = std::max(row.rateAnonKiB, sampler.MaxAnonKiB());
    std::this_thread::sleep_for(500ms);
  };
  rate("plain requests", false, row.plain, row.plainCpuUs);
  rate("short CONNECTs", true, row.connects, row.connectCpuUs);
  if (row.proxy && tunnels) MeasureTunnels(row, via, pids);
  return row;
}

std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string MiB(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1); }

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-24s %9s %9s %9s %10s %22s %15s %8s\n", "target", "1GiB MB/s", "4x MB/s", "cpu s/GiB",
              "idle MiB", "rss min/max/last MiB", "halves max MiB", "threads");
  for (const Row& r : rows) {
    std::string rss = r.proxy ? MiB(r.minRssKiB) + "/" + MiB(r.maxRssKiB) + "/" + MiB(r.lastRssKiB) + " (" +
                                    std::to_string(r.rssSamples) + ")"
                              : "-";
    std::string halves = r.proxy ? MiB(r.halvesKiB.first) + "/" + MiB(r.halvesKiB.second) : "-";
    std::printf("%-24s %9.0f %9.0f %9s %10s %22s %15s %8s\n", r.name.c_str(), r.bigMBps, r.parallelMBps,
                r.proxy ? Fixed(r.cpuPerGiB, 2).c_str() : "-", r.proxy ? MiB(r.idleRssKiB).c_str() : "-",
                rss.c_str(), halves.c_str(), r.proxy ? std::to_string(r.maxThreads).c_str() : "-");
  }
  std::printf("\n%-24s %10s %7s %7s %7s %8s %10s %7s %7s %7s %8s\n", "target", "plain r/s", "p50 ms", "p99 ms",
              "errors", "cpu us/r", "CONNECT/s", "p50 ms", "p99 ms", "errors", "cpu us/r");
  for (const Row& r : rows) {
    std::printf("%-24s %10.0f %7.3f %7.3f %7ld %8s %10.0f %7.3f %7.3f %7ld %8s\n", r.name.c_str(), r.plain.rate,
                r.plain.p50ms, r.plain.p99ms, r.plain.errors, r.proxy ? Fixed(r.plainCpuUs, 1).c_str() : "-",
                r.connects.rate, r.connects.p50ms, r.connects.p99ms, r.connects.errors,
                r.proxy ? Fixed(r.connectCpuUs, 1).c_str() : "-");
    std::printf("%-24s   connections: plain %ld (%ld closed without notice), CONNECT %ld\n", "", r.plain.connections,
                r.plain.stale, r.connects.connections);
  }
  std::printf("\n%-24s %8s %16s %16s %22s\n", "target", "tunnels", "threads bef/open", "rss MiB bef/open",
              "rate runs rss/anon MiB");
  for (const Row& r : rows) {
    if (!r.proxy) continue;
    std::printf("%-24s %8d %16s %16s %22s\n", r.name.c_str(), r.tunnels,
                (std::to_string(r.threadsBefore) + "/" + std::to_string(r.tunnelThreads)).c_str(),
                (MiB(r.rssBeforeKiB) + "/" + MiB(r.tunnelRssKiB)).c_str(),
                (MiB(r.rateRssKiB) + "/" + MiB(r.rateAnonKiB)).c_str());
  }
}

void PrintRatios(const std::vector<Row>& rows) {
  const Row* tiny = nullptr;
  for (const Row& r : rows)
    if (r.name == "tinyproxy") tiny = &r;
  if (!tiny) return;
  std::printf("\nratios over tinyproxy:    1GiB MB/s  4x MB/s  plain r/s  CONNECT/s  max rss  rate rss  rate anon\n");
  for (const Row& r : rows) {
    if (!r.proxy || &r == tiny) continue;
    auto q = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    auto qk = [&](long a, long b) { return q(static_cast<double>(a), static_cast<double>(b)); };
    std::printf("%-24s %10.3f %8.3f %10.3f %10.3f %8.3f %9.3f %10.3f\n", r.name.c_str(), q(r.bigMBps, tiny->bigMBps),
                q(r.parallelMBps, tiny->parallelMBps), q(r.plain.rate, tiny->plain.rate),
                q(r.connects.rate, tiny->connects.rate), qk(r.maxRssKiB, tiny->maxRssKiB),
                qk(r.rateRssKiB, tiny->rateRssKiB), qk(r.rateAnonKiB, tiny->rateAnonKiB));
  }
}

void SetSysctl(const std::string& name, const std::string& value) {
  std::ofstream f("/proc/sys/" + name);
  f << value;
  if (!f) Die("sysctl " + name);
}

// The command of a peer (the origin, the agent stand-in, the site front),
// pinned to VEK_BENCH_PEER_CPUS when it is set, so that the peers' work does
// not take the CPUs of the proxy under test and its clients.
std::vector<std::string> OnPeerCpus(std::vector<std::string> argv) {
  const char* cpus = std::getenv("VEK_BENCH_PEER_CPUS");
  if (cpus == nullptr || *cpus == '\0') return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// Starts a proxy process and waits for its listener.
sandbox::Process StartListening(const std::vector<std::string>& argv, uint16_t port, const char* what) {
  auto p = Must(sandbox::Process::Start(argv), what);
  if (auto err = sandbox::WaitListening("127.0.0.1", port)) Die(std::string(what) + ": " + err.Message() + "\n" + p.Output());
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "origin" && argc == 4) return RunOrigin(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  if (mode == "local-proxy" && argc == 6) return RunLocalProxy(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "hosted-proxy" && argc == 4) return RunHostedProxy(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);
  if (mode == "agent" && argc == 6)
    return RunAgent(argv[2], argv[3], argv[4], static_cast<uint16_t>(std::atoi(argv[5])));

  sandbox::RequireSandbox();
  signal(SIGPIPE, SIG_IGN);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto wanted = [&](const std::string& t) { return only.empty() || std::ranges::count(only, t) > 0; };
  const std::string self = fs::read_symlink("/proc/self/exe");
  fs::create_directories(kDir);

  rlimit nofile{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &nofile);
  // Many short connections in a few seconds: the sandbox's own namespace may
  // reuse ports in TIME_WAIT and use nearly every port for them (all but the
  // fixed listening ports above the range).
  SetSysctl("net/ipv4/tcp_tw_reuse", "1");
  SetSysctl("net/ipv4/ip_local_port_range", std::to_string(kEphemeralFirst) + " " + std::to_string(kEphemeralLast));

  std::printf("proxy bench: 1 GiB through one CONNECT tunnel, %d tunnels of %lld MiB at once, %d s each of plain "
              "requests and of short CONNECTs from %d client threads\n",
              kParallel, kParallelBytes >> 20, seconds, kClients);
  std::printf("machine: %u cores, load average at start: %s", std::thread::hardware_concurrency(),
              ReadAll("/proc/loadavg").c_str());

  sandbox::Certs certs;
  if (auto err = sandbox::MakeCerts(certs, "localhost")) Die("certificates: " + err.Message());
  // The agent's certificate chains to the system trust store.
  Must(sandbox::Check({"mount", "--bind", certs.ca, "/etc/ssl/certs/ca-certificates.crt"}), "trust store");

  auto host = Must(sandbox::RemoteHost::Create("pbench", "198.18.9.1/24", "198.18.9.2/24"), "remote host");
  auto origin = Must(sandbox::Process::Start(host->Command(OnPeerCpus({self, "origin", kOriginHost, std::to_string(kOriginPort)}))),
                     "origin");
  {
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      int fd = Dial(kOriginHost, kOriginPort);
      if (fd >= 0) {
        ::close(fd);
        up = true;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!up) Die("origin does not listen: " + origin.Output());
  }

  const std::string agentAddr = "localhost:" + std::to_string(kAgentPort);
  std::vector<Row> rows;
  if (wanted("local")) {
    auto p = StartListening({self, "local-proxy", "127.0.0.1:" + std::to_string(kLocalPort), agentAddr, "direct",
                             kDir + "/localproxy-direct.log"},
                            kLocalPort, "local proxy");
    pid_t pid = p.Pid();
    rows.push_back(Measure("local proxy, direct", Via{kLocalPort}, [pid] { return std::vector<pid_t>{pid}; },
                           seconds));
    p.Stop();
  }
  if (wanted("local-chain")) {
    auto agent = StartListening(OnPeerCpus({self, "agent", "agent", certs.serverCert, certs.serverKey, std::to_string(kAgentPort)}),
                                kAgentPort, "agent stand-in");
    auto p = StartListening({self, "local-proxy", "127.0.0.1:" + std::to_string(kLocalChainPort), agentAddr,
                             "chain", kDir + "/localproxy-chain.log"},
                            kLocalChainPort, "local proxy (chained)");
    pid_t pid = p.Pid(), agentPid = agent.Pid();
    double agentCpu0 = CpuSeconds(agentPid);
    rows.push_back(Measure("local proxy, chained", Via{kLocalChainPort}, [pid] { return std::vector<pid_t>{pid}; },
                           seconds));
    std::printf("agent stand-in CPU over the chained runs: %.2f s\n", CpuSeconds(agentPid) - agentCpu0);
    p.Stop();
    agent.Stop();
    std::printf("agent stand-in over the chained runs: %s\n", HandshakeLine(agent.Output()).c_str());
  }
  if (wanted("hosted")) {
    auto site = StartListening(OnPeerCpus({self, "agent", "site", certs.serverCert, certs.serverKey, std::to_string(kSitePort)}),
                               kSitePort, "site front");
    auto p = StartListening({self, "hosted-proxy", std::to_string(kHostedPort), kDir + "/vekproxy.log"}, kHostedPort,
                            "hosted proxy");
    pid_t pid = p.Pid(), sitePid = site.Pid();
    double siteCpu0 = CpuSeconds(sitePid);
    rows.push_back(Measure("hosted-website proxy", Via{kHostedPort, kSite + ":" + std::to_string(kSitePort)},
                           [pid] { return std::vector<pid_t>{pid}; }, seconds));
    std::printf("site front CPU over the hosted-website runs: %.2f s\n", CpuSeconds(sitePid) - siteCpu0);
    p.Stop();
    site.Stop();
    std::printf("site front over the hosted-website runs: %s\n", HandshakeLine(site.Output()).c_str());
  }
  if (wanted("tinyproxy")) {
    {
      auto t = Must(sandbox::TinyProxy::Start(kTinyPort), "tinyproxy");
      rows.push_back(Measure("tinyproxy", Via{kTinyPort}, ByName("tinyproxy"), seconds, false));
    }
    // The peer's set-up takes 50 clients at a time; the open tunnels need an
    // instance of its own that takes them all.
    std::ofstream(kDir + "/tinyproxy-tunnels.conf")
        << "Port " << kTinyPort << "\nListen 127.0.0.1\nTimeout 600\nMaxClients " << kTunnels + 100
        << "\nLogLevel Warning\n";
    auto t = StartListening({"tinyproxy", "-d", "-c", kDir + "/tinyproxy-tunnels.conf"}, kTinyPort, "tinyproxy");
    MeasureTunnels(rows.back(), Via{kTinyPort}, ByName("tinyproxy"));
  }
  if (wanted("direct")) rows.push_back(Measure("origin direct", Via{}, {}, seconds));
  origin.Stop();
  (void)host->Remove();

  PrintTable(rows);
  PrintRatios(rows);
  std::printf("\nload average at end: %s", ReadAll("/proc/loadavg").c_str());
  std::printf("\nMB/s: 10^6 bytes per second as curl saw them; 4x: four tunnels at once, all bytes over the wall time;\n"
              "cpu: the proxy process's own CPU time; rss min/max/last (samples): sampled every 50 ms while the\n"
              "1 GiB body passed; halves max: the largest sample of its first and of its second half; idle: before it;\n"
              "threads: most seen in any run; r/s: requests answered per second, plain ones on connections kept\n"
              "while the proxy keeps them, each CONNECT on a new connection with one request in it;\n"
              "rate runs rss/anon: the largest resident size over the request-rate runs and its anonymous part\n"
              "(what is not mapped from the program's and the libraries' files)\n");
  return 0;
}
