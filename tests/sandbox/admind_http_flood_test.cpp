// The real `vek-admind start` under floods of idle connections to its
// loopback HTTP server, with its descriptor limit set by prlimit: the
// service lives, /health answers, and running out of descriptors is logged
// once an episode.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLog = "/etc/korvathvek/vek-admind.log";
const std::string kHealth = "http://127.0.0.1:8118/health";
const std::string kHealthBody = "{\"message\":\"server is running\"}\n";
const std::string kAcceptError = "http: accept error; retrying";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Descriptors, threads and resident memory of a process.
struct Figures {
  size_t fds = 0, threads = 0, rssKiB = 0;
};

Figures FiguresOf(pid_t pid) {
  Figures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++f.fds;
  }
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stoul(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stoul(line.substr(6));
  }
  return f;
}

std::ostream& operator<<(std::ostream& o, const Figures& f) {
  return o << f.fds << " descriptors, " << f.threads << " threads, " << f.rssKiB << " KiB resident";
}

int Dial() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8118);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens n connections that each send the opening of a request and then
// nothing more.
std::vector<int> Flood(size_t n, const std::string& opening) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = Dial();
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << ": " << strerror(errno);
      break;
    }
    (void)send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

std::string Health() {
  auto r = sandbox::Run({"curl", "-sS", "--max-time", "10", kHealth});
  if (!r) return r.error().Message();
  return r->out;
}

class AdmindHTTPFlood : public testing::Test {
 protected:
  void SetUp() override {
    // The flood's own sockets.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }

  void TearDown() override {
    if (program_) program_->Stop();
  }

  // Starts the program (behind the given launcher) and waits for /health.
  void Start(std::vector<std::string> argv) {
    argv.push_back(VEK_ADMIND_PROGRAM);
    argv.push_back("start");
    auto p = sandbox::Process::Start(argv, {"IS_DEV=0", "HOME=/root"});
    ASSERT_TRUE(p) << p.error().Message();
    program_.emplace(std::move(*p));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !program_->Status()) {
      auto r = sandbox::Run({"curl", "-s", "--max-time", "1", kHealth});
      if (r && r->Ok() && r->out == kHealthBody) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "not serving: " << program_->Output();
  }

  void ExpectRunning() {
    ASSERT_TRUE(program_);
    auto st = program_->Status();
    EXPECT_FALSE(st) << "ended with wait status " << *st << ": " << program_->Output();
  }

  // Waits until the program holds at most `fds` descriptors.
  void WaitDescriptorsDown(size_t fds) {
    auto until = std::chrono::steady_clock::now() + 15s;
    while (FiguresOf(program_->Pid()).fds > fds && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
  }

  void Stop() {
    const int status = program_->Stop(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ": " << program_->Output();
    program_.reset();
  }

  std::optional<sandbox::Process> program_;
};

// 1,100 POSTs that never send their body, against a limit of 256
// descriptors: the connection cap keeps the server within its share, the
// service answers /health, nothing runs out of descriptors.
TEST_F(AdmindHTTPFlood, IdlePostsBeyondTheCapUnderADescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({"prlimit", "--nofile=256:256"}));
  const pid_t pid = program_->Pid();
  const Figures before = FiguresOf(pid);

  // One request that used to end the process first.
  auto big = sandbox::Run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "X-Big: " + std::string(70000, 'a'), kHealth});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out, "431");

  std::vector<int> flood =
      Flood(1100, "POST /cert_update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\nabc");
  EXPECT_EQ(flood.size(), 1100u);
  EXPECT_EQ(Health(), kHealthBody);
  ExpectRunning();
  const Figures during = FiguresOf(pid);
  EXPECT_LT(during.fds, 256u);

  CloseAll(flood);
  WaitDescriptorsDown(before.fds);
  EXPECT_EQ(Health(), kHealthBody);
  const Figures after = FiguresOf(pid);
  std::cout << "before the flood: " << before << "\nduring the flood: " << during << "\nafter the flood: " << after
            << std::endl;
  EXPECT_LE(after.fds, before.fds);

  const std::string log = ReadFile(kLog);
  EXPECT_EQ(CountLines(log, "Too many open files"), 0u) << log.substr(0, 4000);
  ExpectRunning();
  Stop();
}

// With its limit lowered below what the connection cap allows, the server
// runs out of descriptors: it keeps serving by closing the connections that
// wait longest, and logs one line for each episode.
TEST_F(AdmindHTTPFlood, DescriptorShortageIsLoggedOnceAnEpisode) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const pid_t pid = program_->Pid();
  const size_t base = FiguresOf(pid).fds;
  // A limit that leaves fewer free descriptors than a quarter of it.
  const size_t spare = std::max<size_t>(1, base >= 4 ? (base - 1) / 3 - 1 : 0);
  const size_t limit = base + spare;
  ASSERT_LT(spare, limit / 4) << "base " << base;
  const std::string pidArg = std::to_string(pid);
  ASSERT_TRUE(sandbox::Check({"prlimit", "--pid", pidArg, "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)}));

  const std::string opening = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    std::vector<int> flood = Flood(200, opening);
    EXPECT_EQ(Health(), kHealthBody);
    ExpectRunning();
    const std::string log = ReadFile(kLog);
    EXPECT_EQ(CountLines(log, kAcceptError), episode) << log.substr(0, 4000);
    EXPECT_EQ(CountLines(log, "Too many open files"), episode);
    CloseAll(flood);
    WaitDescriptorsDown(base);
    // Longer than the gap that separates two episodes.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Health(), kHealthBody);
  }
  Stop();
}

}  // namespace
