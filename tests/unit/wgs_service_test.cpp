// The tunnel service's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vekwgs/service.h"

namespace {

using vek::wgs::parseArgs;

TEST(WgsCommandLine, UsageText) {
  EXPECT_EQ(vek::wgs::usage("/usr/bin/vekwgs"),
            "\nVEK Wireguard Service version: 4.5.0 \n\nUsage:\n\t[wireguard service] /usr/bin/vekwgs -l listen_port "
            "[interface_name|stop-Service]\n");
  EXPECT_EQ(vek::wgs::serviceLogPath(8119), "/etc/korvathvek/vekwgs/vekwgs-port-8119.log");
}

TEST(WgsCommandLine, Arguments) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: runs
    uint16_t port;
    std::string device;
    bool stop;
    std::string err;
  };
  const Case cases[] = {
      {{}, -1, 8119, "wg0", false, ""},
      {{"-l", "9000"}, -1, 9000, "wg0", false, ""},
      {{"-l9001"}, -1, 9001, "wg0", false, ""},
      {{"-l=9002"}, -1, 9002, "wg0", false, ""},
      {{"--listenport", "9003", "wg7"}, -1, 9003, "wg7", false, ""},
      {{"wg7", "--listenport=9004"}, -1, 9004, "wg7", false, ""},
      {{"stop-service"}, -1, 8119, "wg0", true, ""},
      {{"-l", "9005", "stop-service"}, -1, 9005, "wg0", true, ""},
      // The usage text's spelling is a device name.
      {{"stop-Service"}, -1, 8119, "stop-Service", false, ""},
      {{"--", "-weird"}, -1, 8119, "-weird", false, ""},
      // Usage and status 0, nothing else.
      {{"-l", "0"}, 0, 0, "", false, ""},
      {{"wg1", "stop-service"}, 0, 0, "", false, ""},
      {{"-h"}, 0, 0, "", false, ""},
      {{"--help"}, 0, 0, "", false, ""},
      // The parser's line, usage, status 2.
      {{"-x"}, 2, 0, "", false, "unknown shorthand flag: 'x' in -x"},
      {{"--port", "1"}, 2, 0, "", false, "unknown flag: --port"},
      {{"-l"}, 2, 0, "", false, "flag needs an argument: 'l' in -l"},
      {{"--listenport"}, 2, 0, "", false, "flag needs an argument: --listenport"},
      {{"-l", "abc"}, 2, 0, "", false,
       "invalid argument \"abc\" for \"-l, --listenport\" flag: strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {{"-l", "65536"}, 2, 0, "", false,
       "invalid argument \"65536\" for \"-l, --listenport\" flag: strconv.ParseUint: parsing \"65536\": value out of "
       "range"},
      {{"-l", "-1"}, 2, 0, "", false,
       "invalid argument \"-1\" for \"-l, --listenport\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    auto r = parseArgs(c.args);
    if (c.exit < 0) {
      ASSERT_FALSE(r.exitNow.has_value());
      EXPECT_EQ(r.cmd.port, c.port);
      EXPECT_EQ(r.cmd.device, c.device);
      EXPECT_EQ(r.cmd.stopMode, c.stop);
    } else {
      ASSERT_TRUE(r.exitNow.has_value());
      EXPECT_EQ(*r.exitNow, c.exit);
      EXPECT_EQ(r.errText, c.err);
    }
  }
}

}  // namespace
