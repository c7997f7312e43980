/*
 * Runs the device manager against shell scripts that stand in for the system tools, so parsing and
 * error texts are checked without the real ones. Each test writes its scripts into the fixture's
 * temporary directory, which SetUp has made the tool search path, and then calls the manager,
 * which starts them through its executor. The scripts must therefore be written before the call,
 * and writing one again replaces it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/exec/exec.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/device/device.h"
#include "tests/unit/test_util.h"

namespace fs = std::filesystem;
using vek::cmdexec::device::deviceManager;
using vek::cmdexec::device::Internal;

namespace {

// Stand-in hostnamectl and dmidecode in a directory of their own, found
// through the tool search path.
class DeviceManager : public ::testing::Test {
 protected:
  void SetUp() override { exec::SetSearchPath(tmp_.path().string()); }
  // The path is set through a free function, not on the manager, so it would outlast the test if
  // it were not reset here.
  void TearDown() override { exec::SetSearchPath(std::nullopt); }

  // A tool that checks its arguments, then prints out (to standard output)
  // and err (to standard error) and exits with status.
  void Tool(const std::string& name, const std::string& expectArgs, const std::string& out, int status = 0,
            const std::string& err = "") {
    // The output goes through a file of its own, so quotes, newlines and carriage returns reach
    // the manager unchanged by the shell. expectArgs and err are pasted between single quotes and
    // must not contain one.
    fs::path data = tmp_.path() / (name + ".out");
    std::ofstream(data) << out;
    fs::path p = tmp_.path() / name;
    // A call with other arguments exits with 99 and names them on standard error. The stream is a
    // temporary, closed when the statement ends, so the script is complete before anything runs
    // it.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "[ \"$*\" = '" << expectArgs << "' ] || { echo \"bad args: $*\" >&2; exit 99; }\n"
                     << "cat '" << data.string() << "'\n"
                     << "printf '%s' '" << err << "' >&2\n"
                     << "exit " << status << "\n";
    // A newly written file has no execute permission, and the script could not be started without
    // it.
    fs::permissions(p, fs::perms(0755));
  }

  testutil::TempDir tmp_{"device_manager_test"};
  deviceManager manager_{std::make_shared<vek::cmdexec::Executor>()};
};

constexpr const char* kHostnamectl =
    "   Static hostname: build-host\n"
    "         Icon name: computer-vm\n"
    "           Chassis: vm\n"
    "        Machine ID: 4c4c4544004d3510804bc4c04f4e3732\n"
    "           Boot ID: 0f9e8a7b6c5d4e3f2a1b0c9d8e7f6a5b\n"
    "    Virtualization: kvm\n"
    "  Operating System: Debian GNU/Linux 12 (bookworm)\n"
    "            Kernel: Linux 6.1.0-18-amd64\n"
    "      Architecture: x86-64\n";

TEST_F(DeviceManager, GetDeviceInfoReadsFourLabelledLines) {
  struct Case {
    const char* name;
    std::string output;
    Internal want;
  };
  // Machine ID is expected in SerialNumber, Operating System in SystemVersion, Static hostname in
  // ComputerName and Icon name in Model. A label without a colon, as in the second case, leaves
  // its field empty.
  const Case cases[] = {
      {"typical output",
       kHostnamectl,
       {"4c4c4544004d3510804bc4c04f4e3732", "", "Debian GNU/Linux 12 (bookworm)", "build-host", "computer-vm", ""}},
      {"later line wins; value after the first colon; empty machine id",
       "Operating System: First\nOperating System:  Second: with colon \nMachine ID:\nIcon name\n",
       {"", "", "Second: with colon", "", "", ""}},
      {"labels match anywhere in the line", "x Static hostname y: h1\r\n", {"", "", "", "h1", "", ""}},
      {"no output", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool("hostnamectl", "", c.output);
    auto info = manager_.GetDeviceInfo(context::Background());
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->SerialNumber, c.want.SerialNumber);
    EXPECT_EQ(info->AlternateSerialNumber, "");
    EXPECT_EQ(info->SystemVersion, c.want.SystemVersion);
    EXPECT_EQ(info->ComputerName, c.want.ComputerName);
    EXPECT_EQ(info->Model, c.want.Model);
    EXPECT_EQ(info->SMBiosUUID, "");
  }
}

TEST_F(DeviceManager, GetSMBiosInfoTrimsTheOutput) {
  Tool("dmidecode", "-s system-uuid", "\n  4C4C4544-004D-3510-804B-C4C04F4E3732 \n");
  auto uuid = manager_.GetSMBiosInfo(context::Background());
  ASSERT_TRUE(uuid.has_value()) << uuid.error().Message();
  EXPECT_EQ(*uuid, "4C4C4544-004D-3510-804B-C4C04F4E3732");
}

TEST_F(DeviceManager, ToolFailuresCarryTheirStandardError) {
  // The output is complete and well formed, yet the exit status alone must make the call fail.
  Tool("hostnamectl", "", kHostnamectl, 1, "Failed to connect to bus");
  Tool("dmidecode", "-s system-uuid", "ignored", 1, "/dev/mem: Permission denied");

  auto info = manager_.GetDeviceInfo(context::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(),
            "unable to get system info, error: command failed: exit status 1, stderr: Failed to connect to bus");

  auto uuid = manager_.GetSMBiosInfo(context::Background());
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(uuid.error().Message(),
            "failed to read smbios uuid, error: command failed: exit status 1, stderr: /dev/mem: Permission denied");

  // With the script gone the search path holds no dmidecode, and the error must still match
  // ErrNotFound after the manager has passed it on.
  fs::remove(tmp_.path() / "dmidecode");
  uuid = manager_.GetSMBiosInfo(context::Background());
  ASSERT_FALSE(uuid.has_value());
  EXPECT_TRUE(uuid.error().Is(exec::ErrNotFound)) << uuid.error().Message();
}

}  // namespace
