// The tunnel service under load, in one run inside the test sandbox:
//   - time from POST /tun/config to its reply, for 1 and for 8 vantors;
//   - iperf3 throughput through the tunnel over UDP and over the web tunnel,
//     and their ratio.
// Run it with bench/run-tunnel-bench.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tunnel bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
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

// iperf3 from here to the address behind the vantor: received bits per second.
double Throughput(const sandbox::Vantor& v, int seconds) {
  auto server = Must(sandbox::Process::Start(v.host->Command({"iperf3", "-s", "-1", "-B", v.behind})), "iperf3 -s");
  std::this_thread::sleep_for(300ms);
  sandbox::RunOptions ro;
  ro.timeout = std::chrono::seconds(seconds + 30);
  auto out = Must(sandbox::Check({"iperf3", "-c", v.behind, "-t", std::to_string(seconds), "-J"}, ro), "iperf3 -c");
  auto j = Must(json::Parse(out), "iperf3 output");
  return j["end"]["sum_received"]["bits_per_second"].get<double>();
}

}  // namespace

int main() {
  sandbox::RequireSandbox();
  const std::string clientKey = sandbox::GenKey();
  const std::string clientPub = sandbox::PubKey(clientKey);
  std::vector<sandbox::Vantor> vantors;
  for (int n = 1; n <= 8; ++n) vantors.push_back(Must(sandbox::MakeVantor(n, clientPub, kClientIP), "vantor"));
  auto gw = Must(sandbox::RemoteHost::Create("gw1", "198.18.20.1/24", "198.18.20.2/24"), "gateway");
  Must(sandbox::Check({"ip", "route", "add", "default", "via", gw->RemoteAddress()}), "default route");

  auto svc = Must(sandbox::VekwgsService::Start(VEKWGS_PROGRAM), "vekwgs");
  const std::string body1 = sandbox::ServiceTunnelBody(clientKey, kClientIP, std::span(vantors).first(1));
  const std::string body8 = sandbox::ServiceTunnelBody(clientKey, kClientIP, vantors);
  const double t1 = SetupTime(*svc, body1, 5);
  const double t8 = SetupTime(*svc, body8, 5);
  std::printf("POST /tun/config to reply, 1 vantor:  %.1f ms (median of 5)\n", t1);
  std::printf("POST /tun/config to reply, 8 vantors: %.1f ms (median of 5)\n", t8);

  const int seconds = 5;
  Must(svc->Call("POST", "/tun/config", body1), "post");
  const double udp = Throughput(vantors[0], seconds);
  std::printf("iperf3 through the tunnel over UDP:        %.1f Mbit/s\n", udp / 1e6);

  // The web tunnel: relays in the vantor's namespace, UDP to it dropped.
  const std::string serverName = "webtunnel.acme.vek-internal";
  sandbox::Certs certs;
  if (auto err = sandbox::MakeCerts(certs, serverName)) Die(err.Message());
  fs::create_symlink(certs.clientCert, "/etc/korvathvek/login-cert.pem");
  fs::create_symlink(certs.clientKey, "/etc/korvathvek/login-key.pem");
  fs::create_symlink(certs.ca, "/etc/korvathvek/login-cacert.pem");
  sandbox::WsRelayOptions o;
  o.netns = vantors[0].host->Name();
  o.listenAddress = vantors[0].host->RemoteAddress();
  o.certFile = certs.serverCert;
  o.keyFile = certs.serverKey;
  o.clientCAFile = certs.ca;
  o.udpTarget = "127.0.0.1:51820";
  auto relay = Must(sandbox::WsRelay::Start(o), "relay");
  Must(sandbox::Check({"iptables", "-A", "OUTPUT", "-p", "udp", "-d", vantors[0].host->RemoteAddress(), "-j", "DROP"}),
       "iptables");
  Must(svc->Call("POST", "/tun/baseconfig",
                 std::string(R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null,"org_name":"acme"})")),
       "baseconfig");
  auto wt = Must(svc->Call("POST", "/tun/webtunnel", std::string(R"({"enable":true})")), "webtunnel");
  if (wt.status != 200) Die("web tunnel: " + wt.body);
  auto status = Must(svc->Call("GET", "/tun/tunnelstatus"), "status");
  if (status.body.find("Configured") == std::string::npos) Die("no tunnel over the web tunnel");
  const double web = Throughput(vantors[0], seconds);
  std::printf("iperf3 through the tunnel over the web tunnel: %.1f Mbit/s\n", web / 1e6);
  std::printf("web tunnel / UDP: %.2f\n", web / udp);
  svc->Stop();
  return 0;
}
