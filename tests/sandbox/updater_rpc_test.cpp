// The updater end to end: the real program as root in the sandbox, its
// socket, pointer, status file and log, and a client in a separate process
// (/usr/bin/python3) that signs requests with the key file's key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/eventually.h"
#include "base/io/fd.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDir = "/etc/korvathvek/tmp";
const std::string kPointer = "/etc/korvathvek/tmp/korvath-vek-app-updater";
const std::string kStatus = "/etc/korvathvek/tmp/updaterStatus.json";
const std::string kLock = "/etc/korvathvek/tmp/installer.lock";
const std::string kRelaunch = "/etc/korvathvek/tmp/relaunch.sig";
const std::string kLog = "/etc/korvathvek/korvath-vek-app-updater.log";
const std::string kKeyFile = "/etc/korvathvek/updater-request.key";
const std::string kAdminConfig = "/etc/korvathvek/vek-admind.json";
const std::string kClientScript = "/run/updater-client.py";

// The local client: one request line (signed with the key file's key, or
// given whole on standard input with --raw), then the first reply line, or
// "EOF" when the updater closed the connection without one. With
// --params-stdin the params are read from standard input.
const char* kClientSource = R"PY(
import argparse, base64, hashlib, hmac, json, socket, sys, time
ap = argparse.ArgumentParser()
ap.add_argument('--method', default='')
ap.add_argument('--params')
ap.add_argument('--id', default='t1')
ap.add_argument('--ts-offset', type=int, default=0)
ap.add_argument('--unsigned', action='store_true')
ap.add_argument('--raw', action='store_true')
ap.add_argument('--socket', default='/etc/korvathvek/tmp/korvath-vek-app-updater')
ap.add_argument('--key', default='/etc/korvathvek/updater-request.key')
ap.add_argument('--wait-for')
ap.add_argument('--params-stdin', action='store_true')
a = ap.parse_args()
if a.params_stdin:
    a.params = sys.stdin.read()
if a.raw:
    data = sys.stdin.buffer.read()
else:
    key = open(a.key, 'rb').read().rstrip(b'\n')
    ts = int(time.time()) + a.ts_offset
    text = b'%d\n%s\n' % (ts, a.method.encode())
    if a.params is not None:
        text += a.params.encode()
    mac = '' if a.unsigned else base64.b64encode(hmac.new(key, text, hashlib.sha256).digest()).decode()
    line = '{"id":%s,"method":%s' % (json.dumps(a.id), json.dumps(a.method))
    if a.params is not None:
        line += ',"params":' + a.params
    line += ',"ts":%d,"mac":"%s"}\n' % (ts, mac)
    data = line.encode()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(a.socket)
if a.wait_for:
    import os
    sys.stdout.write('connected\n')
    sys.stdout.flush()
    while not os.path.exists(a.wait_for):
        time.sleep(0.02)
    if a.method:
        ts = int(time.time()) + a.ts_offset
        text = b'%d\n%s\n' % (ts, a.method.encode()) + (a.params.encode() if a.params is not None else b'')
        mac = base64.b64encode(hmac.new(key, text, hashlib.sha256).digest()).decode()
        line = '{"id":%s,"method":%s' % (json.dumps(a.id), json.dumps(a.method))
        if a.params is not None:
            line += ',"params":' + a.params
        data = (line + ',"ts":%d,"mac":"%s"}\n' % (ts, mac)).encode()
try:
    s.sendall(data)
    if a.raw:
        s.shutdown(socket.SHUT_WR)
except OSError:
    pass
try:
    out = s.makefile('rb').readline().decode()
except OSError:
    out = ''
sys.stdout.write(out if out else 'EOF\n')
)PY";

// Another local user's clients (run as nobody, or as another uid):
//   hold <n> <bytes>    n connections, each sending bytes without a line feed,
//                       until the stop file appears
//   noread <n> <bytes>  n connections, each sending bytes of empty lines and
//                       never reading a reply, until the stop file appears
//   fill <n> <bytes> [<n> <bytes>...]
//                       as hold, for each pair
//   flood <n>           one connection sending n unsigned requests; prints
//                       how many replies came
//   probe               one connection: "EOF" when the updater closes it at
//                       once, "open" when it stays
//   reset <n> <bytes> <line bytes>
//                       n connections in turn, each sending bytes without a
//                       line feed and ending in a reset once the updater took
//                       them (prints how many it took in full); then one
//                       unsigned request line of line bytes, and its reply
// hold, noread and fill print "connected" and the count, and "taken" once
// the updater has read all they sent.
const std::string kAttackerScript = "/run/updater-attacker.py";
const char* kAttackerSource = R"PY(
import fcntl, os, select, selectors, socket, struct, sys, termios, threading, time
mode, path, stop, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4] if len(sys.argv) > 4 else 0)

def dial():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s

def unread(s):
    # What the updater has not read yet of what s sent.
    return struct.unpack('i', fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b'\0' * 4))[0]

if mode == 'flood':
    line = b'{"id":"f","method":"version","ts":0,"mac":""}\n'
    s = dial()
    t = threading.Thread(target=lambda: s.sendall(line * n))
    t.start()
    f, got = s.makefile('rb'), 0
    while got < n and f.readline():
        got += 1
    t.join()
    print('replies', got, flush=True)
    sys.exit(0)
if mode == 'probe':
    s = dial()
    s.settimeout(20)
    try:
        print('EOF' if not s.recv(1) else 'data', flush=True)
    except socket.timeout:
        print('open', flush=True)
    except OSError:
        print('EOF', flush=True)
    sys.exit(0)
if mode == 'reset':
    size, linesize = int(sys.argv[5]), int(sys.argv[6])
    taken = 0
    for i in range(n):
        s = dial()
        s.settimeout(10)
        try:
            # A reply left unread makes the close a reset.
            s.sendall(b'\n')
            select.select([s], [], [], 10)
            s.sendall(b'x' * size)
        except OSError:
            pass
        end = time.monotonic() + 10
        while unread(s) > 0 and time.monotonic() < end:
            time.sleep(0.01)
        taken += unread(s) == 0
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        s.close()
    print('taken', taken, flush=True)
    head, tail = b'{"id":"big","method":"version","params":"', b'","ts":0,"mac":""}\n'
    s = dial()
    s.settimeout(60)
    try:
        s.sendall(head + b'p' * (linesize - len(head) - len(tail)) + tail)
        reply = s.makefile('rb').readline().decode().rstrip('\n')
    except OSError:
        reply = ''
    print('reply', reply or 'EOF', flush=True)
    sys.exit(0)
if mode == 'fill':
    specs = [(int(sys.argv[i]), int(sys.argv[i + 1])) for i in range(4, len(sys.argv), 2)]
else:
    specs = [(n, int(sys.argv[5]))]
socks = []
for count, size in specs:
    payload = memoryview((b'\n' if mode == 'noread' else b'x') * size)
    for i in range(count):
        try:
            s = dial()
        except OSError:
            continue
        s.setblocking(False)
        socks.append([s, 0, payload])
print('connected', len(socks), flush=True)
sel = selectors.DefaultSelector()
for e in socks:
    sel.register(e[0], selectors.EVENT_WRITE, e)
told = False
while not os.path.exists(stop):
    for key, _ in sel.select(0.05):
        e = key.data
        try:
            e[1] += e[0].send(e[2][e[1]:e[1] + 65536])
        except BlockingIOError:
            continue
        except OSError:
            e[1] = len(e[2])
        if e[1] >= len(e[2]):
            sel.unregister(e[0])
    if not told and not sel.get_map() and all(unread(e[0]) == 0 for e in socks):
        print('taken', flush=True)
        told = True
print('stopped', flush=True)
)PY";

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) { return AsUser(65534, std::move(argv)); }

// What /proc/<pid>/status shows of a process.
struct ProcUse {
  long rssKiB = 0;
  long threads = 0;
};

ProcUse UseOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcUse u;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
  }
  return u;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Polls with a bound that allows for a loaded machine.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  return vek::testutil::Eventually(f, limit);
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// One client run's reply line.
std::string Call(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
  std::vector<std::string> argv = {"/usr/bin/python3", kClientScript};
  argv.insert(argv.end(), args.begin(), args.end());
  sandbox::RunOptions o;
  if (input) {
    o.input = *input;
  } else if (std::find(args.begin(), args.end(), "--raw") != args.end()) {
    o.input = "";
  }
  auto r = sandbox::Run(argv, o);
  if (!r) return "run failed: " + r.error().Message();
  if (!r->Ok()) return "client failed: " + r->Describe() + ": " + r->err;
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Method(const std::string& method, std::optional<std::string> params = std::nullopt,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--method", method};
  if (params) {
    args.push_back("--params");
    args.push_back(*params);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return Call(args);
}

json::Value StatusResult() {
  auto v = json::Parse(Method("status"));
  if (!v || !v->contains("result")) return json::Value();
  return (*v)["result"];
}

bool StatusIs(const std::string& phase, const std::string& message) {
  auto r = StatusResult();
  return r.is_object() && r.value("phase", "") == phase && r.value("message", "") == message;
}

// No companion client runs in these tests: the link's start-up tries (63 s
// of waits) are shortened so that the program serves at once.
const std::vector<std::string> kProgramEnv = {"VEK_UPDATER_TIME_SCALE=0.001"};

class UpdaterProgram : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories("/etc/korvathvek");
    for (const auto& e : fs::directory_iterator("/etc/korvathvek")) fs::remove_all(e.path());
    std::ofstream(kClientScript) << kClientSource;
    std::ofstream(kAttackerScript) << kAttackerSource;
    std::ofstream(kKeyFile) << "Kq7!zP2#mX9\n";
    fs::permissions(kKeyFile, fs::perms::owner_read | fs::perms::owner_write);
  }

  static std::string SocketOf(pid_t pid) { return kDir + "/korvath-vek-app-updater." + std::to_string(pid); }

  // Starts an instance and waits until it answers through the pointer.
  sandbox::Process Start(std::vector<std::string> argv = {VEK_UPDATER_PROGRAM},
                         const std::vector<std::string>& env = kProgramEnv) {
    auto p = sandbox::Process::Start(argv, env);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      std::abort();
    }
    std::string sock = SocketOf(p->Pid());
    bool up = Eventually([&] {
      std::error_code ec;
      return fs::read_symlink(kPointer, ec).string() == sock && Contains(Method("version"), "4.5.0");
    });
    EXPECT_TRUE(up) << ReadFile(kLog) << p->Output();
    return std::move(*p);
  }

  static std::optional<int> WaitEnd(sandbox::Process& p, std::chrono::milliseconds limit = 20s) {
    std::optional<int> st;
    Eventually([&] { return (st = p.Status()).has_value(); }, limit);
    return st;
  }
};

TEST_F(UpdaterProgram, ServesSignedRequestsAndRefusesTheRest) {
  auto p = Start();
  EXPECT_EQ(ModeOf(SocketOf(p.Pid())), 0777u);
  EXPECT_EQ(ModeOf(kDir), 0755u);
  EXPECT_EQ(Method("version"), R"({"id":"t1","result":{"updater":"4.5.0"}})");
  EXPECT_EQ(Method("Status"), R"({"id":"t1","error":{"code":404,"message":"unknown method"}})");
  EXPECT_EQ(Method("version", std::nullopt, {"--unsigned"}), R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");
  EXPECT_EQ(Method("version", std::nullopt, {"--ts-offset", "-300"}), R"({"id":"t1","result":{"updater":"4.5.0"}})");
  EXPECT_EQ(Method("version", std::nullopt, {"--ts-offset", "-301"}),
            R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");
  EXPECT_EQ(Method("version", std::nullopt, {"--ts-offset", "301"}),
            R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");
  EXPECT_EQ(Method("version", std::nullopt, {"--key", "/dev/null"}),
            R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");
  EXPECT_EQ(Call({"--raw"}, "{\"id\":3,\"method\":\"version\"}\n"), R"({"error":{"code":400,"message":"bad json"}})");
  // A line of more than 2 MiB ends the connection without a reply.
  EXPECT_EQ(Call({"--raw"}, std::string((size_t{2} << 20) + 1, 'x') + "\n"), "EOF");
  EXPECT_EQ(Method("version"), R"({"id":"t1","result":{"updater":"4.5.0"}})");

  std::string log = ReadFile(kLog);
  EXPECT_TRUE(Contains(log, "] [INFO] (")) << log;
  EXPECT_TRUE(Contains(log, "linux: korvath-vek-updater starting, pid=" + std::to_string(p.Pid())));
  EXPECT_TRUE(Contains(log, "linux: listening on IPC socket"));
  EXPECT_TRUE(Contains(log, "Updater service 4.5.0 listening on \"" + SocketOf(p.Pid()) + "\""));
  EXPECT_TRUE(Contains(log, "request timestamp out of window: ts="));
  EXPECT_FALSE(Contains(log, "Kq7!zP2#mX9"));
  // No debug entries without the administration settings asking for them.
  EXPECT_FALSE(Contains(log, "[DEBG]")) << log;
}

TEST_F(UpdaterProgram, DebugLevelComesFromTheAdministrationSettings) {
  std::ofstream(kAdminConfig) << R"({"orgId":"o1","enableDebugLogging":true})";
  auto p = Start();
  EXPECT_TRUE(Eventually([] { return Contains(ReadFile(kLog), "[DEBG]"); })) << ReadFile(kLog);
  EXPECT_EQ(p.Stop(), 0);
  // Settings that do not parse as the record: info level.
  for (const char* text : {R"({"enableDebugLogging":"yes"})", "{", R"({"enableDebugLogging":false})"}) {
    SCOPED_TRACE(text);
    fs::remove(kLog);
    std::ofstream(kAdminConfig) << text;
    auto q = Start();
    EXPECT_TRUE(Contains(Method("status"), "\"phase\""));
    EXPECT_EQ(q.Stop(), 0);
    EXPECT_FALSE(Contains(ReadFile(kLog), "[DEBG]")) << ReadFile(kLog);
  }
}

TEST_F(UpdaterProgram, InstallEndsInTheStatusThatTheLockAllows) {
  auto p = Start();
  EXPECT_EQ(Method("install", R"({"path":"/nonexistent/pkg.deb"})"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_TRUE(Eventually([] { return StatusIs("error", "Install failed: installer not supported on linux"); }))
      << StatusResult();
  EXPECT_EQ(ModeOf(kLock), 0644u);
  // It is unlocked again.
  auto free = sandbox::Run({"flock", "-n", kLock, "true"});
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->Ok());

  // Params that do not parse, and no package from an earlier run.
  EXPECT_EQ(Method("install", "[1"), R"({"error":{"code":400,"message":"bad json"}})");  // not even a JSON line
  EXPECT_EQ(Method("install", R"({"path":5})"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_TRUE(Eventually([] { return StatusIs("error", "No downloaded package to install"); })) << StatusResult();
  EXPECT_TRUE(Contains(ReadFile(kLog), "install - error unmarshalling err: json: cannot unmarshal"));

  // Another process holds the installer lock.
  auto holder = sandbox::Process::Start({"flock", kLock, "sleep", "60"});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Eventually([] {
    auto r = sandbox::Run({"flock", "-n", kLock, "true"});
    return r && !r->Ok();
  }));
  EXPECT_EQ(Method("install", R"({"path":"/p.deb"})"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_TRUE(Eventually([] { return StatusIs("install", "Installer already running; skipping spawn"); }))
      << StatusResult();
  holder->Stop();

  // The file holds what status shows.
  auto file = json::Parse(ReadFile(kStatus));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["message"], "Installer already running; skipping spawn");
  EXPECT_EQ(ModeOf(kStatus), 0644u);
  EXPECT_TRUE(ReadFile(kStatus).starts_with("{\n  \"phase\": \"install\",\n  \"percent\": 0,"));
}

TEST_F(UpdaterProgram, PreInstallSignalWritesARootOnlyTokenFile) {
  auto p = Start();
  // An older file with a wider mode is replaced.
  fs::create_directories(kDir);
  std::ofstream(kRelaunch) << "old token that is longer";
  fs::permissions(kRelaunch, fs::perms(0755));
  EXPECT_EQ(Method("preInstallSignal", R"({"token":"tok-123"})"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_EQ(ReadFile(kRelaunch), "tok-123");
  EXPECT_EQ(ModeOf(kRelaunch), 0600u);
  EXPECT_EQ(Method("preInstallSignal", R"({})"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_EQ(ReadFile(kRelaunch), "");
  auto before = StatusResult();

  EXPECT_EQ(Method("preInstallSignal", R"({"token":7})"),
            R"({"id":"t1","error":{"code":400,"message":"json: cannot unmarshal number into field token of type string"}})");
  EXPECT_TRUE(StatusIs("error", "preInstallSignal - error unmarshalling"));
  EXPECT_EQ(Method("preInstallSignal"), R"({"id":"t1","error":{"code":400,"message":"unexpected end of JSON input"}})");
  EXPECT_FALSE(Contains(ReadFile(kLog), "tok-123"));
  EXPECT_EQ(before.value("phase", ""), "idle");
}

TEST_F(UpdaterProgram, ShutdownEndsTheProcessAfterWritingStopping) {
  auto p = Start();
  EXPECT_EQ(Method("shutdown"), R"({"id":"t1","result":{"ok":true}})");
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
  auto file = json::Parse(ReadFile(kStatus));
  ASSERT_TRUE(file) << ReadFile(kStatus);
  EXPECT_EQ((*file)["phase"], "stopping");
  EXPECT_EQ((*file)["message"], "Shutdown requested");
  EXPECT_TRUE(Contains(ReadFile(kLog), "shutdown RPC received; exiting old updater instance"));
  // The socket stays behind; the next instance shows the last state first.
  EXPECT_TRUE(fs::exists(SocketOf(p.Pid())));
  auto q = Start();
  EXPECT_TRUE(StatusIs("stopping", "Shutdown requested"));
}

TEST_F(UpdaterProgram, TerminateSignalRemovesTheSocketAndExitsZero) {
  auto p = Start();
  std::string sock = SocketOf(p.Pid());
  ASSERT_TRUE(fs::exists(sock));
  // A connection that stays open does not hold the end up.
  io::Fd idle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::kill(p.Pid(), SIGTERM);
  auto st = WaitEnd(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 0);
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(Contains(ReadFile(kLog), "linux: received shutdown signal"));
}

TEST_F(UpdaterProgram, NewerInstanceTakesOverAndTheOlderWritesStoppingAsItGoes) {
  auto first = Start();
  ASSERT_EQ(Method("install", R"({"path":"/p.deb"})"), R"({"id":"t1","result":{"ok":true}})");
  ASSERT_TRUE(Eventually([] { return StatusIs("error", "Install failed: installer not supported on linux"); }));

  auto second = Start();
  auto st = WaitEnd(first);
  ASSERT_TRUE(st) << ReadFile(kLog);
  EXPECT_EQ(ExitCode(*st), 0);
  EXPECT_TRUE(Contains(ReadFile(kLog), "Lost current IPC pointer; exiting in favor of newer instance"));
  // The older instance's last record is in the file, whole, as it left.
  auto file = json::Parse(ReadFile(kStatus));
  ASSERT_TRUE(file) << ReadFile(kStatus);
  EXPECT_EQ((*file)["phase"], "stopping");
  EXPECT_EQ((*file)["percent"], 0);
  EXPECT_EQ((*file)["message"], "Lost current IPC pointer; exiting in favor of newer instance");
  EXPECT_EQ(ModeOf(kStatus), 0644u);
  // The newer one serves through the pointer, from the record it read at its
  // start, and the older one's socket stays behind.
  EXPECT_TRUE(StatusIs("error", "Install failed: installer not supported on linux"));
  EXPECT_TRUE(fs::exists(SocketOf(first.Pid())));
}

TEST_F(UpdaterProgram, RunKilledMidWayIsShownAsInterrupted) {
  fs::create_directories(kDir);
  for (const char* phase : {"install", "check"}) {
    SCOPED_TRACE(phase);
    std::ofstream(kStatus, std::ios::trunc)
        << R"({"phase":")" << phase
        << R"(","percent":0,"message":"Installing update...","packageName":"p.deb","downloadPath":"/gone","updatedAt":5})";
    auto p = Start();
    auto r = StatusResult();
    EXPECT_EQ(r.value("phase", ""), "error");
    EXPECT_EQ(r.value("message", ""), std::string("Interrupted: the previous updater ended during ") + phase);
    EXPECT_EQ(r.value("packageName", ""), "p.deb");
    EXPECT_GT(r.value("updatedAt", int64_t{0}), 5);
    auto file = json::Parse(ReadFile(kStatus));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["phase"], "error");
    EXPECT_EQ(p.Stop(), 0);
  }
  // A downloadPath whose file is gone leaves no package to install.
  auto p = Start();
  EXPECT_EQ(Method("install"), R"({"id":"t1","result":{"ok":true}})");
  EXPECT_TRUE(Eventually([] { return StatusIs("error", "No downloaded package to install"); })) << StatusResult();
}

TEST_F(UpdaterProgram, InstallPhaseStaysWhileAnotherInstallerHoldsTheLock) {
  fs::create_directories(kDir);
  std::ofstream(kLock) << "";
  auto holder = sandbox::Process::Start({"flock", kLock, "sleep", "60"});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(Eventually([] {
    auto r = sandbox::Run({"flock", "-n", kLock, "true"});
    return r && !r->Ok();
  }));
  std::ofstream(kStatus)
      << R"({"phase":"install","percent":0,"message":"Installer already running; skipping spawn","updatedAt":5})";
  auto p = Start();
  EXPECT_TRUE(StatusIs("install", "Installer already running; skipping spawn"));
  EXPECT_EQ(StatusResult().value("updatedAt", int64_t{0}), 5);
}

TEST_F(UpdaterProgram, RequestKeyFileIsCreatedWhenMissingAndRefusedWhenBroken) {
  fs::remove(kKeyFile);
  auto p = Start();
  std::string key = ReadFile(kKeyFile);
  EXPECT_EQ(key.size(), 11u);
  EXPECT_EQ(ModeOf(kKeyFile), 0600u);
  EXPECT_FALSE(Contains(ReadFile(kLog), key));
  EXPECT_EQ(p.Stop(), 0);

  std::ofstream(kKeyFile, std::ios::trunc) << "short";
  auto q = sandbox::Process::Start({VEK_UPDATER_PROGRAM}, kProgramEnv);
  ASSERT_TRUE(q);
  auto st = WaitEnd(*q);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 1);
  EXPECT_TRUE(Contains(ReadFile(kLog), "unable to read the request key " + kKeyFile)) << ReadFile(kLog);
  EXPECT_FALSE(fs::exists(SocketOf(q->Pid())));
}

TEST_F(UpdaterProgram, ConnectionFloodUnderADescriptorLimitLeavesTheServiceWorking) {
  auto p = Start({"prlimit", "--nofile=64:64", VEK_UPDATER_PROGRAM});
  std::string sock = SocketOf(p.Pid());
  // A client that connected before the flood sends its request during it.
  const std::string go = "/run/updater-flood-go";
  auto early = sandbox::Process::Start({"/usr/bin/python3", kClientScript, "--wait-for", go, "--method", "install",
                                        "--params", R"({"path":"/p.deb"})"});
  ASSERT_TRUE(early);
  ASSERT_TRUE(Eventually([&] { return Contains(early->Output(), "connected"); })) << early->Output();

  auto dial = [&] {
    io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  };
  std::vector<io::Fd> flood;
  for (int i = 0; i < 200; ++i) {
    auto fd = dial();
    if (fd) flood.push_back(std::move(fd));
  }
  EXPECT_TRUE(Eventually([&] { return Contains(ReadFile(kLog), "descriptors free: closing new connections"); }))
      << ReadFile(kLog);
  // The descriptors the process keeps free let the install save its status
  // and take its lock while the flood holds every other one.
  std::ofstream(go) << "";
  auto st = WaitEnd(*early);
  ASSERT_TRUE(st);
  EXPECT_TRUE(Contains(early->Output(), R"({"id":"t1","result":{"ok":true}})")) << early->Output();
  std::string fileText;
  EXPECT_TRUE(Eventually([&] {
    fileText = ReadFile(kStatus);
    return Contains(fileText, "Install failed: installer not supported on linux");
  })) << fileText;

  flood.clear();
  EXPECT_TRUE(Eventually([] { return Contains(Method("version"), "4.5.0"); }));
  EXPECT_EQ(p.Status(), std::nullopt);
  // Each shortage is logged once, not once per refused connection.
  std::string log = ReadFile(kLog);
  size_t n = 0;
  for (size_t at = log.find("closing new connections"); at != std::string::npos;
       at = log.find("closing new connections", at + 1))
    ++n;
  EXPECT_LE(n, 3u) << log;
  EXPECT_EQ(p.Stop(), 0);
}

// Another user's connections: 1,100 that each send 2 MiB less one byte
// without a line feed, and 20 that send empty lines and never read a reply.
// The updater's threads stay its own few and the memory their lines hold
// stays within the budget of one user; a client of its own is answered
// throughout.
TEST_F(UpdaterProgram, AnotherUsersConnectionsCannotExhaustMemoryOrThreads) {
  // The sanitizer's quarantine would keep every freed buffer resident; the
  // figures are to show what the lines hold.
  std::vector<std::string> env = kProgramEnv;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  auto p = Start({VEK_UPDATER_PROGRAM}, env);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int probes;
  };
  const std::vector<Case> cases = {
      {"1,100 connections holding unfinished lines", {"hold", "1100", std::to_string((size_t{2} << 20) - 1)}, 60},
      {"20 connections that never read", {"noread", "20", std::to_string(size_t{1} << 20)}, 20},
  };
  // Line workers, the pointer watcher and the signal task, beside the
  // threads the process had before.
  constexpr long kThreadsMore = 4 + 2;
  // The line budget of one user, the first 64 KiB of each of its 64
  // connections, and room for the allocator and the sanitizer's shadow.
  constexpr long kRssMoreKiB = (16 << 10) + 64 * 64 + (24 << 10);
  // The bounds are over what the process used before the first case: the
  // allocator keeps what it once took.
  const ProcUse start = UseOf(p.Pid());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ProcUse before = UseOf(p.Pid());
    std::string stop = "/run/updater-attacker-stop-" + std::to_string(i);
    std::vector<std::string> argv = {"/usr/bin/python3", kAttackerScript, c.args[0], kPointer, stop};
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    auto attacker = sandbox::Process::Start(AsNobody(argv));
    ASSERT_TRUE(attacker);
    ASSERT_TRUE(Eventually([&] { return Contains(attacker->Output(), "connected"); })) << attacker->Output();
    ProcUse during;
    int answered = 0;
    for (int probe = 0; probe < c.probes; ++probe) {
      if (Method("version") == R"({"id":"t1","result":{"updater":"4.5.0"}})") ++answered;
      ProcUse now = UseOf(p.Pid());
      during.rssKiB = std::max(during.rssKiB, now.rssKiB);
      during.threads = std::max(during.threads, now.threads);
    }
    std::ofstream(stop) << "";
    EXPECT_TRUE(WaitEnd(*attacker)) << attacker->Output();
    EXPECT_TRUE(Contains(Method("version"), "4.5.0"));
    ProcUse after = UseOf(p.Pid());
    std::printf("%s: RSS %ld / %ld / %ld KiB, threads %ld / %ld / %ld (before / most during / after)\n", c.name,
                before.rssKiB, during.rssKiB, after.rssKiB, before.threads, during.threads, after.threads);
    EXPECT_EQ(answered, c.probes);
    EXPECT_LE(during.threads, start.threads + kThreadsMore);
    EXPECT_LE(during.rssKiB, start.rssKiB + kRssMoreKiB);
  }
  EXPECT_TRUE(Contains(ReadFile(kLog), "connections open for uid 65534: closing its new connections")) << ReadFile(kLog);
  EXPECT_EQ(p.Status(), std::nullopt);
}

// The attacker script in mode, as uid, with its arguments after the stop
// file's path.
std::vector<std::string> Attacker(uid_t uid, const std::string& mode, const std::string& stop,
                                  const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", kAttackerScript, mode, kPointer, stop};
  argv.insert(argv.end(), args.begin(), args.end());
  return AsUser(uid, argv);
}

// Root's signed version request whose params are a text of 200,000 bytes:
// a line beyond a connection's first 64 KiB.
std::string BigVersionRequest() {
  return Call({"--method", "version", "--params-stdin"}, "\"" + std::string(200'000, 'p') + "\"");
}

constexpr const char* kVersionReply = R"({"id":"t1","result":{"updater":"4.5.0"}})";

// Connections reset while their line is unfinished give back the line
// memory they drew: after 20 of them (900 KiB each) a user's 200 KB line is
// answered, and after five users did it, root's.
TEST_F(UpdaterProgram, ConnectionsResetMidLineGiveTheirLineMemoryBack) {
  auto p = Start();
  for (uid_t uid : {65534, 65533, 65532, 65531, 65530}) {
    SCOPED_TRACE(uid);
    auto r = sandbox::Run(Attacker(uid, "reset", "-", {"20", std::to_string(900 << 10), "200000"}),
                          {.input = std::nullopt, .env = {}, .timeout = std::chrono::minutes(4)});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->out, "taken 20\nreply {\"id\":\"big\",\"error\":{\"code\":401,\"message\":\"unauthorized\"}}\n")
        << r->err;
  }
  EXPECT_EQ(BigVersionRequest(), kVersionReply);
  EXPECT_EQ(p.Status(), std::nullopt);
}

// Attacker processes that run until their stop file appears.
class Attackers {
 public:
  explicit Attackers(std::string stop) : stop_(std::move(stop)) {}
  ~Attackers() { Stop(); }

  // Starts one as uid; true once its output shows ready.
  bool Start(uid_t uid, const std::string& mode, const std::vector<std::string>& args, const std::string& ready) {
    auto p = sandbox::Process::Start(Attacker(uid, mode, stop_, args));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    procs_.push_back(std::move(*p));
    auto& a = procs_.back();
    bool up = Eventually([&] { return Contains(a.Output(), ready); });
    EXPECT_TRUE(up) << a.Output();
    return up;
  }

  void Stop() {
    std::ofstream(stop_) << "";
    for (auto& a : procs_) EXPECT_TRUE(Eventually([&] { return a.Status().has_value(); })) << a.Output();
    procs_.clear();
  }

 private:
  std::string stop_;
  std::vector<sandbox::Process> procs_;
};

// Four users with 64 idle connections each hold all the connections that
// other users may hold together; root, the signed client, is still served.
// A user's 65th connection, and one more of a fifth user, are closed at once.
TEST_F(UpdaterProgram, RootIsServedWhileOtherUsersHoldAllTheirConnections) {
  auto p = Start();
  Attackers idle("/run/updater-idle-stop");
  auto probe = [](uid_t uid) {
    auto r = sandbox::Run(Attacker(uid, "probe", "-"));
    return r ? r->out : "run failed: " + r.error().Message();
  };
  ASSERT_TRUE(idle.Start(65534, "hold", {"64", "0"}, "connected 64"));
  EXPECT_EQ(probe(65534), "EOF\n");
  for (uid_t uid : {65533, 65532, 65531}) ASSERT_TRUE(idle.Start(uid, "hold", {"64", "0"}, "connected 64"));
  EXPECT_EQ(probe(65530), "EOF\n");
  EXPECT_TRUE(Eventually([] { return Contains(ReadFile(kLog), "256 connections open: closing new connections"); }))
      << ReadFile(kLog);
  EXPECT_TRUE(Contains(ReadFile(kLog), "64 connections open for uid 65534: closing its new connections"));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Method("version"), kVersionReply);
  EXPECT_TRUE(Contains(Method("status"), R"("phase":)"));
  EXPECT_EQ(BigVersionRequest(), kVersionReply);
  idle.Stop();
  EXPECT_EQ(p.Status(), std::nullopt);
}

// Four users whose unfinished lines draw all the line memory that other
// users may draw together: root's 200 KB line still finds memory.
TEST_F(UpdaterProgram, RootsLinesFindMemoryWhileOtherUsersHoldAllTheirs) {
  auto p = Start();
  Attackers fillers("/run/updater-fill-stop");
  // Beyond the first 64 KiB of each buffer: 16 lines of 1 MiB - 1 bytes in
  // buffers of 1 MiB and 16 of 128 KiB - 1 in buffers of 128 KiB draw
  // 16 x 960 KiB + 16 x 64 KiB, a user's whole 16 MiB.
  const std::vector<std::string> lines = {"16", std::to_string((1 << 20) - 1), "16", std::to_string((128 << 10) - 1)};
  for (uid_t uid : {65534, 65533, 65532, 65531}) ASSERT_TRUE(fillers.Start(uid, "fill", lines, "taken"));

  EXPECT_EQ(BigVersionRequest(), kVersionReply);
  fillers.Stop();
  EXPECT_EQ(p.Status(), std::nullopt);
}

// 40,000 unsigned requests from another user, fast enough to fill the log
// and both its backups if each were an entry: the entries of the start stay.
TEST_F(UpdaterProgram, UnsignedFloodLeavesTheStartUpEntriesInTheLog) {
  auto p = Start();
  auto flood = sandbox::Run(AsNobody({"/usr/bin/python3", kAttackerScript, "flood", kPointer, "-", "40000"}),
                            {.timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->out, "replies 40000\n") << flood->err;
  std::string log = ReadFile(kLog);
  EXPECT_TRUE(Contains(log, "linux: korvath-vek-updater starting, pid=" + std::to_string(p.Pid()))) << log.substr(0, 2000);
  EXPECT_TRUE(Contains(log, "Updater service 4.5.0 listening on")) << log.substr(0, 2000);
  size_t n = 0;
  for (size_t at = log.find("request timestamp out of window"); at != std::string::npos;
       at = log.find("request timestamp out of window", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Method("version"), R"({"id":"t1","result":{"updater":"4.5.0"}})");
}

}  // namespace
