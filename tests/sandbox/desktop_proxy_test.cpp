// Desktop proxy settings against the real desktop tools: gsettings with the
// dconf back-end and kwriteconfig5/kreadconfig5, run through sudo for test
// users with their own session buses, `who` over a utmp file the test
// writes. Only loginctl (it needs logind) and nmcli (NetworkManager) are
// stand-ins.
#include "cmd/vekwgs/desktop_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/exec/exec.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;

// A URL with the characters a shell or a command line would split or
// interpret.
const std::string kOddURL = "http://127.0.0.1:9/pac file.js?a=1&b=2;c=it's";

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DesktopProxy : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = "/run/desktop-proxy-test";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/loginctl");
    fs::create_symlink(VEK_LOGINCTL_STANDIN, dir_ + "/bin/loginctl");
    ::setenv("VEK_LOGINCTL_DIR", (dir_ + "/loginctl").c_str(), 1);
    exec::SetSearchPath(dir_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    wgs::setDesktopToolTimeout(std::chrono::seconds(10));
    for (auto [name, uid, bus] : {std::tuple{"dpalice", 61001, true}, {"dpbob", 61002, true}, {"dpcarol", 61003, false}}) {
      auto u = users_.Add(name, uid, bus);
      ASSERT_TRUE(u) << u.error().Message();
    }
    ASSERT_FALSE(users_.WriteUtmp());
    Desktop("ubuntu:GNOME");
  }
  void TearDown() override {
    exec::SetSearchPath(std::nullopt);
    wgs::setDesktopToolTimeout(std::chrono::seconds(5));
  }

  // One active session whose desktop is name.
  void Desktop(const std::string& name) {
    WriteFile(dir_ + "/loginctl/sessions", "      2  61001 dpalice seat0 tty2\n");
    WriteFile(dir_ + "/loginctl/session-2", "Desktop=" + name + "\nState=active\n");
  }
  std::string Gnome(const std::string& user, const std::string& key) {
    auto v = users_.GnomeProxy(user, key);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : "";
  }
  std::string Kde(const std::string& user, const std::string& key) {
    auto v = users_.KdeProxy(user, key);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : "";
  }
  void SetGnome(const std::string& user, const std::string& key, const std::string& value) {
    auto r = users_.RunAs(user, {"gsettings", "set", "org.gnome.system.proxy", key, value});
    ASSERT_TRUE(r) << r.error().Message();
  }
  bool AutoDiscovery() {
    auto r = wgs::GetAutoDiscoveryStatus();
    EXPECT_TRUE(r) << r.error().Message();
    return r && *r;
  }
  wgs::ProxyConfig AutoProxy() {
    auto r = wgs::getAutoProxyConfig();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : wgs::ProxyConfig{};
  }

  std::string dir_;
  sandbox::DesktopUsers users_;
};

// GNOME: every user with a desktop gets the PAC URL (as one argument, shell
// characters and all) and automatic mode; a logged-in user without a session
// bus is passed over; Disable, automatic discovery and its restoring follow.
TEST_F(DesktopProxy, GnomeEveryUserFollowsEnableAndDisable) {
  EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), "GNOME");
  // The session list is asked for with the root's session bus and display.
  EXPECT_NE(ReadFile(dir_ + "/loginctl/calls")
                .find("list-sessions --no-legend|DISPLAY=:0|DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus\n"),
            std::string::npos);
  EXPECT_FALSE(AutoDiscovery());
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{false, "", "autoproxyurl"}));

  auto err = wgs::EnablePAC(kOddURL, "");
  ASSERT_FALSE(err) << err.Message();
  for (const char* u : {"dpalice", "dpbob"}) {
    EXPECT_EQ(Gnome(u, "mode"), "'auto'\n") << u;
    EXPECT_EQ(Gnome(u, "autoconfig-url"), "\"" + kOddURL + "\"\n") << u;
  }
  EXPECT_FALSE(AutoDiscovery());
  // gsettings prints a text with a single quote in double quotes; only
  // single quotes at the ends are taken off.
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{true, "\"" + kOddURL + "\"", "autoproxyurl"}));
  ASSERT_FALSE(wgs::EnablePAC("http://127.0.0.1:9/proxy.pac"));
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{true, "http://127.0.0.1:9/proxy.pac", "autoproxyurl"}));

  ASSERT_FALSE(wgs::DisablePAC());
  for (const char* u : {"dpalice", "dpbob"}) {
    EXPECT_EQ(Gnome(u, "mode"), "'none'\n") << u;
    EXPECT_EQ(Gnome(u, "autoconfig-url"), "''\n") << u;
  }
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{false, "", "autoproxyurl"}));

  // Automatic discovery: automatic mode without a URL, which also reads as
  // an enabled setting with an empty URL.
  ASSERT_FALSE(wgs::SetAutoDiscoveryStatus("", "on"));
  EXPECT_EQ(Gnome("dpbob", "mode"), "'auto'\n");
  EXPECT_TRUE(AutoDiscovery());
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{true, "", "autoproxyurl"}));
  ASSERT_FALSE(wgs::SetAutoDiscoveryStatus("", "off"));
  EXPECT_EQ(Gnome("dpbob", "mode"), "'none'\n");

  // Restoring: with automatic discovery on before, it comes back on.
  ASSERT_FALSE(wgs::EnablePAC("http://127.0.0.1:9/pac"));
  ASSERT_FALSE(wgs::DisableVEKAutoProxy(true));
  for (const char* u : {"dpalice", "dpbob"}) {
    EXPECT_EQ(Gnome(u, "mode"), "'auto'\n") << u;
    EXPECT_EQ(Gnome(u, "autoconfig-url"), "''\n") << u;
  }
  ASSERT_FALSE(wgs::EnablePAC("http://127.0.0.1:9/pac"));
  ASSERT_FALSE(wgs::DisableVEKAutoProxy(false));
  EXPECT_EQ(Gnome("dpalice", "mode"), "'none'\n");
  EXPECT_FALSE(AutoDiscovery());
}

// The reading comes from the first user in automatic mode; the others are
// not consulted.
TEST_F(DesktopProxy, GnomeReadingComesFromTheUserInAutomaticMode) {
  SetGnome("dpalice", "mode", "none");
  SetGnome("dpbob", "mode", "auto");
  SetGnome("dpbob", "autoconfig-url", "http://127.0.0.1:9/bob.pac");
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{true, "http://127.0.0.1:9/bob.pac", "autoproxyurl"}));
  EXPECT_FALSE(AutoDiscovery());
  SetGnome("dpbob", "autoconfig-url", "");
  EXPECT_TRUE(AutoDiscovery());
}

// KDE: the kioslaverc keys (read back with kreadconfig5) and, best effort,
// the GNOME keys; a URL that starts with '-' stays a value.
TEST_F(DesktopProxy, KdeFormThroughKioslaverc) {
  for (const char* name : {"KDE", "plasma"}) {
    Desktop(name);
    EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), "KDE") << name;
  }
  EXPECT_FALSE(AutoDiscovery());
  EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{false, "", "autoproxyurl"}));

  for (const std::string& url : {kOddURL, std::string("--help")}) {
    auto err = wgs::EnablePAC(url);
    ASSERT_FALSE(err) << err.Message();
    for (const char* u : {"dpalice", "dpbob"}) {
      EXPECT_EQ(Kde(u, "ProxyType"), "2\n") << u;
      EXPECT_EQ(Kde(u, "Proxy Config Script"), url + "\n") << u;
      EXPECT_EQ(Gnome(u, "mode"), "'auto'\n") << u;
    }
    EXPECT_EQ(AutoProxy(), (wgs::ProxyConfig{true, url, "autoproxyurl"}));
    EXPECT_FALSE(AutoDiscovery());
  }

  ASSERT_FALSE(wgs::SetAutoDiscoveryStatus("", "on"));
  EXPECT_EQ(Kde("dpbob", "ProxyType"), "3\n");
  EXPECT_TRUE(AutoDiscovery());
  // Type 3 is not a PAC script.
  EXPECT_FALSE(AutoProxy().Enabled);

  ASSERT_FALSE(wgs::DisableVEKAutoProxy(false));
  for (const char* u : {"dpalice", "dpbob"}) {
    EXPECT_EQ(Kde(u, "ProxyType"), "0\n") << u;
    EXPECT_EQ(Kde(u, "Proxy Config Script"), "\n") << u;
    EXPECT_EQ(Gnome(u, "mode"), "'none'\n") << u;
    EXPECT_EQ(Gnome(u, "autoconfig-url"), "''\n") << u;
  }
  EXPECT_FALSE(AutoDiscovery());
}

// Which desktop a session list names.
TEST_F(DesktopProxy, DesktopDetection) {
  struct Case {
    const char* what;
    std::string sessions;
    std::vector<std::pair<std::string, std::string>> shows;  // id, reply
    const char* want;
  };
  const Case cases[] = {
      {"ubuntu:GNOME", "2 61001 dpalice seat0 tty2\n", {{"2", "Desktop=ubuntu:GNOME\nState=active\n"}}, "GNOME"},
      {"XFCE alone is the default", "2 61001 dpalice seat0 tty2\n", {{"2", "Desktop=XFCE\nState=active\n"}}, "GNOME"},
      {"an inactive KDE", "2 61001 dpalice seat0 tty2\n", {{"2", "Desktop=KDE\nState=online\n"}}, "GNOME"},
      {"no active graphical session", "2 61001 dpalice seat0 tty2\n", {{"2", "Desktop=\nState=active\n"}}, "GNOME"},
      {"the later Desktop line counts", "2 61001 dpalice seat0 tty2\n",
       {{"2", "Desktop=GNOME\nState=active\nDesktop=plasma\n"}}, "KDE"},
      {"a failing query and a short line are passed over",
       "1 61001 dpalice seat0 tty1\nshort line\n3 61002 dpbob seat0 tty3\n",
       {{"3", "State=active\nDesktop=KDE\n"}, {"short", "Desktop=GNOME\nState=active\n"}}, "KDE"},
      {"the first deciding session wins", "4 61001 dpalice seat0\n5 61002 dpbob seat0\n",
       {{"4", "Desktop=xfce\nState=active\n"}, {"5", "Desktop=KDE\nState=active\n"}}, "KDE"},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_ + "/loginctl")) fs::remove(e.path());
    WriteFile(dir_ + "/loginctl/sessions", c.sessions);
    for (const auto& [id, reply] : c.shows) WriteFile(dir_ + "/loginctl/session-" + id, reply);
    EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), c.want) << c.what;
  }
  fs::remove(dir_ + "/loginctl/sessions");
  EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), "UNKNOWN");
  exec::SetSearchPath(dir_ + "/nothing");
  EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), "UNKNOWN");
}

// Without a readable session list every operation fails with its own text
// and no user's settings change.
TEST_F(DesktopProxy, UnknownDesktopTouchesNothing) {
  SetGnome("dpalice", "mode", "auto");
  SetGnome("dpalice", "autoconfig-url", "http://127.0.0.1:9/kept.pac");
  fs::remove(dir_ + "/loginctl/sessions");
  const std::string pac = "Unknown desktop environment, cannot configure pac file";
  EXPECT_EQ(wgs::EnablePAC("http://127.0.0.1:9/new.pac").Message(), pac);
  EXPECT_EQ(wgs::DisablePAC().Message(), pac);
  EXPECT_EQ(wgs::DisableVEKAutoProxy(true).Message(), pac);
  EXPECT_EQ(wgs::SetAutoDiscoveryStatus("", "on").Message(),
            "Unknown desktop environment, cannot set auto discovery status");
  auto ad = wgs::GetAutoDiscoveryStatus();
  ASSERT_FALSE(ad);
  EXPECT_EQ(ad.error().Message(), "Unknown desktop environment, cannot get auto discovery status");
  auto cfg = wgs::getAutoProxyConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "Unknown desktop environment, cannot get auto proxy config");
  EXPECT_EQ(Gnome("dpalice", "mode"), "'auto'\n");
  EXPECT_EQ(Gnome("dpalice", "autoconfig-url"), "'http://127.0.0.1:9/kept.pac'\n");
  EXPECT_FALSE(fs::exists(users_.Users()[0].home + "/.config/kioslaverc"));
}

// Who is logged in: nobody, or only logins without a desktop, is "no users
// found"; a user without a session bus changes nothing for the others.
TEST_F(DesktopProxy, LoggedInUsers) {
  for (const std::vector<std::string>& logins : {std::vector<std::string>{}, {"dpcarol"}, {"dpcarol", "dpcarol"}}) {
    ASSERT_FALSE(users_.WriteUtmp(logins));
    EXPECT_EQ(wgs::EnablePAC("http://127.0.0.1:9/pac").Message(), "no users found") << logins.size();
    auto ad = wgs::GetAutoDiscoveryStatus();
    ASSERT_FALSE(ad);
    EXPECT_EQ(ad.error().Message(), "no users found");
  }
  // A name that cannot be a user of this system is never handed to sudo.
  ASSERT_FALSE(users_.WriteUtmp({"-uroot", "#0", "dpcarol", "dpbob"}));
  ASSERT_FALSE(wgs::EnablePAC("http://127.0.0.1:9/bob.pac"));
  EXPECT_EQ(Gnome("dpbob", "autoconfig-url"), "'http://127.0.0.1:9/bob.pac'\n");
  EXPECT_EQ(Gnome("dpalice", "mode"), "'none'\n");
  // A login of a name the system does not know ends the operation with id's
  // reply; the users before it keep their change.
  ASSERT_FALSE(users_.WriteUtmp({"dpbob", "dpnobody", "dpalice"}));
  auto err = wgs::DisablePAC();
  EXPECT_NE(err.Message().find("dpnobody"), std::string::npos) << err.Message();
  EXPECT_EQ(Gnome("dpbob", "mode"), "'none'\n");
}

bool AnyProcessWith(const std::string& needle) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadFile(e.path().string() + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A desktop tool that hangs is killed at the time limit, and the operation
// says so instead of holding its caller; so is a hanging loginctl.
TEST_F(DesktopProxy, HangingToolIsKilledAtItsLimit) {
  // sudo finds tools along its own secure path, which starts with
  // /usr/local/bin (an overlay in the sandbox).
  WriteFile("/usr/local/bin/gsettings", "#!/bin/sh\nexec sleep 47\n", 0755);
  wgs::setDesktopToolTimeout(std::chrono::milliseconds(800));
  auto start = std::chrono::steady_clock::now();
  auto err = wgs::EnablePAC("http://127.0.0.1:9/pac");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(context::DeadlineExceeded)) << err.Message();
  std::printf("EnablePAC with a hanging gsettings returned after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The tool does not outlive the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (AnyProcessWith(std::string("sleep\0" "47", 8)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(AnyProcessWith(std::string("sleep\0" "47", 8)));
  fs::remove("/usr/local/bin/gsettings");

  WriteFile(dir_ + "/loginctl/hang", "");
  EXPECT_EQ(wgs::checkLinuxDesktopEnvironment(), "UNKNOWN");
}

// The setting that was there before: the desktop's own PAC URL, else the
// one DHCP announced on the default route's connection (nmcli is a stand-in
// that checks it gets the connection name as one argument).
TEST_F(DesktopProxy, ExistingSettingFromDesktopOrDhcp) {
  ASSERT_TRUE(sandbox::Check({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(sandbox::Check({"ip", "link", "set", "d0", "up"}));
  ASSERT_TRUE(sandbox::Check({"ip", "addr", "add", "198.18.0.2/24", "dev", "d0"}));
  ASSERT_TRUE(sandbox::Check({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "d0"}));
  WriteFile(dir_ + "/bin/nmcli",
            "#!/bin/sh\n"
            "if [ \"$*\" = \"--field NAME,DEVICE connection show --active\" ]; then\n"
            "  echo 'NAME                     DEVICE'\n  echo \"" + std::string("Wired 'office' \\$(x) 1") +
                "   d0\"\n  exit 0\nfi\n"
            "[ \"$#\" -eq 4 ] && [ \"$1 $2 $3\" = 'connection show id' ] && [ \"$4\" = \"" +
                std::string("Wired 'office' \\$(x) 1") + "\" ] || { echo \"bad arguments: $*\"; exit 10; }\n"
            "cat " + dir_ + "/nm-reply\n",
            0755);

  struct Case {
    const char* what;
    std::string reply;
    std::optional<wgs::ProxyConfig> want;
    const char* error;
  };
  const Case cases[] = {
      {"announced", "connection.id: x\nDHCP4.OPTION[1]: subnet_mask = 255.255.255.0\n"
                    "  DHCP4.OPTION[252]:       wpad = http://198.18.0.1/wpad.dat  \n",
       wgs::ProxyConfig{true, "http://198.18.0.1/wpad.dat", "autodiscovery"}, nullptr},
      {"not announced", "DHCP4.OPTION[1]: subnet_mask = 255.255.255.0\n", std::nullopt, "no pac url found"},
      {"announced empty", "DHCP4.OPTION[252]: wpad =   \n", std::nullopt, "pac url not found"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ + "/nm-reply", c.reply);
    auto got = wgs::GetExistingProxyPACUrl();
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  // The desktop's own setting comes first.
  ASSERT_FALSE(wgs::EnablePAC("http://127.0.0.1:9/own.pac"));
  auto got = wgs::GetExistingProxyPACUrl();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (wgs::ProxyConfig{true, "http://127.0.0.1:9/own.pac", "autoproxyurl"}));
}

}  // namespace
