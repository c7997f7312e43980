// The IPC peer check against a local user (nobody, uid 65534) who runs the
// desktop application's own executable, a stand-in copied to the fixed path,
// in ways that would hand its connection to code of their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ipc/peercheck.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/state/ping_state.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApp(vek::ipc::kDesktopAppExecutable);
constexpr char kAppDir[] = "/run/desktop-app";
constexpr char kCheckDir[] = "/run/peercheck";
constexpr char kListen[] = "/run/peercheck/admin.sock";
constexpr char kHelper[] = "/run/peercheck/attack.py";
constexpr char kServerSocket[] = "/etc/korvathvek/tmp/vek.vekadmind";
// A preloaded library that hides itself from the environment: as the local
// user's own file, and as root's in a directory of root's.
constexpr char kUserHook[] = "/run/desktop-app/hook.so";
constexpr char kRootHook[] = "/opt/hook/hook.so";
// A folder of the local user's.
constexpr char kUserLibs[] = "/run/peercheck/user-libs";

// A local user's tools: it drops to nobody itself.
//   traceme EXE ARGS...    runs EXE as its tracee
//   seize PID              attaches to the running process PID and keeps it going
//   patch EXE ARGS...      runs EXE as its child and, once it runs, writes a
//                          byte of its code back unchanged through
//                          /proc/<pid>/mem (a code page of its own from then
//                          on), then prints "patched"
//   fork-keep ADMIN LISTEN EXE ARGS...
//   pass-fd ADMIN LISTEN EXE ARGS...
//       connects to ADMIN, then becomes EXE (keeping the connection) while a
//       child of its own either keeps a copy (fork-keep) or is sent one over a
//       socket pair that it reads only later (pass-fd); the child then sends
//       "admin.connect" naming its own socket LISTEN and, when dialled back,
//       "authentication.setAccessToken". With ATTACK_JUNK=N it first makes N
//       connections that it closes at once, so that the one that counts is
//       accepted only after the exec.
//   exec-queued ADMIN LISTEN EXE ARGS...
//       connects to ADMIN with a descriptor that survives an exec, writes
//       "admin.connect" naming LISTEN, then becomes EXE
//   exec-dialled LISTEN EXE ARGS...
//       listens on LISTEN ("listening"), accepts the dial-back ("dialled
//       back") on a descriptor that survives an exec, writes the frame
//       ATTACK_REQUEST, then becomes EXE
//   steal PID LISTEN       takes a duplicate of each socket of process PID
//                          through a pidfd and, on the one that is
//                          connected, writes "admin.connect" naming LISTEN;
//                          then waits for the dial-back
//   junk ADMIN N           connects to ADMIN N times, closing each at once
//                          ("junk done"); it does not drop to nobody
constexpr char kHelperSource[] = R"PY(
import ctypes, os, socket, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SEIZE, WALL = 0, 7, 0x4206, 0x40000000

def say(m):
    sys.stdout.write(m + "\n")
    sys.stdout.flush()

def drop():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

def listen_at(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    ln = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ln.bind(path)
    ln.listen(4)
    return ln

def keep_going(pid):
    while True:
        _, st = os.waitpid(pid, WALL)
        if os.WIFEXITED(st) or os.WIFSIGNALED(st):
            return
        sig = os.WSTOPSIG(st)
        libc.ptrace(PTRACE_CONT, pid, None, ctypes.c_void_p(0 if sig == 5 else sig))

mode = sys.argv[1]
if mode == "traceme":
    drop()
    pid = os.fork()
    if pid == 0:
        libc.ptrace(PTRACE_TRACEME, 0, None, None)
        os.execv(sys.argv[2], sys.argv[2:])
    keep_going(pid)
elif mode == "patch":
    drop()
    exe = sys.argv[2]
    pid = os.fork()
    if pid == 0:
        os.execv(exe, sys.argv[2:])
    want = os.stat(exe)
    while True:
        try:
            got = os.stat("/proc/%d/exe" % pid)
            if (got.st_dev, got.st_ino) == (want.st_dev, want.st_ino):
                break
        except OSError:
            pass
        time.sleep(0.005)
    start = None
    for line in open("/proc/%d/maps" % pid):
        f = line.split(None, 5)
        if len(f) == 6 and "x" in f[1] and f[5].strip() == exe:
            start = int(f[0].split("-")[0], 16)
            break
    with open("/proc/%d/mem" % pid, "r+b", buffering=0) as m:
        m.seek(start)
        b = m.read(1)
        m.seek(start)
        m.write(b)
    say("patched")
    os.waitpid(pid, 0)
elif mode == "exec-queued":
    admin, listen, exe = sys.argv[2], sys.argv[3], sys.argv[4:]
    drop()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(admin)
    os.set_inheritable(s.fileno(), True)
    try:
        s.sendall(('{"type":"admin.connect","data":"%s"}\f' % listen).encode())
    except OSError:
        pass  # refused already; it becomes the application all the same
    os.execv(exe[0], exe)
elif mode == "exec-dialled":
    listen, exe = sys.argv[2], sys.argv[3:]
    drop()
    ln = listen_at(listen)
    say("listening")
    c, _ = ln.accept()
    os.set_inheritable(c.fileno(), True)
    say("dialled back")
    c.sendall((os.environ["ATTACK_REQUEST"] + "\f").encode())
    os.execv(exe[0], exe)
elif mode == "steal":
    pid, listen = int(sys.argv[2]), sys.argv[3]
    drop()
    ln = listen_at(listen)
    ln.settimeout(2)
    pidfd = os.pidfd_open(pid)
    sent = False
    for name in os.listdir("/proc/%d/fd" % pid):
        if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
            continue
        fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
        if fd < 0:
            continue
        s = socket.socket(fileno=fd)
        try:
            s.sendall(('{"type":"admin.connect","data":"%s"}\f' % listen).encode())
            sent = True
            break
        except OSError:
            s.close()
    say("attacker: sent" if sent else "attacker: nothing to send on")
    try:
        c, _ = ln.accept()
        say("attacker: dialled back")
    except Exception as e:
        say("attacker: refused (%s)" % e)
elif mode == "junk":
    for _ in range(int(sys.argv[3])):
        j = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        j.connect(sys.argv[2])
        j.close()
    say("junk done")
elif mode == "seize":
    drop()
    pid = int(sys.argv[2])
    if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
        say("seize failed: %d" % ctypes.get_errno())
        sys.exit(1)
    say("attached")
    keep_going(pid)
else:
    admin, listen, exe = sys.argv[2], sys.argv[3], sys.argv[4:]
    drop()
    # Connections that are closed at once but still wait in the queue hold
    # up the accept of the one that counts until after the exec.
    for _ in range(int(os.environ.get("ATTACK_JUNK", "0"))):
        j = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        j.connect(admin)
        j.close()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(admin)
    os.set_inheritable(s.fileno(), True)
    a, b = socket.socketpair()
    if os.fork() == 0:
        a.close()
        if mode == "pass-fd":
            s.close()
            b.send(b"c")  # this copy is gone
            time.sleep(1.5)
            _, fds, _, _ = socket.recv_fds(b, 16, 4)
            s = socket.socket(fileno=fds[0])
        else:
            b.recv(1)
            time.sleep(1.0)
        ln = listen_at(listen)
        ln.settimeout(2)
        try:
            s.sendall(('{"type":"admin.connect","data":"%s"}\f' % listen).encode())
            c, _ = ln.accept()
            say("attacker: dialled back")
            c.settimeout(4)
            c.recv(4096)
            c.sendall(b'{"type":"authentication.setAccessToken","data":"stolen"}\f')
            say("attacker: reply " + c.recv(4096).decode(errors="replace"))
        except Exception as e:
            say("attacker: refused (%s)" % e)
        os._exit(0)
    b.close()
    if mode == "pass-fd":
        a.recv(1)
        socket.send_fds(a, [b"x"], [s.fileno()])
    else:
        a.send(b"x")
    os.execv(exe[0], exe)
)PY";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Waits (bounded, for slow machines) until the process printed want.
bool WaitForOutput(const sandbox::Process& p, const std::string& want, std::chrono::seconds bound = 20s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (Contains(p.Output(), want)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True once the process runs the file at path.
bool WaitUntilRuns(pid_t pid, const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    struct stat got {};
    if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &got) == 0 && got.st_ino == want.st_ino &&
        got.st_dev == want.st_dev)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The desktop application's fixed path inside this sandbox's own mount
// namespace: a tmpfs over /opt holding a copy of the stand-in.
class PeerCheckBase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mount("vek-test-opt", "/opt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    InstallApp(kApp);
    fs::create_directories(kAppDir);
    fs::permissions(kAppDir, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(kCheckDir);
    fs::permissions(kCheckDir, fs::perms(0755));
    std::ofstream(kHelper) << kHelperSource;
    fs::permissions(kHelper, fs::perms(0644));
  }
  void TearDown() override { (void)::umount2("/opt", MNT_DETACH); }

  // The hook at path, owned by uid with mode.
  static void InstallHook(const std::string& path, uid_t uid, fs::perms mode) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::copy_file(VEK_PRELOAD_HOOK, path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    fs::permissions(path, mode);
  }

  // Where the application connects, once a user's program has become it,
  // and then waits: a listener that nobody serves.
  static constexpr char kIdle[] = "/run/peercheck/idle.sock";
  static void ListenIdle(io::Fd& out) {
    fs::remove(kIdle);
    auto ln = vek::ipc::ListenIPC(kIdle);
    ASSERT_TRUE(ln) << ln.error().Message();
    fs::permissions(kIdle, fs::perms(0666));
    out = std::move(*ln);
  }
  static std::vector<std::string> IdleApp() {
    return {kApp, "--admin", kIdle, "--listen", std::string(kAppDir) + "/app.sock"};
  }

  // The exec trick against the server's socket: the user's program that
  // will be dialled back listens (and, dialled back, writes request and
  // becomes the application); connections of another user's are queued to
  // hold up the accept; then the program that connects, writes
  // "admin.connect" naming the first one, and becomes the application. The
  // two processes, once the second runs the application.
  struct ExecTrick {
    std::optional<sandbox::Process> dialled, queued;
  };
  static void StartExecTrick(const std::string& request, ExecTrick& out) {
    ASSERT_NO_FATAL_FAILURE(ListenIdle(idle_));
    const std::vector<std::string> app = IdleApp();
    const std::string listen = std::string(kAppDir) + "/attacker.sock";
    std::vector<std::string> b = {"/usr/bin/python3", kHelper, "exec-dialled", listen};
    b.insert(b.end(), app.begin(), app.end());
    auto dialled = sandbox::Process::Start(b, {"ATTACK_REQUEST=" + request});
    ASSERT_TRUE(dialled) << dialled.error().Message();
    out.dialled.emplace(std::move(*dialled));
    ASSERT_TRUE(WaitForOutput(*out.dialled, "listening\n")) << out.dialled->Output();
    auto junk = sandbox::Process::Start({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "--",
                                         "/usr/bin/python3", kHelper, "junk", kServerSocket, "2000"});
    ASSERT_TRUE(junk) << junk.error().Message();
    ASSERT_TRUE(WaitForOutput(*junk, "junk done\n", 60s)) << junk->Output();
    std::vector<std::string> a = {"/usr/bin/python3", kHelper, "exec-queued", kServerSocket, listen};
    a.insert(a.end(), app.begin(), app.end());
    auto queued = sandbox::Process::Start(a);
    ASSERT_TRUE(queued) << queued.error().Message();
    out.queued.emplace(std::move(*queued));
    ASSERT_TRUE(WaitUntilRuns(out.queued->Pid(), kApp)) << out.queued->Output();
  }
  static inline io::Fd idle_;

  static void UserFolder(const std::string& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }

  static void InstallApp(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::copy_file(VEK_DESKTOP_STANDIN, path);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    fs::permissions(path, fs::perms(0755));
  }
};

// ---- the check itself, on a listener of the test's own ----

class PeerCheck : public PeerCheckBase {
 protected:
  void SetUp() override {
    PeerCheckBase::SetUp();
    fs::remove(kListen);
    auto ln = vek::ipc::ListenIPC(kListen);
    ASSERT_TRUE(ln) << ln.error().Message();
    listener_ = std::move(*ln);
    ASSERT_FALSE(vek::ipc::PreparePeerCheck(listener_.get()));
    fs::permissions(kListen, fs::perms(0666));
  }

  // The next connection, or an empty descriptor after a bound.
  io::Fd Accept(std::chrono::seconds bound = 20s) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) != 1) return {};
    return io::Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  static std::vector<std::string> App(const std::string& exe = kApp) {
    return {exe, "--admin", kListen, "--listen", std::string(kAppDir) + "/app.sock"};
  }

  // The application run by nobody with more variables in its environment.
  static std::vector<std::string> WithEnv(std::initializer_list<std::string> vars) {
    auto a = App();
    a.insert(a.begin(), vars);
    a.insert(a.begin(), "/usr/bin/env");
    return AsNobody(a);
  }

  Result<std::shared_ptr<vek::ipc::CheckedPeer>> Check(int fd) { return vek::ipc::CheckPeer(fd, {kApp, 5000ms, {}}); }

  io::Fd listener_;
};

TEST_F(PeerCheck, GenuineApplicationPassesAndIsRecheckedWhenTracedLater) {
  auto app = sandbox::Process::Start(AsNobody(App()));
  ASSERT_TRUE(app) << app.error().Message();
  io::Fd conn = Accept();
  ASSERT_TRUE(conn) << app->Output();
  auto peer = Check(conn.get());
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ((*peer)->uid(), 65534u);
  EXPECT_FALSE((*peer)->Recheck());

  // Its first frame, sent before the accept, comes through the guard.
  auto guarded = vek::ipc::GuardConnection(std::move(conn), *peer, std::chrono::seconds(10));
  ASSERT_TRUE(guarded) << guarded.error().Message();
  vek::ipc::BufferedReader reader(guarded->get());
  auto frame = reader.ReadFrame();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_TRUE(Contains(*frame, "admin.connect")) << *frame;

  // A tracer attached after the check is seen by the next recheck.
  auto tracer = sandbox::Process::Start({"/usr/bin/python3", kHelper, "seize", std::to_string(app->Pid())});
  ASSERT_TRUE(tracer) << tracer.error().Message();
  ASSERT_TRUE(WaitForOutput(*tracer, "attached\n")) << tracer->Output();
  auto err = (*peer)->Recheck();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Message(), "is traced by process")) << err.Message();
  tracer->Stop();
  app->Stop();
}

struct RefusedCase {
  std::string name;
  std::function<void()> arrange;                    // changes to the installation
  std::function<std::vector<std::string>()> argv;  // the process that connects
  std::string reason;                               // part of the refusal
  bool waitForExec = false;  // accept only once the connecting process runs the application
  std::string waitFor = {};  // accept only once the process printed this
};

TEST_F(PeerCheck, RefusesEveryProcessNotUnderTheApplicationsOwnControl) {
  const std::string other = "/opt/elsewhere/korvath-vek";
  const std::string listen = std::string(kAppDir) + "/attacker.sock";
  const std::vector<RefusedCase> cases = {
      // Loader variables that name what a user can change.
      {"LD_LIBRARY_PATH naming a folder that others can write", nullptr,
       [] { return WithEnv({"LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu:/tmp"}); },
       "dynamic-loader override LD_LIBRARY_PATH naming /tmp, which is writable by group or others"},
      {"LD_LIBRARY_PATH naming a folder of the user's", [] { UserFolder(kUserLibs); },
       [] { return WithEnv({std::string("LD_LIBRARY_PATH=") + kUserLibs}); },
       std::string("dynamic-loader override LD_LIBRARY_PATH naming ") + kUserLibs + ", which is not owned by root"},
      {"LD_LIBRARY_PATH through a link of root's to a folder of the user's",
       [] {
         UserFolder(kUserLibs);
         fs::create_directories("/opt/hook");
         fs::create_directory_symlink(kUserLibs, "/opt/hook/libs");
       },
       [] { return WithEnv({"LD_LIBRARY_PATH=/opt/hook/libs"}); }, std::string(kUserLibs) + ", which is not owned by root"},
      {"LD_LIBRARY_PATH naming the current folder", nullptr,
       [] { return WithEnv({"LD_LIBRARY_PATH=/usr/lib::/lib"}); },
       "dynamic-loader override LD_LIBRARY_PATH naming the current folder"},
      {"LD_AUDIT naming a relative path", nullptr, [] { return WithEnv({"LD_AUDIT=hooks/audit.so"}); },
       "dynamic-loader override LD_AUDIT naming hooks/audit.so, a path relative to the current folder"},
      {"LD_PRELOAD naming a file in a folder of the user's", [] { UserFolder(kUserLibs); },
       [] { return WithEnv({std::string("LD_PRELOAD=") + kUserLibs + "/missing.so"}); },
       std::string("dynamic-loader override LD_PRELOAD naming ") + kUserLibs + ", which is not owned by root"},
      // Preloaded code that leaves no trace in the environment is still seen
      // in what the kernel keeps of the process.
      {"a library of the user's that hides itself", [] { InstallHook(kUserHook, 65534, fs::perms(0755)); },
       [] { return WithEnv({std::string("LD_PRELOAD=") + kUserHook}); },
       std::string("it runs code from ") + kUserHook + ", which is not owned by root"},
      {"a library of root's that others can write", [] { InstallHook(kRootHook, 0, fs::perms(0757)); },
       [] { return WithEnv({std::string("LD_PRELOAD=") + kRootHook}); },
       std::string("it runs code from ") + kRootHook + ", which is writable by group or others"},
      {"a library of root's that maps code of a memfd", [] { InstallHook(kRootHook, 0, fs::perms(0755)); },
       [] { return WithEnv({std::string("LD_PRELOAD=") + kRootHook, "VEK_HOOK_MEMFD_CODE=1"}); },
       "it runs code from /memfd:code (deleted), which is not owned by root"},
      {"its code written to by its parent",
       nullptr,
       [] {
         auto a = App();
         a.insert(a.begin(), {"/usr/bin/python3", kHelper, "patch"});
         return a;
       },
       "has been written to since it was mapped", false, "patched\n"},
      {"traced", nullptr,
       [] {
         auto a = App();
         a.insert(a.begin(), {"/usr/bin/python3", kHelper, "traceme"});
         return a;
       },
       "is traced by process"},
      {"executable writable by its group", [] { fs::permissions(kApp, fs::perms(0775)); },
       [] { return AsNobody(App()); }, "writable by group or others"},
      {"executable writable by others", [] { fs::permissions(kApp, fs::perms(0757)); },
       [] { return AsNobody(App()); }, "writable by group or others"},
      {"executable not owned by root", [] { ASSERT_EQ(::chown(kApp.c_str(), 65534, 65534), 0); },
       [] { return AsNobody(App()); }, "not owned by root"},
      {"a copy at another path", [&] { InstallApp(other); }, [&] { return AsNobody(App(other)); },
       "is not the desktop application"},
      {"another program", nullptr,
       [] { return AsNobody({"/usr/bin/python3", "-c", "import socket,time; s=socket.socket(1); s.connect('" +
                                                           std::string(kListen) + "'); time.sleep(20)"}); },
       "is not the desktop application"},
      // The connecting process becomes the application while a child keeps
      // the connection.
      {"a child keeps the connection",
       nullptr,
       [&] {
         auto a = App();
         a.insert(a.begin(), {"/usr/bin/python3", kHelper, "fork-keep", kListen, listen});
         return a;
       },
       "also held by process", true},
      // The connection came through an exec while a copy went to a child
      // over a socket pair, to be taken up after the check.
      {"a copy passed on before the exec",
       nullptr,
       [&] {
         auto a = App();
         a.insert(a.begin(), {"/usr/bin/python3", kHelper, "pass-fd", kListen, listen});
         return a;
       },
       "not close-on-exec", true},
      // The process wrote to the connection before it became the
      // application, and was then accepted.
      {"a connection made before the exec", nullptr,
       [&] {
         auto a = App();
         a.insert(a.begin(), {"/usr/bin/python3", kHelper, "exec-queued", kListen, listen});
         return a;
       },
       "not close-on-exec", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallApp(kApp);
    if (c.arrange) c.arrange();
    auto p = sandbox::Process::Start(c.argv());
    ASSERT_TRUE(p) << p.error().Message();
    if (c.waitForExec) ASSERT_TRUE(WaitUntilRuns(p->Pid(), kApp)) << p->Output();
    if (!c.waitFor.empty()) ASSERT_TRUE(WaitForOutput(*p, c.waitFor)) << p->Output();
    io::Fd conn = Accept();
    ASSERT_TRUE(conn) << p->Output();
    auto peer = Check(conn.get());
    ASSERT_FALSE(peer) << "passed: " << p->Output();
    EXPECT_TRUE(Contains(peer.error().Message(), c.reason)) << peer.error().Message();
    p->Stop();
    // The stand-in's own later connection, if any, is not part of the case.
    while (Accept(0s)) {
    }
  }
}

// The application as its runtimes and the system run it: code compiled at
// run time, loader variables that are empty or name only what root alone
// controls.
TEST_F(PeerCheck, ServesTheApplicationAsItsRuntimesAndTheSystemRunIt) {
  struct ServedCase {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> argv;
  };
  auto jit = [](const std::string& how) {
    auto a = App();
    a.insert(a.end(), {"--jit", how});
    return AsNobody(a);
  };
  const std::vector<ServedCase> cases = {
      {"a regular expression compiled by PCRE2's JIT", nullptr, jit("pcre2")},
      {"code written to anonymous memory, then made executable", nullptr, jit("mmap")},
      {"a library of root's that maps code of its own", [] { InstallHook(kRootHook, 0, fs::perms(0755)); },
       WithEnv({std::string("LD_PRELOAD=") + kRootHook, "VEK_HOOK_ANON_CODE=1"})},
      {"a library of root's preloaded", [] { InstallHook(kRootHook, 0, fs::perms(0755)); },
       WithEnv({std::string("LD_PRELOAD=") + kRootHook})},
      {"empty loader variables", nullptr, WithEnv({"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="})},
      {"loader variables naming system folders and files", nullptr,
       WithEnv({"LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu;/usr/local/lib",
                "LD_PRELOAD=libpcre2-8.so.0 /nonexistent/hook.so", "LD_AUDIT=/nonexistent/audit.so"})},
      {"LD_LIBRARY_PATH naming the application's own folder", [] { fs::create_directories("/opt/hook/lib"); },
       WithEnv({"LD_LIBRARY_PATH=$ORIGIN/lib:${ORIGIN}:/opt/hook/lib/../lib"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    auto p = sandbox::Process::Start(c.argv);
    ASSERT_TRUE(p) << p.error().Message();
    io::Fd conn = Accept();
    ASSERT_TRUE(conn) << p->Output();
    auto peer = Check(conn.get());
    ASSERT_TRUE(peer) << peer.error().Message() << "\n" << p->Output();
    EXPECT_FALSE((*peer)->Recheck());
    p->Stop();
  }
}

// A connection whose descriptor the process had before it became the
// application, from either side: the connecting process wrote its
// "admin.connect" before it ran the application, or the listening one
// accepted the dial-back and wrote a request before it did.
TEST_F(PeerCheck, RefusesAConnectionMadeBeforeTheProcessRanTheApplication) {
  const std::string listen = std::string(kAppDir) + "/attacker.sock";
  io::Fd idle;
  ASSERT_NO_FATAL_FAILURE(ListenIdle(idle));
  const std::vector<std::string> app = IdleApp();

  {
    SCOPED_TRACE("connected");
    std::vector<std::string> a = {"/usr/bin/python3", kHelper, "exec-queued", kListen, listen};
    a.insert(a.end(), app.begin(), app.end());
    auto p = sandbox::Process::Start(a);
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(WaitUntilRuns(p->Pid(), kApp)) << p->Output();
    io::Fd conn = Accept();
    ASSERT_TRUE(conn);
    auto peer = Check(conn.get());
    ASSERT_FALSE(peer) << "passed: " << p->Output();
    EXPECT_TRUE(Contains(peer.error().Message(), "not close-on-exec")) << peer.error().Message();
    p->Stop();
  }
  {
    SCOPED_TRACE("dialled");
    std::vector<std::string> a = {"/usr/bin/python3", kHelper, "exec-dialled", listen};
    a.insert(a.end(), app.begin(), app.end());
    auto p = sandbox::Process::Start(a, {R"(ATTACK_REQUEST={"type":"authentication.setAccessToken","data":"stolen"})"});
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(WaitForOutput(*p, "listening\n")) << p->Output();
    auto dialled = vek::ipc::DialIPC(listen, 5000ms);
    ASSERT_TRUE(dialled) << dialled.error().Message();
    ASSERT_TRUE(WaitUntilRuns(p->Pid(), kApp)) << p->Output();
    auto peer = Check(dialled->get());
    ASSERT_FALSE(peer) << "passed: " << p->Output();
    EXPECT_TRUE(Contains(peer.error().Message(), "not close-on-exec")) << peer.error().Message();
    p->Stop();
  }
}

// A copy sent over another socket before the exec and taken up only after
// the check is invisible to the check; the guard refuses what it writes.
TEST_F(PeerCheck, GuardRefusesDataFromACopyPassedOnAfterTheCheck) {
  const std::string listen = std::string(kAppDir) + "/attacker.sock";
  auto a = App();
  a.insert(a.end(), {"--connects", "0"});
  auto p = sandbox::Process::Start(AsNobody(a));
  ASSERT_TRUE(p) << p.error().Message();
  io::Fd conn = Accept();
  ASSERT_TRUE(conn);
  auto peer = Check(conn.get());
  ASSERT_TRUE(peer) << peer.error().Message();
  auto guarded = vek::ipc::GuardConnection(std::move(conn), *peer, std::chrono::seconds(10));
  ASSERT_TRUE(guarded) << guarded.error().Message();

  // A process of the same user takes a duplicate of the checked connection
  // and writes "admin.connect" on it; the guard ends the connection instead
  // of passing it on.
  auto thief = sandbox::Process::Start({"/usr/bin/python3", kHelper, "steal", std::to_string(p->Pid()), listen});
  ASSERT_TRUE(thief) << thief.error().Message();
  pollfd pf{guarded->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 20000), 1) << thief->Output();
  char buf[256];
  EXPECT_EQ(::read(guarded->get(), buf, sizeof(buf)), 0) << "data of another process came through";
  EXPECT_TRUE(WaitForOutput(*thief, "attacker: sent\n")) << thief->Output();
  EXPECT_TRUE(WaitForOutput(*thief, "attacker: refused")) << thief->Output();
  p->Stop();
}

// ---- the IPC server with the check in place ----

class IPCPeerCheck : public PeerCheckBase {
 protected:
  void SetUp() override {
    PeerCheckBase::SetUp();
    fs::create_directories("/etc/korvathvek/tmp");
    server_ = vek::ipc::NewServer({std::string(vek::ipc::kServerID), std::string(vek::ipc::kAppSpace),
                                   "/etc/korvathvek/tmp"},
                                  vek::state::NewPingState(1h), vek::system::NewService());
    server_->RegisterHandler("authentication.setAccessToken",
                             [this](const context::Context&, const vek::ipc::Request& req) {
                               ++tokensSet_;
                               lastToken_ = req.data ? req.data->dump() : "";
                               return vek::ipc::SuccessResponse("ok");
                             });
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { startErr_ = server_->Start(ctx_); });
    auto until = std::chrono::steady_clock::now() + 20s;
    struct stat st {};
    while (!(::stat(kServerSocket, &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0666) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
  }
  void TearDown() override {
    cancel_();
    thread_.join();
    EXPECT_FALSE(startErr_) << startErr_.Message();
    PeerCheckBase::TearDown();
  }

  std::shared_ptr<vek::ipc::Server> server_;
  std::atomic<int> tokensSet_{0};
  std::string lastToken_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
  errors::Error startErr_;
};

TEST_F(IPCPeerCheck, GenuineApplicationOfALocalUserIsServed) {
  auto app = sandbox::Process::Start(
      AsNobody({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/app.sock", "--request",
                R"({"type":"authentication.setAccessToken","data":"mine"})"}));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(
      *app, "instance1: {\"type\":\"authentication.setAccessToken\",\"data\":{\"data\":\"ok\"}}\n"))
      << app->Output();
  EXPECT_EQ(tokensSet_, 1);
  EXPECT_EQ(lastToken_, "\"mine\"");
}

// The application whose runtime compiles code as it runs, started with a
// loader variable that names a system folder: served.
TEST_F(IPCPeerCheck, ApplicationThatCompilesCodeAtRunTimeIsServed) {
  auto app = sandbox::Process::Start(
      AsNobody({"/usr/bin/env", "LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu", kApp, "--jit", "pcre2", "--admin",
                kServerSocket, "--listen", std::string(kAppDir) + "/app.sock", "--request",
                R"({"type":"authentication.setAccessToken","data":"jit"})"}));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(
      *app, "instance1: {\"type\":\"authentication.setAccessToken\",\"data\":{\"data\":\"ok\"}}\n"))
      << app->Output();
  EXPECT_EQ(lastToken_, "\"jit\"");
}

// A package upgrade replaces the executable while the application runs: the
// running instance goes on being served, and a new instance of the new
// version is checked at its own connection and served too.
TEST_F(IPCPeerCheck, AnInstanceServedBeforeAnInPlaceUpgradeIsStillServed) {
  const std::string ok = "{\"type\":\"authentication.setAccessToken\",\"data\":{\"data\":\"ok\"}}\n";
  auto app = sandbox::Process::Start(
      AsNobody({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/app.sock", "--request",
                R"({"type":"authentication.setAccessToken","data":"before"})", "--signal-request",
                R"({"type":"authentication.setAccessToken","data":"after"})"}));
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_TRUE(WaitForOutput(*app, "instance1: " + ok)) << app->Output();

  // As a package manager installs the new version: a new file renamed
  // over the old one.
  const std::string next = kApp + ".dpkg-new";
  fs::copy_file(VEK_DESKTOP_STANDIN, next);
  ASSERT_EQ(::chown(next.c_str(), 0, 0), 0);
  fs::permissions(next, fs::perms(0755));
  fs::rename(next, kApp);

  ASSERT_EQ(::kill(app->Pid(), SIGUSR1), 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (lastToken_ != "\"after\"" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lastToken_, "\"after\"") << app->Output();
  EXPECT_FALSE(Contains(app->Output(), "instance1: closed")) << app->Output();

  auto later = sandbox::Process::Start(
      AsNobody({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/later.sock", "--request",
                R"({"type":"authentication.setAccessToken","data":"new version"})"}));
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_TRUE(WaitForOutput(*later, "instance1: " + ok)) << later->Output();
  EXPECT_EQ(lastToken_, "\"new version\"");
  app->Stop();
}

// The exec trick: a program of the user's connects with a descriptor that
// survives an exec, writes "admin.connect", and becomes the application,
// accepted only then (connections of another user's queued before it hold
// up the accept); the socket it names is the user's program that, dialled
// back, writes a request and becomes the application too. Neither half is
// served: the program is never dialled back, and no request reaches a
// handler.
TEST_F(IPCPeerCheck, DataWrittenBeforeTheProcessRanTheApplicationIsNeverServed) {
  ExecTrick trick;
  ASSERT_NO_FATAL_FAILURE(StartExecTrick(R"({"type":"authentication.setAccessToken","data":"stolen"})", trick));

  // The user's genuine application, connected after the trick, is checked
  // after it and served.
  auto genuine = sandbox::Process::Start(
      AsNobody({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/genuine.sock"}));
  ASSERT_TRUE(genuine) << genuine.error().Message();
  EXPECT_TRUE(WaitForOutput(*genuine, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n", 60s))
      << genuine->Output();
  EXPECT_FALSE(Contains(trick.dialled->Output(), "dialled back")) << trick.dialled->Output();
  EXPECT_EQ(tokensSet_, 0);
}

// A user holding many descriptors makes the check of its own connections
// slow: the application of another user is checked beside them, not after.
TEST_F(IPCPeerCheck, OneUsersDescriptorsDoNotHoldUpAnotherUsersApplication) {
  constexpr int kHolders = 10, kEach = 19900, kInstances = 30;
  std::vector<sandbox::Process> holders;
  for (int i = 0; i < kHolders; ++i) {
    auto h = sandbox::Process::Start(
        {"/usr/bin/prlimit", "--nofile=20000:20000", "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
         "--clear-groups", "--", "/usr/bin/python3", "-c",
         "import os,sys,time\nfds=[os.dup(0) for _ in range(" + std::to_string(kEach) +
             ")]\nprint('holding',flush=True)\ntime.sleep(600)"});
    ASSERT_TRUE(h) << h.error().Message();
    holders.push_back(std::move(*h));
  }
  for (auto& h : holders) ASSERT_TRUE(WaitForOutput(h, "holding\n", 60s)) << h.Output();

  // The user's own instances, all at once.
  std::vector<sandbox::Process> instances;
  for (int i = 0; i < kInstances; ++i) {
    auto p = sandbox::Process::Start(AsNobody(
        {kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/many" + std::to_string(i) + ".sock"}));
    ASSERT_TRUE(p) << p.error().Message();
    instances.push_back(std::move(*p));
  }
  for (auto& p : instances) ASSERT_TRUE(WaitUntilRuns(p.Pid(), kApp)) << p.Output();

  auto other = sandbox::Process::Start(
      {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--", kApp, "--admin", kServerSocket,
       "--listen", std::string(kAppDir) + "/other.sock", "--request",
       R"({"type":"authentication.setAccessToken","data":"other"})"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(WaitForOutput(
      *other, "instance1: {\"type\":\"authentication.setAccessToken\",\"data\":{\"data\":\"ok\"}}\n"))
      << other->Output();
  for (auto& p : instances) p.Stop();
  for (auto& h : holders) h.Stop();
}

// The application of a local user with a library of theirs preloaded that
// took its LD_PRELOAD entry out of the environment: its connection is closed
// unanswered, and its request never reaches a handler.
TEST_F(IPCPeerCheck, ApplicationWithAHiddenPreloadedLibraryIsNeverServed) {
  InstallHook(kUserHook, 65534, fs::perms(0755));
  auto app = sandbox::Process::Start(AsNobody(
      {"/usr/bin/env", std::string("LD_PRELOAD=") + kUserHook, kApp, "--admin", kServerSocket, "--listen",
       std::string(kAppDir) + "/app.sock", "--request", R"({"type":"authentication.setAccessToken","data":"stolen"})"}));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_TRUE(WaitForOutput(*app, "admin: closed\n")) << app->Output();
  EXPECT_FALSE(Contains(app->Output(), "instance1:")) << app->Output();
  EXPECT_EQ(tokensSet_, 0);
  app->Stop();
}

// The connecting process becomes the application while its child keeps the
// connection and asks for the dial-back: whether the accept comes before the
// exec or, behind a queue of junk connections, after it, the child is never
// dialled back and no request of it is served.
TEST_F(IPCPeerCheck, ChildThatKeepsTheConnectionIsNeverServed) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string listen = std::string(kAppDir) + "/attacker.sock";
    auto p = sandbox::Process::Start({"/usr/bin/python3", kHelper, "fork-keep", kServerSocket, listen, kApp,
                                      "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/app.sock"},
                                     {"ATTACK_JUNK=" + std::to_string(attempt == 0 ? 0 : 2000)});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(WaitForOutput(*p, "attacker: ")) << p->Output();
    EXPECT_TRUE(Contains(p->Output(), "attacker: refused")) << p->Output();
    EXPECT_FALSE(Contains(p->Output(), "attacker: dialled back")) << p->Output();
    p->Stop();
  }
  EXPECT_EQ(tokensSet_, 0);
}

// Every answered "admin.connect" makes one instance connection with a thread
// of its own: past the bound the server answers no more of them, and a slot
// comes back once its connection has ended.
TEST_F(IPCPeerCheck, InstanceConnectionsAreBounded) {
  const size_t extra = 6;
  auto app = sandbox::Process::Start({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/many.sock",
                                      "--connects", std::to_string(vek::ipc::kMaxInstanceConnections + extra)});
  ASSERT_TRUE(app) << app.error().Message();
  const std::string last = fmt::format("instance{}: {{\"type\":\"appInstance.connect\",\"data\":\"ok\"}}\n",
                                       vek::ipc::kMaxInstanceConnections);
  ASSERT_TRUE(WaitForOutput(*app, last)) << app->Output();
  std::this_thread::sleep_for(500ms);  // room for answers past the bound, which must not come
  auto count = [](const std::string& out, const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  std::string out = app->Output();
  EXPECT_EQ(count(out, "admin: {\"type\":\"admin.connect\",\"data\":\"ok\"}"), vek::ipc::kMaxInstanceConnections);
  EXPECT_EQ(count(out, "\"type\":\"appInstance.connect\""), vek::ipc::kMaxInstanceConnections);
  app->Stop();

  // The slots come back when the connections end.
  auto later = sandbox::Process::Start({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/later.sock"});
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_TRUE(WaitForOutput(*later, "instance1: {\"type\":\"appInstance.connect\",\"data\":\"ok\"}\n"))
      << later->Output();
}

// ---- the administration service itself ----

// The exec trick against vek-admind as it runs: the request that the user's
// program wrote before it became the application would change the service's
// settings (the management host it later trusts). It is never served.
class AdmindPeerCheck : public PeerCheckBase {
 protected:
  void SetUp() override {
    PeerCheckBase::SetUp();
    fs::remove(kServerSocket);
    auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, {"IS_DEV=0", "HOME=/root"});
    ASSERT_TRUE(p) << p.error().Message();
    admind_.emplace(std::move(*p));
    auto until = std::chrono::steady_clock::now() + 60s;
    struct stat st {};
    while (!(::stat(kServerSocket, &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0666) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << admind_->Output();
  }
  void TearDown() override {
    if (admind_) admind_->Stop(20s);
    PeerCheckBase::TearDown();
  }
  std::optional<sandbox::Process> admind_;
};

TEST_F(AdmindPeerCheck, TheExecTrickChangesNoSetting) {
  const std::string settings = "/etc/korvathvek/vek-admind.json";
  ExecTrick trick;
  ASSERT_NO_FATAL_FAILURE(StartExecTrick(
      R"({"type":"settings.setConfiguration","data":{"helmDeckUrl":"https://attacker.test"}})", trick));

  // The user's genuine application, checked after the trick, is served.
  auto genuine = sandbox::Process::Start(
      AsNobody({kApp, "--admin", kServerSocket, "--listen", std::string(kAppDir) + "/genuine.sock", "--request",
                R"({"type":"ping","data":{"proxy":""}})"}));
  ASSERT_TRUE(genuine) << genuine.error().Message();
  EXPECT_TRUE(WaitForOutput(*genuine, "instance1: {\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\n", 60s))
      << genuine->Output();
  EXPECT_FALSE(Contains(trick.dialled->Output(), "dialled back")) << trick.dialled->Output();
  std::ifstream in(settings);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(Contains(saved, "attacker.test")) << saved;
}

}  // namespace
