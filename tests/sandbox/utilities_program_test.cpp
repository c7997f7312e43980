// The session utility end to end: the real program as root in the sandbox,
// its socket, pointer and log, signed requests over the socket, connections
// that displace each other, peers that are not root, and the login-session
// watcher on a private system bus with the login manager's stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/io/fd.h"
#include "cmd/korvath-vek-utilities/linux/ipc.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/login1_standin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDir = "/etc/korvathvek/tmp";
const std::string kPointer = "/etc/korvathvek/tmp/korvath-vek-utilities";
const std::string kLog = "/etc/korvathvek/native-utility.log";
const std::string kHardwareID = "/etc/korvathvek/hardware-id";
const std::string kKey = "8d0c3b4e-2f61-4a7d-9e15-0b6c7d8e9f10";
constexpr uid_t kNobody = 65534;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

void WriteHardwareID(const std::string& utilityId) {
  std::ofstream(kHardwareID) << R"({"id":"","key":"a2V5a2V5","updaterId":"dQ==","utilityId":")" << utilityId
                             << R"(","userAgentId":"dQ=="})";
}

std::string Request(const std::string& method, int64_t ts, const std::string& params = "",
                    const std::string& key = kKey) {
  std::string s = R"({"method":")" + method + R"(","ts":)" + std::to_string(ts) + R"(,"mac":")" +
                  vek::utilities::hmacFor(ts, method, key) + "\"";
  if (!params.empty()) s += R"(,"parameters":)" + params;
  return s + "}";
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A client connection to the utility.
class Client {
 public:
  static std::optional<Client> Dial(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    return Client(std::move(fd));
  }

  bool Send(const std::string& text) {
    std::string_view p = text;
    while (!p.empty()) {
      ssize_t n = ::send(fd_.get(), p.data(), p.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      p.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendLine(const std::string& line) { return Send(line + "\n"); }

  // The next line (without its line feed); nullopt at the end of the stream
  // or when none comes within limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True once the utility has ended this connection.
  bool SeesEnd(std::chrono::milliseconds limit = 20s) {
    while (!eof_ && ReadLine(limit)) {
    }
    return eof_;
  }
  int Fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  explicit Client(io::Fd fd) : fd_(std::move(fd)) {}
  io::Fd fd_;
  std::string buf_;
  bool eof_ = false;
};

const std::string kReplyDetect = R"({"method":"User Logoff Monitor Started"})";
const std::string kReplyEvent = R"({"method":"Event Logged"})";
const std::string kLogout = R"({"method":"user.logout"})";

class UtilitiesProgram : public testing::Test {
 protected:
  void SetUp() override {
    // A clean product directory (the sandbox's tmpfs), also when several
    // tests share one sandbox.
    fs::create_directories("/etc/korvathvek");
    for (const auto& e : fs::directory_iterator("/etc/korvathvek")) fs::remove_all(e.path());
    WriteHardwareID(encoding::EncodeBase64(kKey));
    std::ofstream("/etc/korvathvek/admin-config.json") << R"({"enableDebugLogging":true})";
  }

  // Starts an instance and waits until its pointer names its socket.
  sandbox::Process Start(const std::vector<std::string>& argv = {VEK_UTILITIES_PROGRAM}) {
    auto p = sandbox::Process::Start(argv);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      std::abort();
    }
    std::string sock = SocketOf(p->Pid());
    bool up = Eventually([&] {
      std::error_code ec;
      return fs::read_symlink(kPointer, ec).string() == sock &&
             Contains(Log(), "IPC server listening on " + sock);
    });
    EXPECT_TRUE(up) << Log() << p->Output();
    return std::move(*p);
  }

  static std::string SocketOf(pid_t pid) { return kDir + "/korvath-vek-utilities." + std::to_string(pid); }
  static std::string Log() { return ReadFile(kLog); }

  // Connects through the pointer, as the administration service does.
  Client Connect() {
    std::error_code ec;
    auto c = Client::Dial(fs::read_symlink(kPointer, ec).string());
    if (!c) {
      ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
      std::abort();
    }
    return std::move(*c);
  }

  static std::optional<int> WaitEnd(sandbox::Process& p, std::chrono::milliseconds limit = 20s) {
    std::optional<int> st;
    Eventually([&] { return (st = p.Status()).has_value(); }, limit);
    return st;
  }
};

TEST_F(UtilitiesProgram, StartUpPublishesARootOnlySocketAndRemovesOldOnes) {
  // The directory's mode is its own; old sockets go, everything else stays.
  fs::create_directories(kDir);
  ::chmod(kDir.c_str(), 0711);
  auto makeSocket = [](const std::string& path) {
    io::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  };
  makeSocket(kDir + "/korvath-vek-utilities.4242");
  makeSocket(kDir + "/korvath-vek-utilities.12x");
  makeSocket("/etc/korvathvek/elsewhere.sock");
  fs::create_symlink("/etc/korvathvek/elsewhere.sock", kDir + "/korvath-vek-utilities.777");
  std::ofstream(kDir + "/korvath-vek-utilities.555") << "not a socket";

  auto first = Start();
  struct stat st{};
  ASSERT_EQ(::lstat(SocketOf(first.Pid()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(kDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(kDir + "/korvath-vek-utilities.4242")));
  EXPECT_TRUE(fs::is_socket(kDir + "/korvath-vek-utilities.12x"));
  EXPECT_TRUE(fs::is_symlink(kDir + "/korvath-vek-utilities.777"));
  EXPECT_TRUE(fs::is_socket("/etc/korvathvek/elsewhere.sock"));
  EXPECT_TRUE(fs::is_regular_file(kDir + "/korvath-vek-utilities.555"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(kPointer + ".new")));
  EXPECT_TRUE(Contains(Log(), "[INFO] Starting Korvath VEK Utility IPC Server"));

  // A later instance takes the pointer and removes the earlier one's socket.
  auto second = Start();
  EXPECT_EQ(fs::read_symlink(kPointer).string(), SocketOf(second.Pid()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf(first.Pid()))));
  EXPECT_FALSE(first.Status().has_value());
}

TEST_F(UtilitiesProgram, CreatesItsDirectoriesWhenMissing) {
  auto p = sandbox::Process::Start({VEK_UTILITIES_PROGRAM});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(Eventually([&] { return fs::is_symlink(kPointer); })) << p->Output();
  EXPECT_EQ(fs::status(kDir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(kLog).permissions(), fs::perms(0644));
}

TEST_F(UtilitiesProgram, NotRootEndsWithStatusOne) {
  // The log can be opened: the message is there.
  std::ofstream(kLog) << "";
  ASSERT_EQ(::chown(kLog.c_str(), kNobody, kNobody), 0);
  auto r = sandbox::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VEK_UTILITIES_PROGRAM});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ExitCode(r->status), 1) << r->Describe();
  EXPECT_EQ(r->out + r->err, "");
  EXPECT_TRUE(Contains(Log(),
                       "[ERROR] Permission Denied. Please start the utility by using the Korvath VEK Application.\n"))
      << Log();
  EXPECT_FALSE(fs::exists(kDir));

  // It cannot: nothing anywhere, still status 1.
  fs::remove(kLog);
  r = sandbox::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", VEK_UTILITIES_PROGRAM});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ExitCode(r->status), 1) << r->Describe();
  EXPECT_EQ(r->out + r->err, "");
  EXPECT_FALSE(fs::exists(kLog));
}

TEST_F(UtilitiesProgram, AnswersSignedRequestsAndDropsTheRest) {
  auto p = Start();
  auto c = Connect();
  const int64_t now = Now();
  // detectuser.start twice, the same line byte for byte within one second:
  // two replies, one watcher (which finds no bus here and the utility goes on
  // serving).
  const std::string detect = Request("detectuser.start", now);
  ASSERT_TRUE(c.SendLine(detect));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);
  ASSERT_TRUE(c.SendLine(detect));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[ERROR] Failed to connect to system D-Bus: "); })) << Log();

  // Parameters are logged as they were written; a CR LF ending and empty
  // lines are fine.
  ASSERT_TRUE(c.Send("\n" + Request("servicetunnel.connected", now, R"({ "tunnelName" : "t1" })") + "\r\n\n"));
  EXPECT_EQ(c.ReadLine(), kReplyEvent);
  ASSERT_TRUE(c.SendLine(Request("servicetunnel.disconnected", now, R"({"tunnelName":"t1"})")));
  EXPECT_EQ(c.ReadLine(), kReplyEvent);

  // ts is not compared with the clock, and a line seen before is answered
  // again: days old, ahead of the clock, a repeat of the first event.
  for (const auto& line : {Request("servicetunnel.connected", now - 3 * 86400, R"({"tunnelName":"t2"})"),
                           Request("servicetunnel.connected", now + 400, R"({"tunnelName":"t2"})"),
                           Request("servicetunnel.connected", now, R"({ "tunnelName" : "t1" })")}) {
    ASSERT_TRUE(c.SendLine(line));
    EXPECT_EQ(c.ReadLine(), kReplyEvent) << line;
  }

  // None of these gets a reply: the next line read answers the sentinel.
  ASSERT_TRUE(c.SendLine("   "));
  ASSERT_TRUE(c.SendLine("[1,2]"));
  ASSERT_TRUE(c.SendLine(Request("no.such.method", now)));
  ASSERT_TRUE(c.SendLine(Request("servicetunnel.connected", now, "", "another-key")));
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", now + 2)));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);

  std::string log = Log();
  EXPECT_TRUE(Contains(log, "[INFO] Admin Server Connected\n"));
  EXPECT_EQ(Count(log, "[INFO] Starting User Logoff Monitor\n"), 1u) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Received: detectuser.start\n"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Sending: User Logoff Monitor Started\n"));
  EXPECT_TRUE(Contains(log, "[INFO] Service tunnel status event: servicetunnel.connected { \"tunnelName\" : \"t1\" }\n"))
      << log;
  EXPECT_TRUE(Contains(log, "[INFO] Service tunnel status event: servicetunnel.disconnected {\"tunnelName\":\"t1\"}\n"));
  EXPECT_TRUE(Contains(log, "[ERROR] Invalid request:    \n"));
  EXPECT_TRUE(Contains(log, "[ERROR] Invalid request: [1,2]\n"));
  EXPECT_EQ(Count(log, "[ERROR] Invalid request"), 2u) << log;  // empty lines log nothing
  EXPECT_TRUE(Contains(log, "[ERROR] Unable to parse unknown method: no.such.method\n"));
  EXPECT_EQ(Count(log, "[INFO] Service tunnel status event: servicetunnel.connected {\"tunnelName\":\"t2\"}\n"), 2u)
      << log;
  // Only the request signed with another key failed its check.
  EXPECT_EQ(Count(log, "[ERROR] Unable to verify request\n"), 1u) << log;

  // The end of the administration connection ends the utility, status 0.
  c.Close();
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
  EXPECT_TRUE(Contains(Log(), "[INFO] Admin Server Disconnected. Shutting down utility.\n"));
}

TEST_F(UtilitiesProgram, ReadsTheKeyForEveryRequest) {
  auto p = Start();
  auto c = Connect();
  fs::remove(kHardwareID);
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now())));
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[ERROR] Unable to verify request"); })) << Log();
  EXPECT_TRUE(Contains(Log(), "[ERROR] Unable to read Hardware ID file\n[ERROR]") ||
              Contains(Log(), "[ERROR] Unable to read Hardware ID file\n"));
  WriteHardwareID("not base64!");
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now() + 1)));
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[ERROR] UtilityId is not valid"); })) << Log();

  // Fixed: the next request is served at once.
  WriteHardwareID(encoding::EncodeBase64(kKey));
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now() + 2)));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);
  EXPECT_EQ(Count(Log(), "[ERROR] Unable to verify request"), 2u);
}

TEST_F(UtilitiesProgram, ANewerConnectionDisplacesTheCurrentOne) {
  auto p = Start();
  auto first = Connect();
  ASSERT_TRUE(first.SendLine(Request("detectuser.start", Now())));
  ASSERT_EQ(first.ReadLine(), kReplyDetect);
  auto second = Connect();
  EXPECT_TRUE(first.SeesEnd());
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[WARN] Client read error: "); })) << Log();
  EXPECT_TRUE(Contains(Log(), "[DEBUG] Closing stale connection\n"));
  EXPECT_FALSE(p.Status().has_value());

  ASSERT_TRUE(second.SendLine(Request("detectuser.start", Now() + 1)));
  EXPECT_EQ(second.ReadLine(), kReplyDetect);
  EXPECT_FALSE(Contains(Log(), "Shutting down utility"));
  second.Close();
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
}

TEST_F(UtilitiesProgram, PeersOtherThanRootAreRefused) {
  auto p = Start();
  auto root = Connect();
  const std::string sock = SocketOf(p.Pid());
  // A plain user cannot even connect (0600).
  const std::string probe =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "try:\n"
      "  s.connect(sys.argv[1])\n"
      "except OSError as e:\n"
      "  print('connect', e.errno); sys.exit(0)\n"
      "s.settimeout(20)\n"
      "try:\n"
      "  s.sendall(sys.argv[2].encode()+b'\\n')\n"
      "  print('read', repr(s.recv(100)))\n"
      "except OSError:\n"
      "  print('closed')\n";
  const std::string line = Request("detectuser.start", Now());
  auto r = sandbox::Check({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                           probe, sock, line});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "connect 13\n");

  // One that may pass the file mode is still not root: closed at once, no
  // reply, and it does not displace the root connection.
  r = sandbox::Check({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                      "--ambient-caps=+dac_override", "/usr/bin/python3", "-c", probe, sock, line});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r == "read b''\n" || *r == "closed\n") << *r;
  EXPECT_TRUE(Contains(Log(), "[WARN] Refusing connection from uid 65534"));
  EXPECT_EQ(Count(Log(), "Admin Server Connected"), 1u);

  ASSERT_TRUE(root.SendLine(Request("detectuser.start", Now() + 1)));
  EXPECT_EQ(root.ReadLine(), kReplyDetect);
  EXPECT_FALSE(p.Status().has_value());
}

TEST_F(UtilitiesProgram, AnOverLongLineIsDroppedAndTheProgramGoesOn) {
  auto p = Start();
  auto c = Connect();
  // Exactly at the limit is fine (an invalid request, logged).
  ASSERT_TRUE(c.SendLine(std::string(65535, 'x')));
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now())));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);
  // One byte more, and a line of 200,000 bytes that comes in pieces: each is
  // dropped, and the request behind it in the same write is answered.
  ASSERT_TRUE(c.Send(std::string(65536, 'y') + "\n" + Request("detectuser.start", Now() + 1) + "\n"));
  EXPECT_EQ(c.ReadLine(), kReplyDetect);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Send(std::string(50000, 'z')));
  ASSERT_TRUE(c.Send("\n" + Request("servicetunnel.connected", Now() + 2, R"({"tunnelName":"after"})") + "\n"));
  EXPECT_EQ(c.ReadLine(), kReplyEvent);
  std::string log = Log();
  EXPECT_EQ(Count(log, "[WARN] Dropped a line longer than 65536 bytes\n"), 2u) << log.substr(0, 4000);
  EXPECT_TRUE(Contains(log, "[INFO] Service tunnel status event: servicetunnel.connected {\"tunnelName\":\"after\"}\n"))
      << log.substr(0, 4000);
  EXPECT_FALSE(Contains(log, "yyyy")) << "a dropped line is not logged";
  EXPECT_FALSE(Contains(log, "zzzz")) << "a dropped line is not logged";
  EXPECT_FALSE(p.Status().has_value());

  // The next connection is served by the same process.
  auto next = Connect();
  EXPECT_TRUE(c.SeesEnd());
  ASSERT_TRUE(next.SendLine(Request("detectuser.start", Now() + 3)));
  EXPECT_EQ(next.ReadLine(), kReplyDetect);
  EXPECT_FALSE(p.Status().has_value());
  EXPECT_FALSE(Contains(Log(), "Shutting down utility"));
  next.Close();
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
}

// Many large requests: the log rotates as the services' logs do, and each
// request logs a bounded part of its parameters, while a tunnel name of the
// usual size is logged whole.
TEST_F(UtilitiesProgram, LargeRequestsKeepTheLogWithinItsBound) {
  auto p = Start();
  auto c = Connect();
  const std::string usual = R"({"tunnelName":"Berlin office"})";
  const std::string atBound = R"({"tunnelName":")" + std::string(vek::utilities::kMaxLoggedText - 17, 'b') + "\"}";
  ASSERT_EQ(atBound.size(), vek::utilities::kMaxLoggedText);
  const std::string large = R"({"tunnelName":")" + std::string(60000, 'n') + "\"}";
  ASSERT_TRUE(c.SendLine(Request("servicetunnel.connected", Now(), atBound)));
  EXPECT_EQ(c.ReadLine(), kReplyEvent);
  EXPECT_TRUE(Contains(Log(), "[INFO] Service tunnel status event: servicetunnel.connected " + atBound + "\n"));

  // About 5 MB of log lines; each batch is answered before the next goes
  // out, so that the replies never fill the socket.
  const int64_t now = Now();
  for (int batch = 0; batch < 24; ++batch) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.SendLine(Request("servicetunnel.connected", now, large)));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.ReadLine(), kReplyEvent) << batch << " " << i;
  }
  ASSERT_TRUE(c.SendLine(Request("servicetunnel.disconnected", now, usual)));
  EXPECT_EQ(c.ReadLine(), kReplyEvent);

  const std::string log = Log();
  EXPECT_LE(log.size(), 1048576u);
  EXPECT_TRUE(Contains(log, "[INFO] Service tunnel status event: servicetunnel.disconnected " + usual + "\n"));
  EXPECT_TRUE(Contains(log, "[INFO] Service tunnel status event: servicetunnel.connected {\"tunnelName\":\"nnn"));
  EXPECT_TRUE(Contains(log, "n... (" + std::to_string(large.size()) + " bytes)\n")) << log.substr(0, 3000);
  // No line holds more than the bound of its parameters and its own words.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) ASSERT_LT(line.size(), 2200u) << line.substr(0, 200);

  // Backups named as the services' are, the two newest kept, none larger
  // than a file may be; the same mode as the log.
  const std::regex backupName(R"(native-utility-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator("/etc/korvathvek")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("native-utility", 0) != 0 || name == "native-utility.log") continue;
    EXPECT_TRUE(std::regex_match(name, backupName)) << name;
    backups.push_back(e.path());
  }
  EXPECT_EQ(backups.size(), 2u);
  for (const auto& b : backups) {
    EXPECT_LE(fs::file_size(b), 1048576u) << b;
    EXPECT_GT(fs::file_size(b), 1000000u) << b;
    EXPECT_EQ(fs::status(b).permissions(), fs::perms(0644)) << b;
  }
  EXPECT_EQ(fs::status(kLog).permissions(), fs::perms(0644));
  EXPECT_FALSE(p.Status().has_value());
}

TEST_F(UtilitiesProgram, AStuckClientDoesNotBlockANewerConnection) {
  auto p = Start();
  auto stuck = Connect();
  // Requests that each get a reply, from a client that never reads: the
  // utility's writes block once the socket is full.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const int64_t now = Now();
    for (int i = 0; i < 20000 && !done; ++i) {
      if (!stuck.SendLine(Request("servicetunnel.connected", now, R"({"tunnelName":"t)" + std::to_string(i) + "\"}")))
        break;
    }
  });
  // Wait until the utility has stopped handling them (its reply is stuck).
  size_t last = 0;
  bool stalled = Eventually(
      [&] {
        size_t n = Count(Log(), "Service tunnel status event");
        bool same = n > 0 && n == last;
        last = n;
        if (!same) std::this_thread::sleep_for(200ms);
        return same && n < 20000;
      },
      60s);
  EXPECT_TRUE(stalled) << last;

  auto fresh = Connect();
  ASSERT_TRUE(fresh.SendLine(Request("detectuser.start", Now())));
  std::optional<std::string> line;
  while ((line = fresh.ReadLine()) && *line == kReplyEvent) {
  }
  EXPECT_EQ(line, kReplyDetect) << Log().substr(0, 2000);
  done = true;
  flood.join();
  EXPECT_FALSE(p.Status().has_value());
  EXPECT_TRUE(Contains(Log(), "[ERROR] Socket write failed after 3 attempts\n")) << Log().substr(0, 2000);
  fresh.Close();
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
}

TEST_F(UtilitiesProgram, SurvivesRunningOutOfDescriptors) {
  // Room for the log, the listener and one connection, and nothing more.
  auto p = Start({"prlimit", "--nofile=6:6", VEK_UTILITIES_PROGRAM});
  auto c = Connect();
  // More connections wait in the listen queue; the utility says why and
  // goes on with the one it has, whose requests now fail for want of a
  // descriptor to read the key with.
  std::vector<Client> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(Connect());
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[ERROR] Accept error: accept: Too many open files\n"); }))
      << Log();
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now())));
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[ERROR] Unable to read Hardware ID file\n"); })) << Log();
  EXPECT_FALSE(p.Status().has_value());
  c.Close();
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
}

// ---- The login-session watcher ----

class UtilitiesWatcher : public UtilitiesProgram {
 protected:
  void SetUp() override {
    UtilitiesProgram::SetUp();
    auto s = sandbox::Login1Standin::Start();
    ASSERT_TRUE(s) << s.error().Message();
    login1_ = std::move(*s);
  }

  // The unique bus name of process pid.
  static std::string UniqueNameOf(pid_t pid) {
    auto out = sandbox::Check({"busctl", "--system", "--no-legend", "--unique", "list"});
    if (!out) {
      ADD_FAILURE() << out.error().Message();
      return {};
    }
    std::istringstream in(*out);
    for (std::string l; std::getline(in, l);) {
      std::string name = l.substr(0, l.find(' '));
      auto reply = sandbox::Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                 "string:" + name});
      if (reply && reply->Ok() && Contains(reply->out, "uint32 " + std::to_string(pid) + "\n")) return name;
    }
    return {};
  }

  std::unique_ptr<sandbox::Login1Standin> login1_;
};

TEST_F(UtilitiesWatcher, ReportsSessionsOfTheLoginManagerOnly) {
  auto p = Start();
  auto c = Connect();
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now())));
  ASSERT_EQ(c.ReadLine(), kReplyDetect);
  ASSERT_TRUE(Eventually([] {
    return Contains(Log(), "[INFO] User Logoff Monitor started. listening for session events\n");
  })) << Log();
  ASSERT_TRUE(c.SendLine(Request("detectuser.start", Now() + 1)));
  ASSERT_EQ(c.ReadLine(), kReplyDetect);

  using L = sandbox::Login1Standin;
  ASSERT_FALSE(login1_->SessionNew("3", L::SessionPath("3")));
  EXPECT_EQ(c.ReadLine(), kLogout);
  EXPECT_TRUE(Contains(Log(), "[INFO] New user session: sessionID: 3\n"));

  // Lock-screen sessions appear without an event, but their removal counts.
  ASSERT_FALSE(login1_->SessionNew("c1", L::SessionPath("c1")));
  ASSERT_FALSE(login1_->SessionNew("C1", L::SessionPath("C1")));
  ASSERT_FALSE(login1_->SessionRemoved("c1", L::SessionPath("c1")));
  EXPECT_EQ(c.ReadLine(), kLogout);
  std::string log = Log();
  EXPECT_TRUE(Contains(log, "[DEBUG] Ignoring lock screen session: sessionID: c1\n"));
  EXPECT_TRUE(Contains(log, "[DEBUG] Ignoring lock screen session: sessionID: C1\n"));
  EXPECT_TRUE(Contains(log, "[INFO] User session removed: sessionID=c1, path=/org/freedesktop/login1/session/c1\n"))
      << log;

  // Unexpected bodies are still reported.
  ASSERT_FALSE(login1_->Emit("SessionNew", {}));
  EXPECT_EQ(c.ReadLine(), kLogout);
  ASSERT_FALSE(login1_->Emit("SessionRemoved", {"string:7"}));
  EXPECT_EQ(c.ReadLine(), kLogout);
  ASSERT_FALSE(login1_->Emit("SessionRemoved", {"uint32:7", "string:x"}));
  EXPECT_EQ(c.ReadLine(), kLogout);
  log = Log();
  EXPECT_TRUE(Contains(log, "[INFO] New user session: sessionID: \n"));
  EXPECT_EQ(Count(log, "[INFO] User session removed: sessionID=, path=\n"), 2u) << log;

  // Forged by a local user: broadcast (the match rule never lets it through)
  // and sent straight to the utility's connection (dropped by the sender
  // check). Neither is reported: the next line is the real signal's.
  ASSERT_FALSE(L::Forge("SessionNew", {"string:forged1", "objpath:/x"}, kNobody));
  std::string me = UniqueNameOf(p.Pid());
  ASSERT_FALSE(me.empty());
  ASSERT_TRUE(sandbox::Check({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "dbus-send", "--system",
                              "--type=signal", "--dest=" + me, "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager.SessionNew", "string:forged2", "objpath:/x"}));
  ASSERT_TRUE(Eventually([] { return Contains(Log(), "[DEBUG] Dropping signal org.freedesktop.login1.Manager.SessionNew"); }))
      << Log();
  ASSERT_FALSE(login1_->SessionNew("8", L::SessionPath("8")));
  EXPECT_EQ(c.ReadLine(), kLogout);
  log = Log();
  EXPECT_TRUE(Contains(log, "sessionID: 8\n"));
  EXPECT_FALSE(Contains(log, "forged")) << log;
  EXPECT_TRUE(Contains(log, "[DEBUG] Received signal: org.freedesktop.DBus.NameAcquired\n")) << log;
  EXPECT_EQ(Count(log, "[INFO] Starting User Logoff Monitor\n"), 1u);
}

}  // namespace
