// The per-service proxy end to end, run as a desktop user against the real
// clients that user puts in front of it (ssh, curl, iperf3, xfreerdp) and the
// real peers behind it: every remote service sits behind stunnel4 that
// demands the login certificate (verify = 2), the chaining proxy is tinyproxy
// behind the same stunnel, the outbound proxy is tinyproxy, and the login
// prompt reaches `vek-admind start` on 127.0.0.1:8118.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vekproxy_world.h"

namespace {

using namespace std::chrono_literals;
using sandbox::Login;
using sandbox::VekproxyWorld;
namespace fs = std::filesystem;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + part.size())) ++n;
  return n;
}

sandbox::RunOptions Input(std::string input) {
  sandbox::RunOptions o;
  o.input = std::move(input);
  return o;
}

sandbox::RunOptions Within(std::chrono::milliseconds timeout) {
  sandbox::RunOptions o;
  o.timeout = timeout;
  return o;
}

bool Exited(const sandbox::CommandResult& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

// Waits until pred holds (bounded); false after the time ran out.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds within = 15s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VekproxyE2E : public testing::Test {
 protected:
  void Build(sandbox::VekproxyWorldOptions options = {}) {
    options.vekproxy = VEKPROXY_PROGRAM;
    auto w = VekproxyWorld::Start(options);
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
  }

  // vekproxy with args as user, in the background; true once it printed
  // its ready line.
  // prefix goes in front of the program (e.g. prlimit).
  testing::AssertionResult Listen(const std::vector<std::string>& args, const std::string& user = VekproxyWorld::kUser,
                                  std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(VEKPROXY_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = sandbox::Process::Start(world_->AsUser(user, argv));
    if (!p) return testing::AssertionFailure() << p.error().Message();
    listeners_.push_back(std::make_unique<sandbox::Process>(std::move(*p)));
    sandbox::Process& proc = *listeners_.back();
    const std::string ready = "Ready. Listening for connections.\n";
    Eventually([&] { return Contains(proc.Output(), ready) || proc.Status(); });
    if (!Contains(proc.Output(), ready)) {
      auto status = proc.Status();
      return testing::AssertionFailure() << "not listening (" << (status ? fmt::format("wait status {}", *status) : "running")
                                         << "): " << proc.Output();
    }
    return testing::AssertionSuccess();
  }

  Result<sandbox::CommandResult> Ssh(const std::string& proxyCommand, const std::string& remote,
                                     std::optional<std::string> input = std::nullopt) {
    sandbox::RunOptions o;
    o.input = std::move(input);
    o.timeout = 60s;
    return sandbox::Run(world_->Ssh(proxyCommand, remote), o);
  }

  // curl as the user through a local CONNECT proxy to url; the body, or the
  // CONNECT status after "connect=" when the tunnel was refused.
  Result<sandbox::CommandResult> CurlThrough(uint16_t proxyPort, const std::string& url) {
    return world_->RunAs(VekproxyWorld::kUser,
                         {"curl", "-sS", "--max-time", "20", "--proxytunnel", "-x",
                          fmt::format("http://127.0.0.1:{}", proxyPort), "-w", "connect=%{http_connect}", url});
  }

  std::unique_ptr<VekproxyWorld> world_;
  std::vector<std::unique_ptr<sandbox::Process>> listeners_;
};

// The world on its own: ssh reaches sshd through stunnel with the login
// certificate and openssl s_client as the proxy command, and without the
// certificate stunnel refuses, so a session through vekproxy proves that it
// presented the certificate.
TEST_F(VekproxyE2E, PeersAloneCarrySshOnlyWithTheLoginCertificate) {
  Build();
  auto r = Ssh(world_->BaselineProxyCommand(), "echo hello; id -un");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Describe() << "\n" << r->err << "\n" << world_->SshdLog();
  EXPECT_EQ(r->out, "hello\n" + std::string(VekproxyWorld::kUser) + "\n");

  const std::string dir = world_->ConfigDir();
  auto refused = Ssh("openssl s_client -quiet -connect %h:%p -servername %h -CAfile " + dir + "/login-cacert.pem",
                     "echo hello");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->Ok()) << refused->out;
  EXPECT_EQ(refused->out, "");

  // The bastion and the chaining proxy with curl and the login certificate.
  const std::vector<std::string> tls = {"--cacert", dir + "/login-cacert.pem", "--cert", dir + "/login-cert.pem",
                                        "--key", dir + "/login-key.pem"};
  std::vector<std::string> bastion = {"curl", "-sS", "--max-time", "10"};
  bastion.insert(bastion.end(), tls.begin(), tls.end());
  bastion.push_back(fmt::format("https://{}:{}/", VekproxyWorld::kBastionHost, VekproxyWorld::kBastionPort));
  auto b = world_->RunAs(VekproxyWorld::kUser, bastion);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->out, fmt::format("origin peer=127.0.0.1 host={}:{}\n", VekproxyWorld::kBastionHost,
                                VekproxyWorld::kBastionPort))
      << b->err;
  auto chain = world_->RunAs(
      VekproxyWorld::kUser,
      {"curl", "-sS", "--max-time", "10", "--proxytunnel", "--proxy",
       fmt::format("https://{}:{}", VekproxyWorld::kChainHost, VekproxyWorld::kChainPort), "--proxy-cacert",
       dir + "/login-cacert.pem", "--proxy-cert", dir + "/login-cert.pem", "--proxy-key", dir + "/login-key.pem",
       fmt::format("http://{}:{}/", VekproxyWorld::kChainedName, VekproxyWorld::kOriginPort)});
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(chain->out, fmt::format("origin peer={} host={}:{}\n", VekproxyWorld::kRemoteAddress,
                                    VekproxyWorld::kChainedName, VekproxyWorld::kOriginPort))
      << chain->err << world_->ChainProxyLog();
}

// ssh with `vekproxy %h %p` as its proxy command runs the command on the sshd
// behind stunnel and carries the data stream unchanged both ways; the
// program's log lands in the user's log directory, never on the stream.
TEST_F(VekproxyE2E, SshProxyCommandRunsTheCommandAndCarriesTheStreamWhole) {
  Build();
  const std::string proxy = world_->ProxyCommand({"%h", "%p"});
  auto r = Ssh(proxy, "echo hello; id -un");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Describe() << "\n" << r->err;
  EXPECT_EQ(r->out, "hello\n" + std::string(VekproxyWorld::kUser) + "\n");
  EXPECT_FALSE(Contains(r->err, "User is not logged in")) << r->err;

  // 4 MiB of every byte value up and its digest back, and the same digest
  // computed here.
  std::string data;
  data.reserve(4 << 20);
  uint32_t x = 12345;
  for (int i = 0; i < (4 << 20); ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 23));
  }
  auto local = sandbox::Check({"sha256sum"}, Input(data));
  ASSERT_TRUE(local) << local.error().Message();
  auto up = Ssh(proxy, "sha256sum", data);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(up->Ok()) << up->Describe() << "\n" << up->err;
  EXPECT_EQ(up->out, *local);
  // And down: the remote side writes a stream of known length.
  auto down = Ssh(proxy, "head -c 3000000 /dev/zero | tr '\\0' 'v'");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_TRUE(down->Ok()) << down->Describe() << "\n" << down->err;
  EXPECT_EQ(down->out.size(), 3000000u);
  EXPECT_TRUE(down->out == std::string(3000000, 'v')) << "the stream came back changed";

  const std::string log = world_->Home() + "/.config/korvathvek/logs/korvath-vek-proxy/proxy.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, VekproxyWorld::kUid);
  EXPECT_TRUE(Contains(ReadFile(log), "Mode is: SSH Proxy")) << ReadFile(log);
}

// Without a valid login certificate the user is asked to sign in on standard
// error, the prompt reaches the administration service, which answers it with
// its failure page and 200, so the prompt counts as sent; nothing reaches
// ssh's data stream, and the run fails.
TEST_F(VekproxyE2E, WithoutAValidLoginTheUserIsAskedToSignIn) {
  sandbox::VekproxyWorldOptions options;
  options.admind = VEK_ADMIND_PROGRAM;
  Build(options);
  const std::string kFailurePage = "There was an error during authentication, check your app to continue.";
  // What the prompt and a browser get from the service's catch-all route.
  for (const char* path : {"/login_for_proxy", "/health/"}) {
    auto page = world_->RunAs(VekproxyWorld::kUser, {"curl", "-sS", "-L", "--max-time", "10", "-w", "\n%{http_code}",
                                                     std::string("http://127.0.0.1:8118") + path});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->out, kFailurePage + "\n200") << path << ": " << page->err;
  }
  const std::string proxyLog = world_->Home() + "/.config/korvathvek/logs/korvath-vek-proxy/proxy.log";
  struct Case {
    const char* name;
    Login login;
    const char* reason;
  };
  const Case cases[] = {
      {"expired", Login::Expired, "certificate has expired"},
      {"missing", Login::Missing, "login-cacert.pem"},  // the CA file is looked up first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(world_->SetLogin(c.login));

    auto r = Ssh(world_->ProxyCommand({"%h", "%p"}), "echo hello");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->Ok());
    EXPECT_EQ(r->out, "");
    for (const std::string line : {"User is not logged in: ", "Launching a browser window so you can log into the VEK App",
                                   "Try again once you have logged into the VEK App successfully"}) {
      EXPECT_TRUE(Contains(r->err, line)) << "no \"" << line << "\" in:\n" << r->err;
    }
    EXPECT_TRUE(Contains(r->err, c.reason)) << r->err;
    // The prompt counted as sent: no login error on standard error or in the log.
    EXPECT_FALSE(Contains(r->err, "User login error")) << r->err;
    EXPECT_FALSE(Contains(ReadFile(proxyLog), "notify to login, error")) << ReadFile(proxyLog);
    EXPECT_TRUE(Contains(ReadFile(proxyLog), "Prompting user to log in")) << ReadFile(proxyLog);

    // The program on its own: standard output stays empty, status 1.
    auto direct = world_->RunAs(VekproxyWorld::kUser, {VEKPROXY_PROGRAM, VekproxyWorld::kSshHost,
                                                       std::to_string(VekproxyWorld::kSshPort)});
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_TRUE(Exited(*direct, 1)) << direct->Describe() << "\n" << direct->err;
    EXPECT_EQ(direct->out, "");
    EXPECT_TRUE(Contains(direct->err, "Try again once you have logged into the VEK App successfully")) << direct->err;
    EXPECT_FALSE(Contains(direct->err, "User login error")) << direct->err;

    // The administration service was asked. Anyone can send such a prompt,
    // so a run of them is one entry in its log (with the count once the run
    // is over); each run above saw its prompt answered.
    EXPECT_TRUE(Eventually([&] {
      return Count(world_->AdmindLog(), "State or Code URL parameters were not provided") >= 1;
    })) << world_->AdmindLog();
  }
  // Signed in again, the same command goes through.
  ASSERT_FALSE(world_->SetLogin(Login::Valid));
  auto r = Ssh(world_->ProxyCommand({"%h", "%p"}), "echo hello");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "hello\n") << r->err;
}

// The daisy-chained SSH relay: the chaining proxy (with the login
// certificate) opens the tunnel to the sshd that only the remote host itself
// reaches.
TEST_F(VekproxyE2E, DaisyChainedSshRelayReachesSshdThroughTheChainingProxy) {
  Build();
  auto r = sandbox::Run(
      world_->Ssh(world_->ProxyCommand({"-d", VekproxyWorld::kChainHost, std::to_string(VekproxyWorld::kChainPort),
                                        "%h", "%p"}),
                  "echo chained", "localhost", 2222),
      Within(60s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Describe() << "\n" << r->err;
  EXPECT_EQ(r->out, "chained\n");
  EXPECT_TRUE(Contains(world_->ChainProxyLog(), "CONNECT localhost:2222")) << world_->ChainProxyLog();
}

// A remote end killed with SIGKILL in the middle of a session ends the session
// at once: ssh returns and no vekproxy is left behind.
TEST_F(VekproxyE2E, SessionEndsWhenTheRemoteEndIsKilled) {
  Build();
  auto ssh = sandbox::Process::Start(world_->Ssh(world_->ProxyCommand({"%h", "%p"}), "echo started; sleep 60"));
  ASSERT_TRUE(ssh) << ssh.error().Message();
  ASSERT_TRUE(Eventually([&] { return Contains(ssh->Output(), "started\n"); })) << ssh->Output();

  auto pids = world_->Remote().Check({"pgrep", "-x", "stunnel4"});
  ASSERT_TRUE(pids) << pids.error().Message();
  ASSERT_FALSE(pids->empty());
  for (size_t pos = 0; pos < pids->size();) {
    size_t end = pids->find('\n', pos);
    if (end == std::string::npos) end = pids->size();
    if (end > pos) ::kill(static_cast<pid_t>(std::stol(pids->substr(pos, end - pos))), SIGKILL);
    pos = end + 1;
  }
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return ssh->Status().has_value(); }, 20s)) << ssh->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
  EXPECT_TRUE(Eventually([] {
    auto r = sandbox::Run({"pgrep", "-u", std::to_string(VekproxyWorld::kUid), "-f", "vekproxy"});
    return r && !r->Ok();
  })) << "a vekproxy outlived its session";
}

// The TCP forwarder carries iperf3 to the iperf3 server behind stunnel.
TEST_F(VekproxyE2E, TcpForwarderCarriesIperf) {
  Build();
  ASSERT_TRUE(Listen({"-l", "30100", VekproxyWorld::kIperfHost, std::to_string(VekproxyWorld::kIperfPort)}));
  auto r = world_->RunAs(VekproxyWorld::kUser, {"iperf3", "-c", "127.0.0.1", "-p", "30100", "-t", "2", "-J"},
                         Within(30s));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->Ok()) << r->Describe() << "\n" << r->out << r->err << "\n" << listeners_.back()->Output();
  auto report = json::Parse(r->out);
  ASSERT_TRUE(report) << r->out;
  const auto& received = (*report)["end"]["sum_received"]["bits_per_second"];
  ASSERT_TRUE(received.is_number()) << r->out;
  const double bps = received.get<double>();
  EXPECT_GT(bps, 0);
  std::printf("iperf3 through the TCP forwarder: %.1f Mbit/s\n", bps / 1e6);
}

// A local user who opens more connections than the forwarder has descriptors
// for (held open, never speaking) stops nothing for good: once they go, the
// forwarder carries iperf3 again.
TEST_F(VekproxyE2E, TcpForwarderServesAgainAfterAFloodUnderADescriptorLimit) {
  Build();
  ASSERT_TRUE(Listen({"-l", "30110", VekproxyWorld::kIperfHost, std::to_string(VekproxyWorld::kIperfPort)},
                     VekproxyWorld::kUser, {"prlimit", "--nofile=64:64", "--"}));
  auto flood = sandbox::Run(
      {"/usr/bin/python3", "-c",
       "import socket, time\n"
       "held = []\n"
       "for _ in range(300):\n"
       "    try:\n"
       "        held.append(socket.create_connection(('127.0.0.1', 30110), timeout=2))\n"
       "    except OSError:\n"
       "        pass\n"
       "time.sleep(3)\n"
       "print(len(held))\n"},
      Within(60s));
  ASSERT_TRUE(flood) << flood.error().Message();
  ASSERT_TRUE(flood->Ok()) << flood->err;
  std::printf("flood: %s connections held\n", flood->out.c_str());
  EXPECT_FALSE(listeners_.back()->Status()) << "the forwarder ended: " << listeners_.back()->Output();

  Result<sandbox::CommandResult> r;
  EXPECT_TRUE(Eventually(
      [&] {
        r = world_->RunAs(VekproxyWorld::kUser, {"iperf3", "-c", "127.0.0.1", "-p", "30110", "-t", "1"}, Within(20s));
        return r && r->Ok();
      },
      30s))
      << (r ? r->out + r->err : r.error().Message()) << "\n" << listeners_.back()->Output();
}

// The bastion CONNECT proxy sends every tunnel, whatever its target, to the
// bastion (whose origin sees the bastion's loopback as its peer); anything
// but CONNECT is refused.
TEST_F(VekproxyE2E, BastionConnectProxySendsEveryTunnelToTheBastion) {
  Build();
  ASSERT_TRUE(Listen({"-c", "-l", "30200", VekproxyWorld::kBastionHost, std::to_string(VekproxyWorld::kBastionPort)}));
  struct Case {
    std::string url, body;
  };
  const Case cases[] = {
      {fmt::format("http://{}:{}/", VekproxyWorld::kDirectName, VekproxyWorld::kOriginPort),
       fmt::format("origin peer=127.0.0.1 host={}:{}\n", VekproxyWorld::kDirectName, VekproxyWorld::kOriginPort)},
      {"http://nowhere.invalid:1/", "origin peer=127.0.0.1 host=nowhere.invalid:1\n"},
  };
  for (const auto& c : cases) {
    auto r = CurlThrough(30200, c.url);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Ok()) << r->Describe() << "\n" << r->err << "\n" << listeners_.back()->Output();
    EXPECT_EQ(r->out, c.body + "connect=200");
  }
  auto get = world_->RunAs(VekproxyWorld::kUser, {"curl", "-sS", "-x", "http://127.0.0.1:30200", "-w", "%{http_code}",
                                                  "http://www.example.test:8080/"});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->out, "not allowed\n405");
}

// The daisy chain sends only the included domains to the chaining proxy (with
// the login certificate) and the rest straight to its target; without a
// login only the chained tunnels are refused.
TEST_F(VekproxyE2E, DaisyChainSendsOnlyIncludedDomainsUpstream) {
  Build();
  ASSERT_TRUE(Listen({"-d", "-l", "30300", "-i", "corp\\.test$", VekproxyWorld::kChainHost,
          std::to_string(VekproxyWorld::kChainPort)}));
  const std::string chained = fmt::format("{}:{}", VekproxyWorld::kChainedName, VekproxyWorld::kOriginPort);
  const std::string direct = fmt::format("{}:{}", VekproxyWorld::kDirectName, VekproxyWorld::kOriginPort);

  auto viaChain = CurlThrough(30300, "http://" + chained + "/");
  ASSERT_TRUE(viaChain) << viaChain.error().Message();
  // tinyproxy on the remote host dials the origin from the remote address.
  EXPECT_EQ(viaChain->out, fmt::format("origin peer={} host={}\nconnect=200", VekproxyWorld::kRemoteAddress, chained))
      << viaChain->err << "\n" << listeners_.back()->Output();
  EXPECT_TRUE(Contains(world_->ChainProxyLog(), "CONNECT " + chained)) << world_->ChainProxyLog();

  auto straight = CurlThrough(30300, "http://" + direct + "/");
  ASSERT_TRUE(straight) << straight.error().Message();
  EXPECT_EQ(straight->out, fmt::format("origin peer={} host={}\nconnect=200", VekproxyWorld::kLocalAddress, direct))
      << straight->err << "\n" << listeners_.back()->Output();
  EXPECT_FALSE(Contains(world_->ChainProxyLog(), VekproxyWorld::kDirectName)) << world_->ChainProxyLog();

  ASSERT_FALSE(world_->SetLogin(Login::Missing));
  auto refused = CurlThrough(30300, "http://" + chained + "/");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->Ok());
  EXPECT_TRUE(Contains(refused->out, "connect=401")) << refused->out << refused->err;
  auto stillDirect = CurlThrough(30300, "http://" + direct + "/");
  ASSERT_TRUE(stillDirect) << stillDirect.error().Message();
  EXPECT_TRUE(Contains(stillDirect->out, "connect=200")) << stillDirect->out << stillDirect->err;
}

// The outbound proxy: `-p` names it; without `-p` the desktop application's
// answer does (asked with the destination's URL escaped), and `-n` ignores
// that answer. The SSH relay goes through it either way.
TEST_F(VekproxyE2E, OutboundProxyFromTheCommandLineOrTheDesktopApplication) {
  Build();
  const std::string outbound = fmt::format("{}:{}", VekproxyWorld::kLocalAddress, VekproxyWorld::kOutboundProxyPort);
  const std::string target = fmt::format("{}:{}", VekproxyWorld::kSshHost, VekproxyWorld::kSshPort);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string desktopAnswer;
    bool viaOutbound;
    bool asksDesktop;
  };
  const Case cases[] = {
      {"-p", {"-p", "http://" + outbound}, "DIRECT", true, false},
      {"desktop application", {}, "PROXY " + outbound + "; DIRECT", true, true},
      {"-n", {"-n"}, "PROXY " + outbound, false, true},
      {"desktop says direct", {}, "DIRECT", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(world_->SetDesktopAnswer(c.desktopAnswer));
    const size_t connects = Count(world_->OutboundProxyLog(), "CONNECT " + target);
    const size_t questions = Count(world_->DesktopAppLog(), "GET /api/v1/get-proxy?");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"%h", "%p"});
    auto r = Ssh(world_->ProxyCommand(args), "echo through");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "through\n") << r->err;
    EXPECT_EQ(Count(world_->OutboundProxyLog(), "CONNECT " + target), connects + (c.viaOutbound ? 1 : 0))
        << world_->OutboundProxyLog();
    EXPECT_EQ(Count(world_->DesktopAppLog(), "GET /api/v1/get-proxy?"), questions + (c.asksDesktop ? 1 : 0))
        << world_->DesktopAppLog();
  }
  // The question carries the destination as one escaped query value.
  const std::string log = world_->DesktopAppLog();
  EXPECT_TRUE(Contains(log, "url=https://" + target + "\n")) << log;
  EXPECT_FALSE(Contains(log, "?url=https://")) << "unescaped:\n" << log;
}

// Screenshot of an X display as PPM (P6) pixels.
struct Image {
  int width = 0, height = 0;
  std::string rgb;  // 3 bytes a pixel
  std::string png;
};

Result<Image> Screenshot(int display) {
  auto xwd = sandbox::Check({"xwd", "-silent", "-root", "-display", fmt::format(":{}", display)});
  if (!xwd) return Fail(xwd.error());
  auto ppm = sandbox::Check({"xwdtopnm"}, Input(*xwd));
  if (!ppm) return Fail(ppm.error());
  auto png = sandbox::Check({"pnmtopng"}, Input(*ppm));
  if (!png) return Fail(png.error());
  // "P6" width height maxval, separated by white space, then the pixels.
  Image img;
  img.png = *png;
  size_t pos = 0;
  std::vector<long> fields;
  std::string magic;
  auto skipSpace = [&] {
    while (pos < ppm->size() && (isspace(static_cast<unsigned char>((*ppm)[pos])) || (*ppm)[pos] == '#')) {
      if ((*ppm)[pos] == '#') {
        while (pos < ppm->size() && (*ppm)[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
  };
  magic = ppm->substr(0, 2);
  pos = 2;
  for (int i = 0; i < 3; ++i) {
    skipSpace();
    size_t start = pos;
    while (pos < ppm->size() && isdigit(static_cast<unsigned char>((*ppm)[pos]))) ++pos;
    if (start == pos) return Fail(errors::New("bad PPM header"));
    fields.push_back(std::stol(ppm->substr(start, pos - start)));
  }
  ++pos;  // the one white-space byte before the pixels
  if (magic != "P6" || fields[2] != 255) return Fail(errors::New("not an 8-bit PPM: " + magic));
  img.width = static_cast<int>(fields[0]);
  img.height = static_cast<int>(fields[1]);
  img.rgb = ppm->substr(pos);
  if (img.rgb.size() < static_cast<size_t>(img.width) * img.height * 3) return Fail(errors::New("short PPM"));
  return img;
}

// The share of white pixels in the top-left w×h of an image.
double WhiteShare(const Image& img, int w, int h) {
  long white = 0;
  for (int y = 0; y < h && y < img.height; ++y) {
    for (int x = 0; x < w && x < img.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * img.width + x) * 3;
      if (static_cast<unsigned char>(img.rgb[i]) > 240 && static_cast<unsigned char>(img.rgb[i + 1]) > 240 &&
          static_cast<unsigned char>(img.rgb[i + 2]) > 240) {
        ++white;
      }
    }
  }
  return static_cast<double>(white) / (static_cast<double>(w) * h);
}

// xfreerdp on the viewer display reaches the RDP server shadowing the desktop
// display through the gateway endpoint and the chaining proxy: the viewer
// shows the desktop's white root. Another local user's client is refused
// before TLS, while the same request by the gateway's own user is answered.
TEST_F(VekproxyE2E, XfreerdpReachesTheShadowedDesktopThroughTheGateway) {
  for (const char* tool : {"xfreerdp", "freerdp-shadow-cli", "Xvfb", "xwd", "xwdtopnm", "pnmtopng", "xclock"}) {
    auto found = sandbox::Run({"which", tool});
    if (!found || !found->Ok()) GTEST_SKIP() << tool << " is not installed";
  }
  sandbox::VekproxyWorldOptions options;
  options.rdp = true;
  Build(options);
  ASSERT_TRUE(Listen({"-r", "-l", "30400", VekproxyWorld::kChainHost, std::to_string(VekproxyWorld::kChainPort)}));

  auto before = Screenshot(VekproxyWorld::kViewerDisplay);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_LT(WhiteShare(*before, 800, 600), 0.01) << "the viewer's own root is black";

  auto client = sandbox::Process::Start(world_->AsUser(
      VekproxyWorld::kUser,
      {"xfreerdp", fmt::format("/v:{}:{}", VekproxyWorld::kRdpHost, VekproxyWorld::kRdpPort), "/g:127.0.0.1:30400",
       "/gt:http", "/gu:vpuser", "/gp:secret", "/u:vpuser", "/p:secret", "/cert:ignore", "-grab-keyboard"},
      {fmt::format("DISPLAY=:{}", VekproxyWorld::kViewerDisplay)}));
  ASSERT_TRUE(client) << client.error().Message();

  Image shot;
  const bool shown = Eventually(
      [&] {
        auto s = Screenshot(VekproxyWorld::kViewerDisplay);
        if (!s) return false;
        shot = std::move(*s);
        return WhiteShare(shot, 800, 600) > 0.5 || client->Status().has_value();
      },
      45s);
  const std::string where = std::getenv("VEK_RDP_SESSION_PNG") ? std::getenv("VEK_RDP_SESSION_PNG")
                                                               : (fs::current_path() / "vekproxy-rdp-session.png").string();
  {
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    out << shot.png;
  }
  std::printf("RDP session screenshot: %s\n", where.c_str());
  EXPECT_TRUE(shown && !client->Status()) << "xfreerdp: " << client->Output() << "\nvekproxy: "
                                          << listeners_.back()->Output();
  EXPECT_GT(WhiteShare(shot, 800, 600), 0.5) << "the shadowed desktop is not shown; see " << where;
  EXPECT_TRUE(Contains(world_->ChainProxyLog(),
                       fmt::format("CONNECT {}:{}", VekproxyWorld::kRdpHost, VekproxyWorld::kRdpPort)))
      << world_->ChainProxyLog();
  client->Stop(2s);
  const std::string log = ReadFile(world_->Home() + "/.config/korvathvek/logs/korvath-vek-proxy/proxy-port-30400.log");
  std::printf("gateway transport: %s\n", Contains(log, "handling websocket protocol") ? "WebSocket"
                                          : Contains(log, "handling legacy protocol")  ? "two-channel HTTP"
                                                                                       : "unknown");

  // Peer credentials: the other user gets no HTTP answer at all.
  const std::vector<std::string> probe = {"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                          "https://127.0.0.1:30400/remoteDesktopGateway/"};
  auto own = world_->RunAs(VekproxyWorld::kUser, probe);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->out, "400") << own->err;
  auto other = world_->RunAs(VekproxyWorld::kOtherUser, probe);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(other->Ok());
  EXPECT_EQ(other->out, "000") << other->err;
}

}  // namespace
