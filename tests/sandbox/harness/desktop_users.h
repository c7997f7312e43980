// Desktop users for sandbox tests: test users in the sandbox's own /etc
// (homes under /run), each optionally with a session bus at
// /run/user/<uid>/bus (dbus-daemon started as that user, so that gsettings
// reaches dconf through it), logged in through utmp records that `who`
// reads, and a way to run a desktop tool as one of them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "tests/sandbox/harness/command.h"

namespace sandbox {

struct DesktopUser {
  std::string name;
  uid_t uid = 0;
  std::string home;
  std::string tty;  // the utmp line, "pts/1"
  bool withBus = false;
};

class DesktopUsers {
 public:
  DesktopUsers() = default;
  DesktopUsers(const DesktopUsers&) = delete;
  DesktopUsers& operator=(const DesktopUsers&) = delete;
  // Stops the session buses.
  ~DesktopUsers();

  // Adds user `name` (uid and gid uid) with a home under /run/vek-home and,
  // with withBus, a running session bus. The first call also makes the
  // sandbox's host name resolve, so that sudo prints no warning. Only inside
  // the sandbox.
  Result<DesktopUser> Add(const std::string& name, uid_t uid, bool withBus);
  // Replaces the utmp file with one login record (USER_PROCESS) per user
  // added, or of the given names (names need not be users), so that `who`
  // lists them.
  errors::Error WriteUtmp();
  errors::Error WriteUtmp(const std::vector<std::string>& names);
  // Runs a tool as the user on the user's session bus, the way a desktop
  // session would; returns standard output.
  Result<std::string> RunAs(const std::string& name, const std::vector<std::string>& argv) const;
  // A gsettings key of org.gnome.system.proxy as the user reads it ("'auto'").
  Result<std::string> GnomeProxy(const std::string& name, const std::string& key) const;
  // A key of kioslaverc's "Proxy Settings" group as the user reads it.
  Result<std::string> KdeProxy(const std::string& name, const std::string& key) const;

  // A GNOME session of a new user `name` (with a session bus) that the
  // loginctl stand-in lists as session 2 on seat0, logged in through utmp.
  // The stand-in is linked into dir/bin, its session files go to
  // dir/loginctl (VEK_LOGINCTL_DIR), and PATH becomes firstOnPath, then
  // dir/bin, then the PATH as it was.
  errors::Error AddGnomeSession(const std::string& name, uid_t uid, const std::string& dir,
                                const std::string& loginctlStandin, const std::string& firstOnPath);

  const std::vector<DesktopUser>& Users() const { return users_; }

 private:
  const DesktopUser* find(const std::string& name) const;

  std::vector<DesktopUser> users_;
  std::vector<std::unique_ptr<Process>> buses_;
  bool hostnameDone_ = false;
};

}  // namespace sandbox
