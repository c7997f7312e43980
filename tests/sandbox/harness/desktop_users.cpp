#include "tests/sandbox/harness/desktop_users.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/sandbox/harness/sandbox.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

errors::Error append(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::app);
  f << line << '\n';
  // Flushed before the check, because a write error on buffered data would otherwise surface only
  // in the destructor, where it is lost.
  f.flush();
  if (!f) return errors::New("cannot append to " + path);
  return {};
}

// Add makes the bus listen here and RunAs points its commands here, so both must use this one
// path.
std::string busPath(uid_t uid) { return fmt::format("/run/user/{}/bus", uid); }

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

DesktopUsers::~DesktopUsers() {
  // Stopped one after another, each with 2 seconds of grace instead of the default 5.
  for (auto& b : buses_) b->Stop(std::chrono::seconds(2));
}

errors::Error DesktopUsers::AddGnomeSession(const std::string& name, uid_t uid, const std::string& dir,
                                            const std::string& loginctlStandin, const std::string& firstOnPath) {
  namespace fs = std::filesystem;
  const std::string tools = dir + "/bin";
  const std::string sessions = dir + "/loginctl";
  std::error_code ec;
  // Cleared because create_symlink fails when the link already exists, as it would on a second
  // call with the same dir.
  fs::remove_all(tools, ec);
  fs::create_directories(tools, ec);
  if (!ec) fs::create_directories(sessions, ec);
  if (!ec) fs::create_symlink(loginctlStandin, tools + "/loginctl", ec);
  if (ec) return errors::Errorf("desktop session tools under {}: {}", dir, ec.message());
  ::setenv("VEK_LOGINCTL_DIR", sessions.c_str(), 1);
  // Uid 1000 and name alice give "2  1000 alice seat0 tty2" after the indent. The 2 is the session
  // number and must match the file name session-2 below.
  std::ofstream(sessions + "/sessions") << fmt::format("      2  {} {} seat0 tty2\n", uid, name);
  std::ofstream(sessions + "/session-2") << "Desktop=ubuntu:GNOME\nState=active\n";
  if (auto user = Add(name, uid, true); !user) return user.error();
  if (auto err = WriteUtmp()) return err;
  const char* path = std::getenv("PATH");
  const std::string search = firstOnPath + ":" + tools + ":" + (path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  ::setenv("PATH", search.c_str(), 1);
  return {};
}

Result<DesktopUser> DesktopUsers::Add(const std::string& name, uid_t uid, bool withBus) {
  // Comes first because the steps below append to files in /etc and delete directories.
  if (auto err = CheckSandbox()) return Fail(err);
  if (!hostnameDone_) {
    char host[256] = {};
    // One byte less than the buffer is offered, so a cut-off name still ends in a zero byte.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
      if (auto err = append("/etc/hosts", fmt::format("127.0.1.1\t{}", host))) return Fail(err);
    }
    hostnameDone_ = true;
  }
  // The first user gets pts/1, the second pts/2.
  DesktopUser u{name, uid, "/run/vek-home/" + name, fmt::format("pts/{}", users_.size() + 1), withBus};
  // An earlier test of the same sandbox process may have added the user.
  if (::getpwnam(name.c_str()) == nullptr) {
    // For alice with uid 1000 the line is alice:x:1000:1000::/run/vek-home/alice:/bin/sh. A name
    // that already exists keeps its old entry, so add it again with the same uid only. The "!" in
    // the shadow line locks the password.
    if (auto err = append("/etc/passwd", fmt::format("{}:x:{}:{}::{}:/bin/sh", name, uid, uid, u.home))) return Fail(err);
    if (auto err = append("/etc/group", fmt::format("{}:x:{}:", name, uid))) return Fail(err);
    if (auto err = append("/etc/shadow", fmt::format("{}:!:19000::::::", name))) return Fail(err);
  }
  std::error_code ec;
  const std::string runtime = fmt::format("/run/user/{}", uid);
  for (const auto& dir : {u.home, runtime}) {
    // This also removes an old bus socket, which would otherwise end the wait below before the new
    // daemon listens.
    fs::remove_all(dir, ec);  // what an earlier test left there
    fs::create_directories(dir, ec);
    if (ec || ::chown(dir.c_str(), uid, uid) != 0 || ::chmod(dir.c_str(), 0700) != 0)
      return Fail(errors::New("cannot make " + dir));
  }
  if (withBus) {
    // The daemon runs as the user with an otherwise empty environment. --nofork keeps it in the
    // process tracked here; if it forked away, Status() would report an end and Stop() would miss
    // it.
    auto bus = Process::Start({"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                               "--clear-groups", "env", "-i", "HOME=" + u.home, "PATH=/usr/bin:/bin",
                               "XDG_RUNTIME_DIR=" + runtime, "dbus-daemon", "--session", "--nofork",
                               "--address=unix:path=" + busPath(uid)});
    if (!bus) return Fail(bus.error());
    // Owned from here on, so the failure return below stops the daemon too.
    auto p = std::make_unique<Process>(std::move(*bus));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!isSocket(busPath(uid))) {
      if (p->Status() || std::chrono::steady_clock::now() > deadline)
        return Fail(errors::New("session bus of " + name + " did not start: " + p->Output()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    buses_.push_back(std::move(p));
  }
  // Done last: a failed Add leaves no entry, and its terminal number goes to the next user.
  users_.push_back(u);
  return u;
}

errors::Error DesktopUsers::WriteUtmp() {
  std::vector<std::string> names;
  for (const auto& u : users_) names.push_back(u.name);
  return WriteUtmp(names);
}

// Terminals are numbered by position in names, so they match those given by Add only if names has
// the users in the order they were added.
errors::Error DesktopUsers::WriteUtmp(const std::vector<std::string>& names) {
  if (auto err = CheckSandbox()) return err;
  // A fresh file, then one record per login; who lists the records whose
  // process is alive, so they name this test's process.
  {
    std::ofstream f(_PATH_UTMP, std::ios::trunc);
    if (!f) return errors::New(std::string("cannot write ") + _PATH_UTMP);
  }
  ::chmod(_PATH_UTMP, 0664);
  if (::utmpname(_PATH_UTMP) != 0) return errors::New("utmpname failed");
  ::setutent();
  int n = 0;
  for (const auto& name : names) {
    struct utmp ut {};
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = ::getpid();
    std::string line = fmt::format("pts/{}", ++n);
    std::strncpy(ut.ut_line, line.c_str(), sizeof ut.ut_line);
    // pututline replaces a record with the same id, so each login needs its own: p1, p2 and so on.
    // With one shared id only the last user would remain.
    std::strncpy(ut.ut_id, fmt::format("p{}", n).c_str(), sizeof ut.ut_id);
    std::strncpy(ut.ut_user, name.c_str(), sizeof ut.ut_user);
    std::strncpy(ut.ut_host, ":0", sizeof ut.ut_host);
    ut.ut_tv.tv_sec = static_cast<int32_t>(std::time(nullptr));
    if (::pututline(&ut) == nullptr) {
      ::endutent();
      return errors::New("pututline failed: " + std::string(std::strerror(errno)));
    }
  }
  ::endutent();
  return {};
}

// The pointer goes into users_ and is invalid once a later Add makes the vector grow.
const DesktopUser* DesktopUsers::find(const std::string& name) const {
  for (const auto& u : users_)
    if (u.name == name) return &u;
  return nullptr;
}

// A non-zero exit comes back as an error, through Check. The bus address is set even for a user
// added without a bus; commands that need one then fail to connect.
Result<std::string> DesktopUsers::RunAs(const std::string& name, const std::vector<std::string>& argv) const {
  const DesktopUser* u = find(name);
  if (u == nullptr) return Fail(errors::New("no test user " + name));
  std::vector<std::string> cmd{"setpriv", fmt::format("--reuid={}", u->uid), fmt::format("--regid={}", u->uid),
                               "--clear-groups", "env", "-i", "HOME=" + u->home, "PATH=/usr/bin:/bin",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busPath(u->uid)};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return Check(cmd);
}

Result<std::string> DesktopUsers::GnomeProxy(const std::string& name, const std::string& key) const {
  // gsettings prints strings in quotes, so mode reads as 'none' with the quotes. Only keys of this
  // schema itself are reachable, not those of its children such as the http one.
  return RunAs(name, {"gsettings", "get", "org.gnome.system.proxy", key});
}

Result<std::string> DesktopUsers::KdeProxy(const std::string& name, const std::string& key) const {
  // The file is looked up under the user's HOME, which RunAs sets; env -i ensures that no
  // XDG_CONFIG_HOME of the test process redirects it.
  return RunAs(name, {"kreadconfig5", "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
}

}  // namespace sandbox
