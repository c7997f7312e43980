// Readers of what loginctl, who and nmcli print, and the remembered desktop
// setting's JSON form.
#include "cmd/vekwgs/desktop_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace {

namespace wgs = vek::wgs;
using Strings = std::vector<std::string>;

TEST(DesktopProxyReaders, SessionDesktop) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // Only an active session counts, and a later Desktop line replaces an earlier one: GNOME
  // followed by an empty Desktop gives nothing. Names match inside longer words and in lower case,
  // as gnome-xorg shows, but the key must start its line; a leading space hides it.
  const Case cases[] = {
      {"Desktop=ubuntu:GNOME\nState=active\n", "GNOME"},
      {"State=active\nDesktop=gnome-xorg", "GNOME"},
      {"Desktop=KDE\nState=active\n", "KDE"},
      {"Desktop=plasma\nState=active\n", "KDE"},
      {"Desktop=KDE\r\nState=active\r\n", "KDE"},
      // GNOME is looked for first.
      {"Desktop=KDE-GNOME\nState=active\n", "GNOME"},
      {"Desktop=XFCE\nState=active\n", ""},
      {"Desktop=GNOME\nState=online\n", ""},
      {"Desktop=\nState=active\n", ""},
      {"State=active\n", ""},
      {"Desktop=GNOME\nState=active\nDesktop=\n", ""},
      {" Desktop=GNOME\nState=active\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wgs::desktopOfSession(c.reply), c.want) << c.reply;
}

TEST(DesktopProxyReaders, SessionListAndWho) {
  // The id is the first field of a line with at least four; "short line here" has three and is
  // dropped, as are blank lines.
  EXPECT_EQ(wgs::sessionIDs("      2  1000 alice seat0 tty2\nc1 1001 bob seat0\nshort line here\n\n   \n"
                            "7 0 root - pts/0 active no -"),
            (Strings{"2", "c1", "7"}));
  EXPECT_EQ(wgs::sessionIDs(""), Strings{});
  // Repeated logins collapse to one entry in order of first appearance: alice is on two terminals
  // but is returned once.
  EXPECT_EQ(wgs::whoUsers("alice    tty2         2026-12-15 20:01 (:0)\n\nbob      pts/1  2026-12-15 20:02\n"
                          "alice    pts/3        2026-12-15 20:03 (tmux)\n   \n"),
            (Strings{"alice", "bob"}));
  EXPECT_EQ(wgs::whoUsers("\n"), Strings{});
}

TEST(DesktopProxyReaders, UserNames) {
  for (const char* good : {"alice", "a", "_gdm", "bob.smith", "ad-min", "host$", "u1000", "1a"}) {
    EXPECT_TRUE(wgs::validUserName(good)) << good;
  }
  // sudo reads "-..." as an option and "#N" as a user id; id reads an
  // all-digit name as an id.
  for (const char* bad : {"", "-u", "--", "#0", "1000", ".hidden", "a b", "a/b", "a=b", "$", "a$b", "Ä",
                          "abcdefghijklmnopqrstuvwxyz0123456"}) {
    // The last of these has 33 characters. A '$' is accepted at the end of a name, as in host$,
    // but not alone or in the middle, and one letter is enough to lift 1a out of the all-digit
    // names.
    EXPECT_FALSE(wgs::validUserName(bad)) << bad;
  }
}

TEST(DesktopProxyReaders, DhcpOption252) {
  struct Case {
    const char* reply;
    // Null means no usable option line; an empty string means one was found whose value is blank.
    // "a =" leaves nothing after the '=' and gives null, while "a =  " leaves spaces that are
    // trimmed to empty.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"DHCP4.OPTION[252]:                      wpad = http://198.18.0.1/wpad.dat\n", "http://198.18.0.1/wpad.dat"},
      {"connection.id: x\n  DHCP4.OPTION[252]:  wpad=http://a/b?c=d  \nDHCP4.OPTION[252]: x = second\n",
       "http://a/b?c=d"},
      // The name takes at least one character; the value follows the first
      // '=' after it that leaves something.
      {"DHCP4.OPTION[252]: =x\n", "x"},
      {"DHCP4.OPTION[252]:=x\n", std::nullopt},
      {"DHCP4.OPTION[252]: a = b = c\n", "b = c"},
      {"DHCP4.OPTION[252]: a =\n", std::nullopt},
      {"DHCP4.OPTION[252]: a =  \n", ""},
      {"DHCP4.OPTION[252]: a = \r\n", ""},
      {"DHCP4.OPTION[25]: a = b\nDHCP6.OPTION[252]: a = b\nX DHCP4.OPTION[252]: a = b\n", std::nullopt},
      {"DHCP4.OPTION[1]: subnet_mask = 255.255.255.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wgs::dhcpOption252(c.reply), c.want) << c.reply;
}

TEST(DesktopProxyConfig, JsonForm) {
  wgs::ProxyConfig cfg{true, "http://127.0.0.1:9/pac?a=1&b=<2>", "autodiscovery"};
  auto text = json::Marshal(cfg);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"enabled":true,"url":"http://127.0.0.1:9/pac?a=1\u0026b=\u003c2\u003e","config_name":"autodiscovery"})");
  wgs::ProxyConfig back;
  // Unmarshal returns an error, so false means it succeeded; the wrong-typed "yes" below must
  // return one.
  ASSERT_FALSE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, cfg);
  // The empty setting keeps every key.
  EXPECT_EQ(*json::Marshal(wgs::ProxyConfig{}), R"({"enabled":false,"url":"","config_name":""})");
  EXPECT_TRUE(json::Unmarshal(R"({"enabled":"yes"})", back));
}

}  // namespace
