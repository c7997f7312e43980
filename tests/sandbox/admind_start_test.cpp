// `vek-admind start` end to end: the real program at /etc/korvathvek with the
// stand-in desktop application placed at the application's fixed path, curl
// on the loopback HTTP server, and the automatic staging from the deploy-key
// file with the real tunnel service (or none). The outcomes of the staging
// itself run in process with stand-ins behind the tunnel-service and
// zero-touch interfaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/cmd/autostage.h"
#include "cmd/vek-admind/cmdexec/installstate/installstate.h"
#include "cmd/vek-admind/httpclient/httpclient.h"
#include "cmd/vek-admind/internal/version/version.h"
#include "cmd/vek-admind/internal/zerotouch/zerotouch.h"
#include "cmd/vek-admind/ipc/server.h"
#include "tests/sandbox/desktop_app.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vekwgs_service.h"

namespace {

namespace fs = std::filesystem;

const fs::path kProduct = "/etc/korvathvek";
const fs::path kSocket = "/etc/korvathvek/tmp/vek.vekadmind";
const fs::path kDeployKey = "/etc/korvathvek/tmp/install-state.dat";
const fs::path kAppDir = "/run/desktop-app";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0600)) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << p;
  }
  fs::permissions(p, mode);
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool WaitForOutput(const sandbox::Process& p, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (Contains(p.Output(), want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no \"" << want << "\" in:\n" << p.Output();
  return false;
}

bool IsSocketWithMode(const fs::path& p, mode_t mode) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == mode;
}

class AdmindStart : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::InstallDesktopApp(kAppDir);
  }

  // Starts the program and waits until its IPC socket is served (so the
  // automatic staging has ended).
  void Start(std::chrono::seconds within = std::chrono::seconds(20), std::vector<std::string> env = {}) {
    fs::remove(kSocket);  // left by an earlier run
    env.insert(env.begin(), {"IS_DEV=0", "HOME=/root"});
    auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, env);
    ASSERT_TRUE(p) << p.error().Message();
    program_.emplace(std::move(*p));
    const auto until = std::chrono::steady_clock::now() + within;
    while (!IsSocketWithMode(kSocket, 0666) && !program_->Status() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(IsSocketWithMode(kSocket, 0666)) << program_->Output();
  }

  // SIGTERM; the program must end with status 0.
  void Stop() {
    ASSERT_TRUE(program_);
    const int status = program_->Stop(std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << ": " << program_->Output();
    program_.reset();
  }

  std::string Log() { return ReadFile(kProduct / "vek-admind.log"); }

  std::optional<sandbox::Process> program_;
};

TEST_F(AdmindStart, LaysOutProductDirServesDesktopAppAndHTTPAndEndsOnSigterm) {
  Start();

  EXPECT_TRUE(fs::is_directory(kProduct / "tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((kProduct / "hardware-id").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The stand-in at the application's path is accepted, dialled back and served.
  auto app = sandbox::Process::Start({std::string(vek::ipc::kDesktopAppExecutable), "--admin", kSocket.string(),
                                      "--listen", (kAppDir / "app.sock").string(), "--request",
                                      R"({"type":"ping","data":{"proxy":""}})"});
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(*app, "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}\n"));
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"));
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\n"));

  // The same executable elsewhere is not the desktop application.
  auto other = sandbox::Process::Start({VEK_DESKTOP_STANDIN, "--admin", kSocket.string(), "--listen",
                                        (kAppDir / "other.sock").string()});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(WaitForOutput(*other, "admin: closed\n"));
  EXPECT_FALSE(Contains(other->Output(), "\"data\":\"ok\""));

  // The HTTP server starts on a task of its own: poll until it answers.
  Result<sandbox::CommandResult> health;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    health = sandbox::Run({"curl", "-sS", "-w", "\n%{http_code} %{content_type}", "http://127.0.0.1:8118/health"});
    ASSERT_TRUE(health) << health.error().Message();
    if (health->Ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(health->out, "{\"message\":\"server is running\"}\n\n200 application/json") << health->err;

  Stop();
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "\"msg\":\"Launching Korvath VEK\"")) << log;
  EXPECT_TRUE(Contains(log, "\"version\":\"4.5.0\"")) << log;
  EXPECT_FALSE(Contains(log, "failed to start admin server")) << log;
  EXPECT_FALSE(Contains(log, "install-state.dat")) << "no deploy key, no line about it:\n" << log;
  // No session utility is installed: said once, never tried again.
  const std::string notFound =
      "\"msg\":\"VEK Utility: Utility not found\",\"path\":\"/opt/Korvath Vekarion/resources/bin/korvath-vek-utilities\"";
  EXPECT_TRUE(Contains(log, notFound)) << log;
  EXPECT_EQ(log.find(notFound), log.rfind(notFound)) << log;
}

// A stand-in session utility at its fixed path is started without
// arguments, with /dev/null for its standard streams, in a session of its
// own; the service's end ends it too.
TEST_F(AdmindStart, StartsTheSessionUtilityAndEndsItWithTheService) {
  const fs::path utility = "/opt/Korvath Vekarion/resources/bin/korvath-vek-utilities";
  const fs::path report = "/run/utility-started";
  WriteFile(utility,
            "#!/bin/sh\n"
            "echo \"$$ $# $(ps -o sid= -p $$) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > " +
                report.string() + ".tmp\nmv " + report.string() + ".tmp " + report.string() + "\nexec sleep 300\n",
            fs::perms(0755));
  Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream in(ReadFile(report));
  pid_t pid = 0, sid = 0;
  int args = -1;
  std::string in0, out1;
  ASSERT_TRUE(in >> pid >> args >> sid >> in0 >> out1) << ReadFile(report);
  EXPECT_EQ(args, 0);
  EXPECT_EQ(sid, pid) << "the utility leads a session of its own";
  EXPECT_EQ(in0, "/dev/null");
  EXPECT_EQ(out1, "/dev/null");
  Stop();
  // Gone, not even a zombie of the service's.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
  EXPECT_FALSE(Contains(Log(), "VEK Utility: Utility not found")) << Log();
}

// A hardware identity that fails to load (empty, or cut short) is logged by
// its path and left as it is, and the token file it keys stays where it is
// too: once the identity file is put back, the next start reads the tokens.
TEST_F(AdmindStart, AnIdentityFileThatFailsToLoadIsLeftAndSoAreTheTokens) {
  std::string keyBytes;
  for (int i = 0; i < 32; ++i) keyBytes.push_back(static_cast<char>(0x40 + i));
  const std::string identity = std::string("{\n") + "  \"id\": \"\",\n" + "  \"key\": \"" +
                               encoding::EncodeBase64(keyBytes) + "\",\n" + "  \"updaterId\": \"" +
                               encoding::EncodeBase64("0b7e2f9c-3a41-4d5e-9f60-1a2b3c4d5e6f") + "\",\n" +
                               "  \"utilityId\": \"" + encoding::EncodeBase64("5e8b1f2a-0c4d-4e6f-8a9b-0123456789ab") +
                               "\",\n" + "  \"userAgentId\": \"" +
                               encoding::EncodeBase64("9d1c7e3b-2f4a-4b6c-8d0e-a1b2c3d4e5f6") + "\"\n}";
  auto sealed = vek::crypto::Encrypt(R"({"reporting":"r.e.p","access":"acc"})", encoding::EncodeHex(keyBytes));
  ASSERT_TRUE(sealed) << sealed.error().Message();
  const fs::path hardwareID = kProduct / "hardware-id";
  const fs::path tokens = kProduct / "tokens.json";

  struct Case {
    const char* name;
    std::string file;
    std::string logged;  // in the error field of "error loading hardware config"
  };
  const Case cases[] = {
      {"empty", "", "read hardware config: /etc/korvathvek/hardware-id is empty"},
      {"cut short", identity.substr(0, identity.size() / 2),
       "read hardware config: unmarshal json /etc/korvathvek/hardware-id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kProduct / "vek-admind.log");
    WriteFile(hardwareID, c.file);
    WriteFile(tokens, *sealed);
    Start();
    Stop();
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "\"msg\":\"error loading hardware config\",\"error\":\"" + c.logged)) << log;
    EXPECT_TRUE(Contains(log, "\"msg\":\"error loading token config\"")) << log;
    EXPECT_EQ(ReadFile(hardwareID), c.file) << "the identity file changed";
    EXPECT_EQ(ReadFile(tokens), *sealed) << "the token file changed";
    for (const auto& e : fs::directory_iterator(kProduct)) {
      EXPECT_EQ(e.path().filename().string().find(".bad"), std::string::npos) << e.path();
    }
  }

  // Mended: the same tokens read again.
  fs::remove(kProduct / "vek-admind.log");
  WriteFile(hardwareID, identity);
  Start();
  Stop();
  const std::string log = Log();
  EXPECT_FALSE(Contains(log, "error loading hardware config")) << log;
  EXPECT_FALSE(Contains(log, "error loading token config")) << log;
  EXPECT_EQ(ReadFile(hardwareID), identity);
  EXPECT_EQ(ReadFile(tokens), *sealed);
}

// With port 8118 taken, the IPC side serves while the HTTP server retries,
// and SIGTERM still ends the service with status 0.
TEST_F(AdmindStart, BusyHTTPPortDoesNotStopTheService) {
  int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8118);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(busy, 1), 0);

  Start();
  auto app = sandbox::Process::Start({std::string(vek::ipc::kDesktopAppExecutable), "--admin", kSocket.string(),
                                      "--listen", (kAppDir / "app.sock").string(), "--request",
                                      R"({"type":"ping","data":{"proxy":""}})"});
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\n"));
  Stop();
  ::close(busy);
  EXPECT_FALSE(Contains(Log(), "failed to start admin server")) << Log();
}

// A product tmp path that cannot be a directory: the IPC server's failure
// ends the service with status 1.
TEST_F(AdmindStart, IPCServerFailureEndsTheService) {
  WriteFile(kProduct / "tmp", "not a directory");
  auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, {"IS_DEV=0"});
  ASSERT_TRUE(p) << p.error().Message();
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(status = p->Status()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "\"msg\":\"failed to start admin server\"")) << log;
  EXPECT_TRUE(Contains(log, "\"error\":\"start server: ipc server failed: create socket dir: ")) << log;
  EXPECT_TRUE(Contains(log, "\"msg\":\"Failed to stat install-state.dat\"")) << log;
}

// The deploy-key file at start-up. Only a trusted file with a key reaches the
// tunnel service's readiness wait; with the real tunnel service running the
// wait passes at once and the zero-touch staging is tried, which fails here
// (no MDM settings name an invite code). Whatever the outcome, the file is
// gone once the service serves: a deploy key is tried once.
TEST_F(AdmindStart, DeployKeyFile) {
  const std::string kRefused = "\"msg\":\"Refusing to auto-stage: install-state.dat is not trusted\"";
  const std::string kNotReady = "\"msg\":\"Auto-stage aborted: vekwgs not ready\"";
  const std::string kStaging = "\"msg\":\"Auto-staging device from install-state.dat\"";
  const fs::path kTarget = kProduct / "tmp" / "real-key";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool refused;
    bool staged;  // passed the readiness wait of the tunnel service
  };
  const std::vector<Case> cases = {
      {"non-root owner",
       [&] {
         WriteFile(kDeployKey, "KEY-1\n");
         ASSERT_EQ(::chown(kDeployKey.c_str(), 1000, 1000), 0);
       },
       true, false},
      {"writable by others", [&] { WriteFile(kDeployKey, "KEY-2\n", fs::perms(0646)); }, true, false},
      {"symbolic link to a trusted file",
       [&] {
         WriteFile(kTarget, "KEY-3\n");
         fs::create_symlink(kTarget, kDeployKey);
       },
       true, false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(kDeployKey.c_str(), 0600), 0); }, true, false},
      {"only white space", [&] { WriteFile(kDeployKey, " \t\r\n \n"); }, false, false},
      {"trusted key", [&] { WriteFile(kDeployKey, "  KEY-4 \n"); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kProduct / "vek-admind.log");
    c.make();
    std::unique_ptr<sandbox::VekwgsService> tunnel;
    if (c.staged) {
      auto t = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
      ASSERT_TRUE(t) << t.error().Message();
      tunnel = std::move(*t);
    }
    Start();
    EXPECT_FALSE(fs::exists(fs::symlink_status(kDeployKey))) << "the deploy-key file";
    Stop();
    fs::remove(kDeployKey);
    const std::string log = Log();
    EXPECT_EQ(Contains(log, kRefused), c.refused) << log;
    EXPECT_FALSE(Contains(log, kNotReady)) << log;
    EXPECT_EQ(Contains(log, kStaging), c.staged) << log;
    EXPECT_EQ(Contains(log, "\"msg\":\"Auto-stage failed\",\"error\":\"invite code is required\""), c.staged) << log;
    EXPECT_FALSE(Contains(log, "\"msg\":\"Failed to")) << log;
    EXPECT_FALSE(Contains(log, "KEY-")) << "the key is never logged:\n" << log;
    EXPECT_TRUE(Contains(log, "\"msg\":\"Launching Korvath VEK\"")) << "start-up goes on:\n" << log;
  }
  EXPECT_EQ(ReadFile(kTarget), "KEY-3\n") << "only the link is deleted, not its target";
}

// The tunnel service down during start-up, with the real interval: the first
// start waits through the ten readiness probes before it serves and loses the
// key; the next start serves without a wait.
TEST_F(AdmindStart, DeployKeyIsLostWhenTheTunnelServiceIsDown) {
  const std::string kNotReady = "\"msg\":\"Auto-stage aborted: vekwgs not ready\"";
  WriteFile(kDeployKey, "KEY-5\n");
  fs::remove(kProduct / "vek-admind.log");
  Start(std::chrono::seconds(180));  // ten probes six seconds apart, on a loaded machine
  EXPECT_FALSE(fs::exists(fs::symlink_status(kDeployKey)));
  Stop();
  std::string log = Log();
  EXPECT_TRUE(Contains(log, kNotReady)) << log;
  EXPECT_FALSE(Contains(log, "\"msg\":\"Auto-staging device from install-state.dat\"")) << log;

  fs::remove(kProduct / "vek-admind.log");
  Start();
  Stop();
  log = Log();
  EXPECT_FALSE(Contains(log, "install-state.dat")) << log;
  EXPECT_FALSE(Contains(log, kNotReady)) << log;
  EXPECT_FALSE(Contains(log, "KEY-")) << "the key is never logged:\n" << log;
}

// A local user's flood: HTTP requests on the loopback server, or
// connections to the IPC socket.
//   flood.py pipelined N TARGET   N GETs of TARGET on one connection, sent
//                                 at once; prints "replies N" once all came
//   flood.py tcp|unix N BYTES     N connections (8 at a time) to port 8118 or
//                                 the IPC socket, each sending BYTES
//                                 (backslash escapes allowed) and reading
//                                 until the service closes it
const char kFloodSource[] = R"PY(
import socket, sys, threading
mode, n = sys.argv[1], int(sys.argv[2])
if mode == 'pipelined':
    s = socket.create_connection(('127.0.0.1', 8118))
    req = ('GET %s HTTP/1.1\r\nHost: 127.0.0.1:8118\r\n\r\n' % sys.argv[3]).encode()
    threading.Thread(target=lambda: s.sendall(req * n), daemon=True).start()
    f = s.makefile('rb')
    replies = 0
    while replies < n and f.readline():
        length = 0
        while True:
            h = f.readline()
            if h in (b'\r\n', b''):
                break
            k, _, v = h.partition(b':')
            if k.strip().lower() == b'content-length':
                length = int(v)
        f.read(length)
        replies += 1
    print('replies', replies)
else:
    data = sys.argv[3].encode().decode('unicode_escape').encode('latin-1')
    left = [n]
    lock = threading.Lock()
    def work():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            if mode == 'tcp':
                s = socket.create_connection(('127.0.0.1', 8118))
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect('/etc/korvathvek/tmp/vek.vekadmind')
            try:
                if data:
                    s.sendall(data)
                while s.recv(65536):
                    pass
            except OSError:
                pass
            s.close()
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print('connections', n)
)PY";

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The entries of the server log and of its backup.
std::vector<json::Value> LogEntries() {
  std::vector<json::Value> out;
  for (const auto& e : fs::directory_iterator(kProduct)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("vek-admind") || !name.ends_with(".log")) continue;
    std::istringstream in(ReadFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::Parse(line); v && v->is_object()) out.push_back(std::move(*v));
    }
  }
  return out;
}

// How often the entry msg was caused: the entries written, and the repeats
// their episodes counted.
size_t Occurrences(const std::vector<json::Value>& entries, const std::string& msg) {
  const std::string counted = msg + "; the last episode repeated ";
  size_t n = 0;
  for (const auto& e : entries) {
    const std::string text = e.value("msg", "");
    if (text == msg) ++n;
    if (text.starts_with(counted)) n += e.value("repeats", size_t{0});
  }
  return n;
}

// Polls the log (which may be large) until pred holds; false after within.
bool Within(std::chrono::seconds within, const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool HasEntry(const std::vector<json::Value>& entries, const std::string& msg) {
  for (const auto& e : entries) {
    if (e.value("msg", "") == msg) return true;
  }
  return false;
}

// An entry with the count of an episode of msg.
bool HasCount(const std::vector<json::Value>& entries, const std::string& msg) {
  for (const auto& e : entries) {
    if (e.value("msg", "").starts_with(msg + "; the last episode repeated ")) return true;
  }
  return false;
}

// Floods of what any local user (here nobody, uid 65534) can make the
// service log, one after the other, most of them large enough by themselves
// to rotate the server log and its backup if every occurrence were an
// entry: the entries of the start stay, each flood's entry is there with the
// count of its repeats, and a sign-in that a desktop application started,
// right after the flood, is logged in full.
TEST_F(AdmindStart, FloodsOfAnyonesInputLeaveTheStartUpEntriesInTheLog) {
  const std::string script = "/run/admind-flood.py";
  std::ofstream(script) << kFloodSource;
  const fs::path nobodyDir = "/run/desktop-app-nobody";
  fs::create_directories(nobodyDir);
  ASSERT_EQ(::chown(nobodyDir.c_str(), 65534, 65534), 0);
  // Every entry (the request lines too); the episode gap is 3 s.
  WriteFile(kProduct / "vek-admind.json", R"({"orgName":"Standin Org","enableDebugLogging":true})");
  for (const auto& e : fs::directory_iterator(kProduct)) {
    if (e.path().filename().string().starts_with("vek-admind") && e.path().extension() == ".log") fs::remove(e.path());
  }
  Start(std::chrono::seconds(20), {"VEK_ADMIND_TIME_SCALE=0.05"});
  ASSERT_TRUE(Within(std::chrono::seconds(20), [] {
    auto r = sandbox::Run({"curl", "-sS", "-o", "/dev/null", "http://127.0.0.1:8118/health"});
    return r && r->Ok();
  }));

  auto standin = [&](size_t frames, const std::string& frame) {
    std::vector<std::string> argv{std::string(vek::ipc::kDesktopAppExecutable), "--admin", kSocket.string(),
                                  "--listen", (nobodyDir / "flood.sock").string(), "--connects", "0"};
    for (size_t i = 0; i < frames; ++i) argv.insert(argv.end(), {"--admin-request", frame});
    return argv;
  };
  struct Case {
    const char* name;
    std::string msg;  // what each occurrence would log
    size_t n;
    std::vector<std::string> flood;  // as nobody
    bool http;  // requests that reach the routes
    std::string otherMsg{};  // what some occurrences log instead
    bool signInsToo = false;  // the sign-ins log msg as well
  };
  const std::vector<Case> cases = {
      {"callbacks without state or code",
       "State or Code URL parameters were not provided for the authentication request.", 12000,
       {"/usr/bin/python3", script, "pipelined", "12000", "/vlm_trust_cb"}, true},
      {"first steps for a state nobody saved",
       "AuthData not found for Authentication Request when fetching External Token", 12000,
       {"/usr/bin/python3", script, "pipelined", "12000", "/external/cb?state=nobodys&code=c"}, true},
      {"certificate updates without a code", "Missing cert_update_code or orgName for cert_update request.", 12000,
       {"/usr/bin/python3", script, "pipelined", "12000", "/cert_update"}, true},
      {"certificate updates with a code nobody checks", "redirecting to success url", 12000,
       {"/usr/bin/python3", script, "pipelined", "12000", "/cert_update?cert_update_code=x"}, true, "", true},
      {"requests that do not parse", "http: bad request", 15000,
       {"/usr/bin/python3", script, "tcp", "15000", "\\x01 / HTTP/1.1\\r\\n\\r\\n"}, false},
      {"IPC connections of other programs",
       "refused IPC connection from a process that is not the desktop application", 8000,
       {"/usr/bin/python3", script, "unix", "8000", ""}, false},
      {"unknown admin events", "unknown admin event", 20000, standin(20000, R"({"type":"admin.ping"})"), false},
      {"admin.connect without a path", "invalid instance path", 20000,
       standin(20000, R"({"type":"admin.connect","data":""})"), false},
      // Each is answered, then refused before it is dialled (past the cap on
      // dial-backs in progress, refused at once). Fewer, so that the frames
      // go out at once: the stand-in reads the answers only once it has sent
      // every frame, and a peer that leaves the answers unread for the write
      // time limit loses its connection.
      {"admin.connect naming the service's own socket", "refused instance socket", 500,
       standin(500, R"({"type":"admin.connect","data":")" + kSocket.string() + "\"}"), false,
       "too many instance connections"},
  };
  size_t requests = 0;  // that reached the routes
  size_t genuine = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flood = sandbox::Process::Start(AsNobody(c.flood));
    ASSERT_TRUE(flood) << flood.error().Message();
    const bool standinFlood = c.flood[0] == vek::ipc::kDesktopAppExecutable;
    if (standinFlood) {
      // The stand-in stays connected until its frames have all been counted.
      EXPECT_TRUE(Within(std::chrono::seconds(120), [&] { return HasEntry(LogEntries(), c.msg); })) << flood->Output();
    } else {
      EXPECT_TRUE(Within(std::chrono::seconds(180), [&] { return flood->Status().has_value(); }));
      EXPECT_TRUE(Contains(flood->Output(), (c.http ? "replies " : "connections ") + std::to_string(c.n) + "\n"))
          << flood->Output();
    }
    if (c.http) requests += c.n;

    // A sign-in that a desktop application started, while the flood's
    // episode may still go on.
    const std::string state = "state-" + std::to_string(++genuine);
    auto app = sandbox::Process::Start({std::string(vek::ipc::kDesktopAppExecutable), "--admin", kSocket.string(),
                                        "--listen", (kAppDir / ("app" + state + ".sock")).string(), "--request",
                                        R"({"type":"authentication.saveState","data":")" + state + "\"}"});
    ASSERT_TRUE(app) << app.error().Message();
    ASSERT_TRUE(WaitForOutput(*app, "instance1: {\"type\":\"authentication.saveState\",\"data\":{\"data\":\"ok\"}}"));
    auto signIn = sandbox::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                "http://127.0.0.1:8118/vlm_trust_cb?state=" + state + "&code=code-" + state});
    ASSERT_TRUE(signIn) << signIn.error().Message();
    EXPECT_EQ(signIn->out, "302") << signIn->err;
    EXPECT_TRUE(WaitForOutput(*app, "\"type\":\"authentication.response\",\"data\":{\"data\":\"code-" + state + "\"}"));

    // Each episode's count comes once the flood has been quiet for the gap.
    std::vector<json::Value> log;
    const size_t want = c.n + (c.signInsToo ? genuine : 0);
    auto occurrences = [&] {
      return Occurrences(log, c.msg) + (c.otherMsg.empty() ? 0 : Occurrences(log, c.otherMsg));
    };
    EXPECT_TRUE(Within(std::chrono::seconds(120), [&] {
      log = LogEntries();
      return occurrences() == want && HasCount(log, c.msg) &&
             (!c.http || (Occurrences(log, "http request started") >= requests &&
                          Occurrences(log, "http request completed") >= requests));
    })) << c.msg << ": " << occurrences() << " of " << want << (HasCount(log, c.msg) ? "" : ", no count");
    if (standinFlood) flood->Stop();
    EXPECT_TRUE(HasEntry(log, "Launching Korvath VEK")) << "the start-up entries are gone";
    EXPECT_TRUE(HasEntry(log, "debug logging enabled via config file")) << "the start-up entries are gone";

    // Each sign-in so far: its request lines and its redirect, under its
    // request id.
    std::map<std::string, std::vector<std::string>> signIns;
    for (const auto& e : log) {
      if (e.value("msg", "") == "http request completed" && e.value("status code", 0) == 302 &&
          e.value("path", "") == "/vlm_trust_cb")
        signIns[e.value("req_id", "")];
    }
    EXPECT_EQ(signIns.size(), genuine);
    for (const auto& e : log) {
      if (auto it = signIns.find(e.value("req_id", "")); it != signIns.end()) it->second.push_back(e.value("msg", ""));
    }
    for (const auto& [id, lines] : signIns) {
      EXPECT_EQ(lines, (std::vector<std::string>{"http request started", "redirecting to success url",
                                                  "http request completed"}))
          << id;
    }
  }
  Stop();
  fs::remove(kProduct / "vek-admind.json");
  fs::remove(script);
}

// ---- the staging past the readiness wait, in process ----

class StandInConfigure : public vek::wgs::ConfigureAPI {
 public:
  errors::Error Configure(const context::Context&, const vek::wgs::BaseConfig&) override { return {}; }
  Result<vek::wgs::BaseConfig> Get(const context::Context&) override { return vek::wgs::BaseConfig{}; }
  errors::Error SendVantors(const context::Context&, const std::vector<std::string>&) override { return {}; }
  errors::Error SendExcludeDomains(const context::Context&, const vek::velmora::ExcludeDomainsResponse&) override {
    return {};
  }
  errors::Error WaitUntilReady(const context::Context&) override {
    ++waits;
    return result;
  }
  errors::Error result;
  int waits = 0;
};

class StandInZeroTouch : public vek::zerotouch::Service {
 public:
  errors::Error Stage(const context::Context&, const std::string& k, const std::string& h, bool skip) override {
    ++stages;
    key = k;
    home = h;
    skipRestart = skip;
    fileThereAtStage = !fileAtStage.empty() && fs::exists(fs::symlink_status(fileAtStage));
    return result;
  }
  errors::Error UnStage(const context::Context&, bool) override { return {}; }
  errors::Error result;
  int stages = 0;
  std::string key, home;
  bool skipRestart = false;
  fs::path fileAtStage;  // the deploy-key file, looked at when Stage runs
  bool fileThereAtStage = false;
};

// The file is gone before the key is used, so that whatever follows (the
// tunnel service not answering, a missing home directory, a failed staging)
// the next start neither stages nor waits again.
TEST(AutoStageFromDeployKey, StagesTheTrimmedKeyOnceWithoutRestart) {
  const fs::path file = "/run/autostage/install-state.dat";
  auto installState = vek::cmdexec::installstate::NewManager();

  struct Case {
    const char* name;
    errors::Error ready;
    errors::Error staged;
    const char* home;  // nullptr: HOME unset
    int wantStages;
  };
  const std::vector<Case> cases = {
      {"staged", {}, {}, "/home/someone", 1},
      {"staging failed", {}, errors::New("error getting org config: down"), "/home/someone", 1},
      {"tunnel service not ready", errors::New("connection refused"), {}, "/home/someone", 0},
      {"no home directory", {}, {}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.home) {
      ASSERT_EQ(::setenv("HOME", c.home, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("HOME"), 0);
    }
    WriteFile(file, "\n  deploy key\t\n");
    StandInConfigure configure;
    configure.result = c.ready;
    auto zeroTouch = std::make_shared<StandInZeroTouch>();
    zeroTouch->result = c.staged;
    zeroTouch->fileAtStage = file;
    vek::cmd::autoStageFromDeployKey(context::Background(), file, *installState, configure, zeroTouch);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(configure.waits, 1);
    ASSERT_EQ(zeroTouch->stages, c.wantStages);
    if (c.wantStages) {
      EXPECT_EQ(zeroTouch->key, "deploy key");
      EXPECT_EQ(zeroTouch->home, "/home/someone");
      EXPECT_TRUE(zeroTouch->skipRestart);
      EXPECT_FALSE(zeroTouch->fileThereAtStage) << "deleted before the key is used";
    }

    // The next start finds no file: no wait, no staging.
    vek::cmd::autoStageFromDeployKey(context::Background(), file, *installState, configure, zeroTouch);
    EXPECT_EQ(configure.waits, 1);
    EXPECT_EQ(zeroTouch->stages, c.wantStages);
  }

  // Without a zero-touch service the key is spent all the same.
  ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
  WriteFile(file, "key");
  StandInConfigure configure;
  vek::cmd::autoStageFromDeployKey(context::Background(), file, *installState, configure, nullptr);
  EXPECT_EQ(configure.waits, 1);
  EXPECT_FALSE(fs::exists(file));
}

class CountingVersion : public vek::version::Service {
 public:
  std::string Get(const context::Context&) override { return "4.5.0"; }
  bool IsNewVersion(const context::Context&) override { return false; }
  void Send(const context::Context&) override { ++sends; }
  errors::Error Sync(const context::Context&) override { return {}; }
  std::atomic<int> sends = 0;
};

TEST(ScheduleDaemon, SendsOnceAfterTheDelayUnlessTheContextEndsFirst) {
  CountingVersion version;
  vek::cmd::scheduleDaemon(context::Background(), version, std::chrono::nanoseconds::zero());
  vek::cmd::scheduleDaemon(context::Background(), version, std::chrono::milliseconds(20));
  EXPECT_EQ(version.sends, 2);

  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread t([&, ctx = ctx] { vek::cmd::scheduleDaemon(ctx, version, std::chrono::hours(1)); });
  cancel();
  t.join();
  EXPECT_EQ(version.sends, 2);
}

}  // namespace
