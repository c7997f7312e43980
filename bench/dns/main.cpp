// The DNS proxy under load, in one run inside the test sandbox, beside other
// forwarders in front of the same upstream:
//   - unbound on 127.0.0.30 answers every name under bench.test. from a
//     redirect local zone (configuration data, never its message cache), on
//     two threads so that it stays ahead of the forwarders it serves;
//   - one after the other, each on its own loopback address: our proxy as
//     the tunnel service builds it (DNS activity log to a rotating file),
//     the same proxy with no log filter, dnsdist without a packet cache,
//     dnsmasq without a cache, and the upstream itself;
//   - dnsperf against each with the same file of distinct names, the same
//     duration and the same number of queries outstanding.
// Prints rate, p50 and p99 latency, p99 added over the upstream, the CPU time
// and thread count of each forwarder, and the proxy's rate over dnsdist's.
// Run it with bench/run-dns-bench [rate] [seconds [outstanding [target...]]]:
// seconds of each dnsperf run (20), queries kept outstanding (100; 1 shows
// the latency of one query at a time); targets: proxy, proxy-nolog, dnsdist,
// dnsmasq (all by default; the upstream always runs).
// Two more runs, each side by side with the same forwarders:
//   light [seconds [target...]]  the workstation's case: one query
//       outstanding, paced at 50 q/s, five rounds of `seconds` (10) against
//       every target in turn; p50 and p99 per round and what each adds over
//       the upstream asked directly;
//   flood [seconds [target...]]  random names from one client as fast as
//       dnsperf goes for `seconds` (20), while a second client on another
//       address asks one name every 100 ms: the second client's losses and
//       longest wait, and the forwarder's threads and resident size before,
//       during and after the flood.
// VEK_BENCH_FORWARDER_CPUS pins the forwarders (our proxy is this process)
// to a CPU list, VEK_BENCH_LOAD_CPUS dnsperf and the probing client,
// VEK_BENCH_UPSTREAM_CPUS unbound (taskset lists, e.g. "0-1"; unset: not
// pinned).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/context/context.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/provider.h"
#include "common/dns/flowcontrol.h"
#include "common/dnsproxy/proxy.h"
#include "bench/common/proc_stats.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/sandbox.h"

namespace {

using namespace std::chrono_literals;
using namespace vek;
namespace fs = std::filesystem;

const std::string kDir = "/run/dns-bench";
const std::string kQueries = kDir + "/queries.txt";
const std::string kUpstream = "127.0.0.30";
const std::string kProxy = "127.0.0.31";
const std::string kProxyNoLog = "127.0.0.32";
const std::string kDnsdist = "127.0.0.33";
const std::string kDnsmasq = "127.0.0.34";
const std::string kRandomQueries = kDir + "/random-queries.txt";
const std::string kProbeFrom = "127.0.0.40";
const int kNames = 200'000;
const int kDefaultOutstanding = 100;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "dns bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  if (!f) Die("write " + path);
}

// A CPU list from the environment ("" when unset).
std::string CpusOf(const char* var) {
  const char* v = std::getenv(var);
  return v ? v : "";
}

// argv run under taskset when cpus is not empty.
std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// Parses a taskset CPU list ("0-1", "2,4-5") into a set; false when it does not parse.
bool CpuSet(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::istringstream in(list);
  std::string part;
  bool any = false;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    try {
      int lo = std::stoi(part.substr(0, dash));
      int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
      for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set), any = true;
    } catch (...) {
      return false;
    }
  }
  return any;
}

// True once addr answers a name of the zone with its address.
bool Answers(const std::string& addr) {
  for (int i = 0; i < 100; ++i) {
    auto r = sandbox::Run({"dig", "@" + addr, "+short", "+tries=1", "+time=1", "ready.bench.test", "A"});
    if (r && r->out.find("198.18.0.10") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

using bench::CpuSeconds;
using bench::StatusField;

// Samples a process's threads and resident size every 100 ms while a run lasts.
struct Sampler : bench::Sampler {
  explicit Sampler(pid_t pid) : bench::Sampler([pid] { return std::vector<pid_t>{pid}; }, 100ms) {}
};

struct PerfResult {
  double qps = 0;
  long sent = 0, completed = 0, lost = 0;
  double p50ms = 0, p99ms = 0;
  std::map<std::string, long> rcodes;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

long NumberAfter(const std::string& out, const std::string& label) {
  auto at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::stol(out.substr(at + label.size()));
}

// dnsperf's report: the rate and counts from its statistics, the latency
// percentiles from the verbose line of each answered query
// ("> NOERROR q1.bench.test A 0.000468").
PerfResult ParseDnsperf(const std::string& out) {
  PerfResult r;
  std::vector<double> lat;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      std::istringstream f(line.substr(2));
      std::string rcode, name, type, seconds;
      if (!(f >> rcode >> name >> type)) continue;
      ++r.rcodes[rcode];
      if (f >> seconds) lat.push_back(std::stod(seconds) * 1000.0);
    } else if (auto at = line.find("Queries per second:"); at != std::string::npos) {
      r.qps = std::stod(line.substr(at + 19));
    }
  }
  r.sent = NumberAfter(out, "Queries sent:");
  r.completed = NumberAfter(out, "Queries completed:");
  r.lost = NumberAfter(out, "Queries lost:");
  r.p50ms = Percentile(lat, 0.50);
  r.p99ms = Percentile(lat, 0.99);
  return r;
}

// maxQps: dnsperf's pace (-Q), 0 for as fast as the answers come.
PerfResult Dnsperf(const std::string& addr, int seconds, int outstanding, int maxQps = 0,
                   const std::string& queries = kQueries, bool verbose = true) {
  sandbox::RunOptions ro;
  ro.timeout = std::chrono::seconds(seconds + 60);
  std::vector<std::string> argv{"dnsperf", "-s", addr, "-d", queries, "-l", std::to_string(seconds), "-q",
                                std::to_string(outstanding), "-t", "2", "-O",
                                "suppress=timeouts,congestion,sendfailed,sockready,unexpected"};
  if (verbose) argv.push_back("-v");
  if (maxQps > 0) argv.insert(argv.end(), {"-Q", std::to_string(maxQps)});
  // This thread reads dnsperf's report, a line per answer: it belongs with
  // the load, not on the forwarders' CPUs, where it would take from whichever
  // forwarder runs there (our proxy is this process, dnsdist and dnsmasq are
  // its children). What it forks meanwhile is pinned by taskset; the
  // thread's own set comes back after.
  cpu_set_t before;
  const bool moved = [&] {
    cpu_set_t load;
    std::string cpus = CpusOf("VEK_BENCH_LOAD_CPUS");
    return !cpus.empty() && CpuSet(cpus, load) && pthread_getaffinity_np(pthread_self(), sizeof before, &before) == 0 &&
           pthread_setaffinity_np(pthread_self(), sizeof load, &load) == 0;
  }();
  auto out = Must(sandbox::Check(Pinned(CpusOf("VEK_BENCH_LOAD_CPUS"), argv), ro), "dnsperf");
  if (moved) pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  auto r = ParseDnsperf(out);
  if (r.sent <= 0 || r.qps <= 0) Die("no statistics from dnsperf against " + addr + ":\n" + out.substr(0, 2000));
  return r;
}

struct Row {
  std::string name;
  PerfResult perf;
  double cpuUsPerQuery = 0;  // the forwarder's own CPU time per answered query
  long maxThreads = 0;
  double meanThreads = 0;
  long maxRssKiB = 0;
  double upstreamCpuUsPerQuery = 0;
  std::string note;
};

std::string Fixed(double v, int decimals);

// The CPU time of the calling thread so far.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One timed run against addr, with pid the process that serves it. When
// that is this process (our proxy), the thread that runs dnsperf and reads
// its report (a line per answer) is the benchmark's, not the proxy's: its
// time is left out of cpu us/q and given in the note with the rest.
Row Measure(const std::string& name, const std::string& addr, pid_t pid, pid_t upstreamPid, int seconds,
            int outstanding) {
  if (!Answers(addr)) Die(name + " does not answer on " + addr);
  Row row;
  row.name = name;
  double cpu0 = CpuSeconds(pid), up0 = CpuSeconds(upstreamPid), own0 = ThreadCpuSeconds();
  Sampler sampler(pid);
  row.perf = Dnsperf(addr, seconds, outstanding);
  sampler.Stop();
  double cpu = CpuSeconds(pid) - cpu0, up = CpuSeconds(upstreamPid) - up0, own = ThreadCpuSeconds() - own0;
  double answered = static_cast<double>(std::max<long>(1, row.perf.completed));
  row.cpuUsPerQuery = cpu * 1e6 / answered;
  if (pid == getpid()) {
    row.cpuUsPerQuery = (cpu - own) * 1e6 / answered;
    row.note = " whole process cpu us/q=" + Fixed(cpu * 1e6 / answered, 1);
  }
  row.upstreamCpuUsPerQuery = up * 1e6 / answered;
  row.maxThreads = sampler.MaxThreads();
  row.meanThreads = sampler.MeanThreads();
  row.maxRssKiB = sampler.MaxRssKiB();
  return row;
}

sandbox::Process StartUnbound() {
  const std::string conf = kDir + "/unbound.conf";
  WriteFile(conf, "server:\n"
                  "  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + kDir + "\"\n"
                  "  pidfile: \"" + kDir + "/unbound.pid\"\n  use-syslog: no\n  logfile: \"\"\n"
                  "  do-daemonize: no\n  do-ip6: no\n  num-threads: 2\n  so-reuseport: yes\n"
                  "  interface: " + kUpstream + "@53\n"
                  "  access-control: 127.0.0.0/8 allow\n"
                  "  module-config: \"iterator\"\n"
                  "  local-zone: \"bench.test.\" redirect\n"
                  "  local-data: \"bench.test. 60 IN A 198.18.0.10\"\n");
  Must(sandbox::Check({"unbound-checkconf", conf}), "unbound-checkconf");
  return Must(sandbox::Process::Start(Pinned(CpusOf("VEK_BENCH_UPSTREAM_CPUS"), {"unbound", "-d", "-c", conf})),
              "unbound");
}

sandbox::Process StartDnsdist() {
  const std::string conf = kDir + "/dnsdist.conf";
  // No packet cache is made, so every query goes to the upstream; the health
  // check asks a name the upstream answers.
  WriteFile(conf, "setLocal(\"" + kDnsdist + ":53\")\n"
                  "setACL({\"127.0.0.0/8\"})\n"
                  "newServer({address=\"" + kUpstream + ":53\", checkName=\"health.bench.test.\"})\n");
  Must(sandbox::Check({"dnsdist", "--check-config", "-C", conf}), "dnsdist --check-config");
  return Must(sandbox::Process::Start({"dnsdist", "--supervised", "--disable-syslog", "-C", conf}), "dnsdist");
}

sandbox::Process StartDnsmasq() {
  return Must(sandbox::Process::Start({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                                       "--user=root", "--pid-file=", "--bind-interfaces",
                                       "--listen-address=" + kDnsmasq, "--port=53", "--cache-size=0",
                                       "--server=" + kUpstream}),
              "dnsmasq");
}

// The hooks as a tunnel with one name server sees them: every name to the
// upstream, IPv6 allowed, replies taken and dropped.
class Connector : public dnsproxy::ConnectorService {
 public:
  Result<dnsproxy::ServerList> ConnectorAddresses(const std::string&, const std::string&) override {
    return dnsproxy::ServerList{kUpstream + ":53"};
  }
};
class Ipv6 : public dnsproxy::Ipv6Service {
 public:
  bool IsEnabled(const std::string&) override { return true; }
};
// Like the service's hook for a name that changes no route, it never waits.
class Post : public dnsproxy::PostDnsHandler {
 public:
  void PostDnsResolveHandler(const dns::Message&) override {}
  dnsproxy::DeferredStep PostDnsResolveWithoutWait(const dns::Message&) override { return {}; }
};

// A proxy with the settings the tunnel service gives it, logging to log.
struct RunningProxy {
  std::shared_ptr<dnsproxy::DnsProxy> proxy;
  context::CancelFunc cancel;
  std::thread runner;
  void Stop() {
    cancel();
    runner.join();
  }
};

RunningProxy StartProxy(const std::string& addr, textlog::Logger* log) {
  auto p = std::make_shared<dnsproxy::DnsProxy>();
  p->dlog = log;
  p->client.Net = "udp";
  p->client.UDPSize = 1232;
  p->tcpClient.Net = "tcp";
  for (auto* c : {&p->client, &p->tcpClient}) c->DialTimeout = c->ReadTimeout = c->WriteTimeout = 5s;
  auto [ctx, cancel] = context::WithCancel(context::Background());
  p->ctx = ctx;
  p->listenAddress = addr + ":53";
  p->connectorService = std::make_shared<Connector>();
  p->ipv6Handler = std::make_shared<Ipv6>();
  p->postDnsHandler = std::make_shared<Post>();
  p->retryCounter = 5;
  p->tryOnce = false;
  p->WithFlowControl(dns::NewDuplicateRequestFlowControl()
                         ->WithThreshold(25)
                         ->WithExpirationPeriod(30s)
                         ->WithCheckInterval(10s));
  if (auto err = p->Listen()) Die("proxy listen: " + err.Message());
  RunningProxy r{p, cancel, std::thread([p] { p->Start(); })};
  return r;
}

double CpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Cost {
  double wallUs = 0, cpuUs = 0;
};

// Wall and CPU microseconds of one run of fn, over n runs.
Cost Each(int n, const std::function<void()>& fn) {
  double cpu0 = CpuNow();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  auto wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return {wall / n, (CpuNow() - cpu0) * 1e6 / n};
}

// What the proxy pays per query besides the exchange itself: starting and
// ending a thread (twice: the server's task and the upstream task), and an
// io_context with a UDP socket for the upstream exchange.
void PrintPerQueryCosts() {
  Cost thread = Each(2000, [] { std::thread([] {}).join(); });
  Cost io = Each(2000, [] {
    boost::asio::io_context io{1};
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
  });
  std::printf("one thread started and joined: %.1f us wall, %.1f us CPU\n", thread.wallUs, thread.cpuUs);
  std::printf("one io_context with a UDP socket: %.1f us wall, %.1f us CPU\n", io.wallUs, io.cpuUs);
}

std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void PrintTable(const std::vector<Row>& rows, const Row& upstream) {
  std::printf("\n%-22s %10s %8s %8s %10s %8s %9s %9s %12s %8s\n", "target", "rate q/s", "p50 ms", "p99 ms",
              "p99 added", "lost", "cpu us/q", "up us/q", "threads", "rss MiB");
  for (const Row& r : rows) {
    bool isUp = &r == &upstream;
    std::string threads = std::to_string(r.maxThreads) + "/" + Fixed(r.meanThreads, 0);
    std::printf("%-22s %10.0f %8.3f %8.3f %10s %8ld %9.1f %9s %12s %8.1f\n", r.name.c_str(), r.perf.qps,
                r.perf.p50ms, r.perf.p99ms, isUp ? "-" : Fixed(r.perf.p99ms - upstream.perf.p99ms, 3).c_str(),
                r.perf.lost, r.cpuUsPerQuery, isUp ? "-" : Fixed(r.upstreamCpuUsPerQuery, 1).c_str(),
                threads.c_str(), static_cast<double>(r.maxRssKiB) / 1024.0);
    std::string codes;
    for (const auto& [code, n] : r.perf.rcodes) codes += " " + code + "=" + std::to_string(n);
    std::printf("%-22s   answers:%s%s\n", "", codes.c_str(), r.note.c_str());
  }
}


// The proxy as the service runs it: the DNS activity log that the tunnel
// service opens (INFO, batched, into a file that rotates at 5 MB).
struct LoggedProxy {
  std::shared_ptr<textlog::Logger> log;
  RunningProxy run;
  void Stop() {
    run.Stop();
    std::printf("activity log: %llu records dropped\n", static_cast<unsigned long long>(log->Dropped()));
    log->Close();
  }
};

LoggedProxy StartLoggedProxy(const std::string& addr) {
  LoggedProxy p;
  p.log = Must(wgs::initLogger(kDir + "/dnsactivity.log", wgs::SideLog::kDropWhenBehind), "dns activity log");
  p.run = StartProxy(addr, p.log.get());
  return p;
}

// A forwarder of the light and flood runs: its name, address and process.
struct Target {
  std::string name, addr;
  pid_t pid = 0;
};

// ---- light load: one query outstanding, paced ----

const int kLightRounds = 5;
const int kLightQps = 50;

// What any forwarder adds at the least at this pace: a datagram that wakes a
// thread asleep on the forwarders' CPUs, which answers at once and so wakes
// the sender asleep on the load's CPUs. A forwarder that sleeps between
// queries is woken twice per query (by the query, by the upstream's reply).
void PrintWakeUpFloor(int seconds) {
  auto bound = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("wake-up probe socket");
    return fd;
  };
  int echo = bound(), ping = bound();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&to), &len);
  if (::connect(ping, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("wake-up probe connect");
  std::thread echoer([echo] {
    uint8_t b[64];
    sockaddr_in from{};
    for (;;) {
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(echo, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || b[0] == 'q') return;
      ::sendto(echo, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<double> rtts;
  std::thread pinger([&] {
    std::string cpus = CpusOf("VEK_BENCH_LOAD_CPUS");
    if (cpu_set_t set; !cpus.empty() && CpuSet(cpus, set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * kLightQps; ++i) {
      next += std::chrono::microseconds(1000000 / kLightQps);
      std::this_thread::sleep_until(next);
      uint8_t b[8] = {'p'};
      auto t0 = std::chrono::steady_clock::now();
      if (::send(ping, b, sizeof b, 0) < 0 || ::recv(ping, b, sizeof b, 0) <= 0) Die("wake-up probe");
      rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    uint8_t quit = 'q';
    ::send(ping, &quit, 1, 0);
  });
  pinger.join();
  echoer.join();
  ::close(echo);
  ::close(ping);
  std::printf("\ntwo wake-ups of sleeping threads by a datagram (one on the forwarders' CPUs), paced at %d/s:\n"
              "p50 %.3f ms, p99 %.3f ms; a forwarder that sleeps between queries adds at least this\n",
              kLightQps, Percentile(rtts, 0.5), Percentile(rtts, 0.99));
}

int RunLight(int seconds, const std::vector<Target>& targets) {
  std::printf("light load: %d rounds of %d s per target, 1 query outstanding, paced at %d q/s\n", kLightRounds,
              seconds, kLightQps);
  // p50 and p99 of each target in each round; the upstream is the last target.
  std::vector<std::vector<PerfResult>> byRound;
  for (int round = 1; round <= kLightRounds; ++round) {
    std::vector<PerfResult> results;
    for (const auto& t : targets) {
      if (!Answers(t.addr)) Die(t.name + " does not answer on " + t.addr);
      results.push_back(Dnsperf(t.addr, seconds, 1, kLightQps));
    }
    const PerfResult& up = results.back();
    std::printf("\nround %d\n%-22s %9s %9s %11s %11s %8s\n", round, "target", "p50 ms", "p99 ms", "p50 added",
                "p99 added", "lost");
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& r = results[i];
      bool isUp = i + 1 == targets.size();
      std::printf("%-22s %9.3f %9.3f %11s %11s %8ld\n", targets[i].name.c_str(), r.p50ms, r.p99ms,
                  isUp ? "-" : Fixed(r.p50ms - up.p50ms, 3).c_str(), isUp ? "-" : Fixed(r.p99ms - up.p99ms, 3).c_str(),
                  r.lost);
    }
    byRound.push_back(std::move(results));
  }
  // Per target: the median of the rounds' added p50, and each round's p99
  // over dnsdist's.
  auto indexOf = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < targets.size(); ++i)
      if (targets[i].name == name) return i;
    return std::nullopt;
  };
  std::printf("\n%-22s %16s   %s\n", "target", "p50 added (med)", "p99 / dnsdist p99, per round");
  auto dd = indexOf("dnsdist, no cache");
  for (size_t i = 0; i + 1 < targets.size(); ++i) {
    std::vector<double> added;
    std::string ratios;
    for (const auto& results : byRound) {
      added.push_back(results[i].p50ms - results.back().p50ms);
      if (dd && results[*dd].p99ms > 0) ratios += " " + Fixed(results[i].p99ms / results[*dd].p99ms, 2);
    }
    std::printf("%-22s %13.3f ms  %s\n", targets[i].name.c_str(), Percentile(added, 0.5), ratios.c_str());
  }
  PrintWakeUpFloor(seconds);
  return 0;
}

// ---- flood plus probe ----

// A second client that asks one name every 100 ms from its own address while
// the flood lasts; a reply that takes longer than 2 s counts as lost.
class Probe {
 public:
  struct Result {
    long sent = 0, answered = 0, failed = 0, lost = 0;
    double maxWaitMs = 0;
    std::vector<double> waitsMs;
  };

  explicit Probe(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Die("probe socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, kProbeFrom.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      Die("probe bind/connect");
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() {
    Stop();
    ::close(fd_);
  }
  // Ends the sending; waits for the replies still due.
  Result Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::vector<uint8_t> query(uint16_t id, long seq) {
    std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& label : {"p" + std::to_string(seq), std::string("probe"), std::string("bench"),
                                     std::string("test")}) {
      q.push_back(static_cast<uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
  }

  void run() {
    std::string cpus = CpusOf("VEK_BENCH_LOAD_CPUS");
    if (cpu_set_t set; !cpus.empty() && CpuSet(cpus, set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    std::map<uint16_t, Clock::time_point> pending;
    std::mt19937 rng{std::random_device{}()};
    auto next = Clock::now();
    long seq = 0;
    for (;;) {
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (now - it->second > 2s) {
          ++result_.lost;
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      if (stop_ && pending.empty()) return;
      if (!stop_ && now >= next) {
        uint16_t id = static_cast<uint16_t>(rng());
        while (pending.count(id)) ++id;
        auto q = query(id, seq++);
        if (::send(fd_, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
          pending[id] = Clock::now();
        } else {
          ++result_.lost;
        }
        ++result_.sent;
        next += 100ms;
      }
      auto wake = stop_ ? now + 50ms : std::min(next, now + 50ms);
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
      if (::poll(&p, 1, ms) <= 0) continue;
      uint8_t buf[1500];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 12) break;
        uint16_t id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
        auto it = pending.find(id);
        if (it == pending.end()) continue;
        double waitMs = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
        pending.erase(it);
        ++result_.answered;
        if ((buf[3] & 0x0f) != 0) ++result_.failed;
        result_.maxWaitMs = std::max(result_.maxWaitMs, waitMs);
        result_.waitsMs.push_back(waitMs);
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  Result result_;
  std::thread thread_;
};

// Datagrams dropped because a socket's receive buffer was full, in this
// network namespace: on the sockets bound to ip on port 53 (from the
// sockets' own counts in /proc/net/udp), and on every socket since the
// namespace began (the UDP counters of /proc/net/snmp, which also keep what
// closed sockets dropped).
long DropsAt(const std::string& ip) {
  in_addr want{};
  inet_pton(AF_INET, ip.c_str(), &want);
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // the heading
  long drops = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, field;
    in >> sl >> local;
    // The last field is the socket's drops.
    std::string last;
    while (in >> field) last = field;
    unsigned addr = 0, port = 0;
    if (std::sscanf(local.c_str(), "%X:%X", &addr, &port) != 2) continue;
    if (addr == want.s_addr && port == 53) drops += std::atol(last.c_str());
  }
  return drops;
}

long AllDrops() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names)) {
    if (names.rfind("Udp: ", 0) != 0 || !std::getline(f, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::atol(value.c_str());
  }
  return 0;
}

struct FloodRow {
  std::string name;
  PerfResult flood;
  Probe::Result probe;
  long dropsAtTarget = 0, dropsAtUpstream = 0, dropsAll = 0;
  long threadsBefore = 0, threadsMax = 0, threadsAfter = 0;
  long rssBeforeKiB = 0, rssMaxKiB = 0, rssAfterKiB = 0;
  double cpuUsPerQuery = 0;
};

const int kFloodOutstanding = 1000;

FloodRow Flood(const Target& t, int seconds) {
  if (!Answers(t.addr)) Die(t.name + " does not answer on " + t.addr);
  FloodRow row;
  row.name = t.name;
  row.threadsBefore = StatusField(t.pid, "Threads");
  row.rssBeforeKiB = StatusField(t.pid, "VmRSS");
  double cpu0 = CpuSeconds(t.pid);
  const long target0 = DropsAt(t.addr), upstream0 = DropsAt(kUpstream), all0 = AllDrops();
  {
    Sampler sampler(t.pid);
    Probe probe(t.addr);
    row.flood = Dnsperf(t.addr, seconds, kFloodOutstanding, 0, kRandomQueries, false);
    row.probe = probe.Stop();
    sampler.Stop();
    row.threadsMax = sampler.MaxThreads();
    row.rssMaxKiB = sampler.MaxRssKiB();
  }
  row.cpuUsPerQuery = (CpuSeconds(t.pid) - cpu0) * 1e6 / static_cast<double>(std::max<long>(1, row.flood.completed));
  row.dropsAtTarget = DropsAt(t.addr) - target0;
  row.dropsAtUpstream = DropsAt(kUpstream) - upstream0;
  row.dropsAll = AllDrops() - all0;
  // What is left once the queries still in flight have had their time.
  std::this_thread::sleep_for(5s);
  row.threadsAfter = StatusField(t.pid, "Threads");
  row.rssAfterKiB = StatusField(t.pid, "VmRSS");
  return row;
}

void PrintFlood(const std::vector<FloodRow>& rows, int seconds) {
  std::printf("\nflood: random names from one client, %d outstanding, %d s; probe: one name every 100 ms from %s\n",
              kFloodOutstanding, seconds, kProbeFrom.c_str());
  std::printf("%-22s %10s %9s %8s | %6s %6s %6s %6s %9s %9s | %16s | %20s\n", "target", "flood q/s", "lost",
              "cpu us/q", "sent", "answ", "fail", "lost", "p50 ms", "max ms", "threads b/max/a", "rss MiB b/max/a");
  for (auto r : rows) {
    std::string threads = std::to_string(r.threadsBefore) + "/" + std::to_string(r.threadsMax) + "/" +
                          std::to_string(r.threadsAfter);
    std::string rss = Fixed(r.rssBeforeKiB / 1024.0, 1) + "/" + Fixed(r.rssMaxKiB / 1024.0, 1) + "/" +
                      Fixed(r.rssAfterKiB / 1024.0, 1);
    std::printf("%-22s %10.0f %9ld %8.1f | %6ld %6ld %6ld %6ld %9.3f %9.3f | %16s | %20s\n", r.name.c_str(),
                r.flood.qps, r.flood.lost, r.cpuUsPerQuery, r.probe.sent, r.probe.answered, r.probe.failed,
                r.probe.lost, Percentile(r.probe.waitsMs, 0.5), r.probe.maxWaitMs, threads.c_str(), rss.c_str());
  }
  std::printf("\n%-22s %12s %12s %12s\n", "datagrams dropped", "at target", "at upstream", "all sockets");
  for (const auto& r : rows)
    std::printf("%-22s %12ld %12ld %12ld\n", r.name.c_str(), r.dropsAtTarget, r.dropsAtUpstream, r.dropsAll);
  std::printf("\nfail: answered with an error code; lost: no answer within 2 s; threads and rss: before the flood,\n"
              "most while it lasted, 5 s after it (proxy rows: this whole process, with the benchmark's own\n"
              "threads: the sampler and the probe); datagrams dropped: for a full receive buffer, at the\n"
              "target's and the upstream's port 53 and on every socket of the namespace\n");
}

void WriteRandomQueries() {
  std::mt19937_64 rng{std::random_device{}()};
  std::string q;
  q.reserve(static_cast<size_t>(kNames) * 32);
  for (int i = 0; i < kNames; ++i) q += fmt::format("r{:016x}.flood.bench.test A\n", rng());
  WriteFile(kRandomQueries, q);
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::RequireSandbox();
  // The forwarders run where this process runs; children started later
  // (dnsdist, dnsmasq) inherit it, unbound and dnsperf are pinned apart.
  if (std::string cpus = CpusOf("VEK_BENCH_FORWARDER_CPUS"); !cpus.empty()) {
    cpu_set_t set;
    if (!CpuSet(cpus, set) || sched_setaffinity(0, sizeof set, &set) != 0) Die("cannot pin to CPUs " + cpus);
  }
  // A first word names the run: rate (the default), light or flood.
  std::string mode = "rate";
  if (argc > 1 && (std::string_view(argv[1]) == "rate" || std::string_view(argv[1]) == "light" ||
                   std::string_view(argv[1]) == "flood")) {
    mode = argv[1];
    --argc;
    ++argv;
  }
  const int defaultSeconds = mode == "light" ? 10 : 20;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : defaultSeconds;
  // The second argument, when it is a number, is the queries outstanding;
  // the targets follow it (or the seconds, without it). The light and flood
  // runs take no number there.
  const std::string_view second = argc > 2 && mode == "rate" ? argv[2] : "";
  const bool outstandingGiven = !second.empty() && second.find_first_not_of("0123456789") == std::string_view::npos;
  const int outstanding = outstandingGiven ? std::max(1, std::atoi(argv[2])) : kDefaultOutstanding;
  fs::create_directories(kDir);
  {
    std::string q;
    q.reserve(static_cast<size_t>(kNames) * 20);
    for (int i = 0; i < kNames; ++i) q += "q" + std::to_string(i) + ".bench.test A\n";
    WriteFile(kQueries, q);
  }
  if (mode == "rate")
    std::printf("dnsperf: %d distinct names, %d s per target, %d queries outstanding, one client\n", kNames, seconds,
                outstanding);
  std::printf("machine: %u cores, load average at start: ", std::thread::hardware_concurrency());
  {
    std::ifstream la("/proc/loadavg");
    std::string l;
    std::getline(la, l);
    std::printf("%s\n", l.c_str());
  }
  std::printf("cpus: forwarders %s, dnsperf and probe %s, upstream %s\n",
              CpusOf("VEK_BENCH_FORWARDER_CPUS").empty() ? "any" : CpusOf("VEK_BENCH_FORWARDER_CPUS").c_str(),
              CpusOf("VEK_BENCH_LOAD_CPUS").empty() ? "any" : CpusOf("VEK_BENCH_LOAD_CPUS").c_str(),
              CpusOf("VEK_BENCH_UPSTREAM_CPUS").empty() ? "any" : CpusOf("VEK_BENCH_UPSTREAM_CPUS").c_str());

  if (mode != "rate") {
    std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    auto wanted = [&](const std::string& t) { return only.empty() || std::ranges::count(only, t) > 0; };
    auto upstream = StartUnbound();
    if (!Answers(kUpstream)) Die("unbound does not answer: " + upstream.Output());
    if (mode == "light") {
      // Every forwarder runs at once, idle between its turns.
      std::vector<Target> targets;
      std::optional<LoggedProxy> proxy;
      std::optional<sandbox::Process> dnsdist, dnsmasq;
      if (wanted("proxy")) {
        proxy = StartLoggedProxy(kProxy);
        targets.push_back({"proxy", kProxy, getpid()});
      }
      if (wanted("dnsdist")) {
        dnsdist = StartDnsdist();
        targets.push_back({"dnsdist, no cache", kDnsdist, dnsdist->Pid()});
      }
      if (wanted("dnsmasq")) {
        dnsmasq = StartDnsmasq();
        targets.push_back({"dnsmasq, cache-size=0", kDnsmasq, dnsmasq->Pid()});
      }
      targets.push_back({"upstream direct", kUpstream, upstream.Pid()});
      RunLight(seconds, targets);
      if (proxy) proxy->Stop();
      return 0;
    }
    WriteRandomQueries();
    std::vector<FloodRow> rows;
    if (wanted("proxy")) {
      auto p = StartLoggedProxy(kProxy);
      rows.push_back(Flood({"proxy", kProxy, getpid()}, seconds));
      p.Stop();
    }
    if (wanted("dnsdist")) {
      auto d = StartDnsdist();
      rows.push_back(Flood({"dnsdist, no cache", kDnsdist, d.Pid()}, seconds));
      d.Stop();
    }
    if (wanted("dnsmasq")) {
      auto d = StartDnsmasq();
      rows.push_back(Flood({"dnsmasq, cache-size=0", kDnsmasq, d.Pid()}, seconds));
      d.Stop();
    }
    upstream.Stop();
    PrintFlood(rows, seconds);
    return 0;
  }

  // Targets to run (all by default): proxy, proxy-nolog, dnsdist, dnsmasq, upstream.
  std::vector<std::string> only(argv + std::min(argc, outstandingGiven ? 3 : 2), argv + argc);
  auto wanted = [&](const std::string& t) { return only.empty() || std::ranges::count(only, t) > 0; };

  auto upstream = StartUnbound();
  if (!Answers(kUpstream)) Die("unbound does not answer: " + upstream.Output());
  const pid_t upPid = upstream.Pid();
  const pid_t self = getpid();
  std::vector<Row> rows;

  // Our proxy as the service runs it, with its DNS activity log.
  if (wanted("proxy")) {
    auto p = StartLoggedProxy(kProxy);
    Row row = Measure("proxy", kProxy, self, upPid, seconds, outstanding);
    row.note += " refused tasks=" + std::to_string(p.run.proxy->serverUDP->RefusedTasks());
    p.Stop();
    rows.push_back(row);
  }
  // The same proxy with a logger that has no filter: what the log costs.
  if (wanted("proxy-nolog")) {
    textlog::Logger log;
    auto p = StartProxy(kProxyNoLog, &log);
    Row row = Measure("proxy, no log", kProxyNoLog, self, upPid, seconds, outstanding);
    row.note += " refused tasks=" + std::to_string(p.proxy->serverUDP->RefusedTasks());
    p.Stop();
    rows.push_back(row);
  }
  if (wanted("dnsdist")) {
    auto d = StartDnsdist();
    rows.push_back(Measure("dnsdist, no cache", kDnsdist, d.Pid(), upPid, seconds, outstanding));
    d.Stop();
  }
  if (wanted("dnsmasq")) {
    auto d = StartDnsmasq();
    rows.push_back(Measure("dnsmasq, cache-size=0", kDnsmasq, d.Pid(), upPid, seconds, outstanding));
    d.Stop();
  }
  // The upstream row is the reference of the added latency; always run.
  rows.push_back(Measure("upstream direct", kUpstream, upPid, upPid, seconds, outstanding));
  upstream.Stop();

  PrintTable(rows, rows.back());
  auto rate = [&](const std::string& name) -> std::optional<double> {
    for (const Row& r : rows)
      if (r.name == name) return r.perf.qps;
    return std::nullopt;
  };
  // With one query outstanding the rates are dnsperf's own pace (see below),
  // so they are not compared.
  if (auto d = rate("dnsdist, no cache"); d && outstanding > 1) {
    std::printf("\n");
    if (auto p = rate("proxy")) std::printf("proxy rate / dnsdist rate:          %.3f\n", *p / *d);
    if (auto p = rate("proxy, no log")) std::printf("proxy (no log) rate / dnsdist rate: %.3f\n", *p / *d);
  }
  std::printf("\ncpu us/q: the forwarder's CPU time per answered query (proxy rows: this whole process but\n"
              "the benchmark's thread that runs dnsperf and reads its report);\n"
              "up us/q: the upstream's; threads: most/mean while the run lasted\n");
  if (outstanding == 1) {
    std::printf("with 1 query outstanding dnsperf waits a while after each answer before its next query: the\n"
                "rates are its own pace, the latencies those of single queries to a forwarder idle in between\n");
  }
  if (wanted("proxy") || wanted("proxy-nolog")) PrintPerQueryCosts();
  return 0;
}
