#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/sandbox/harness/sandbox.h"

namespace {

using sandbox::HostEntry;
using sandbox::InspectOnHost;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::out | mode);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

HostEntry OnHost(const std::string& path) {
  auto e = InspectOnHost(path);
  EXPECT_TRUE(e) << e.error().Message();
  return e.value_or(HostEntry{});
}

// What would show that a write reached the host's copy of a path.
void ExpectSame(const std::string& path, const HostEntry& before, const HostEntry& after) {
  EXPECT_EQ(before.exists, after.exists) << path;
  if (!before.exists || !after.exists) return;
  EXPECT_EQ(before.st.st_ino, after.st.st_ino) << path;
  EXPECT_EQ(before.st.st_size, after.st.st_size) << path;
  EXPECT_EQ(before.st.st_mtim.tv_sec, after.st.st_mtim.tv_sec) << path;
  EXPECT_EQ(before.st.st_mtim.tv_nsec, after.st.st_mtim.tv_nsec) << path;
  EXPECT_EQ(before.st.st_ctim.tv_sec, after.st.st_ctim.tv_sec) << path;
  EXPECT_EQ(before.st.st_ctim.tv_nsec, after.st.st_ctim.tv_nsec) << path;
  EXPECT_EQ(before.content, after.content) << path;
}

// Files the system writes at its fixed paths stay in the sandbox: the host
// (seen from its own mount namespace) keeps its files as they were and never
// gets the new ones.
TEST(HostUntouched, WritesUnderFixedPathsStayInTheSandbox) {
  // The host view is really another one: its /etc is not the overlay.
  struct stat etc;
  ASSERT_EQ(stat("/etc", &etc), 0);
  HostEntry host_etc = OnHost("/etc");
  ASSERT_TRUE(host_etc.exists);
  ASSERT_NE(host_etc.st.st_dev, etc.st_dev) << "the host view shows the sandbox's /etc";

  const std::string probe = "/etc/vek-sandbox-probe-" + std::to_string(getpid());
  const std::vector<std::string> changed = {"/etc/hosts", "/etc/korvathvek", "/run/wireguard"};
  const std::string installed = "/opt/Korvath Vekarion/korvath-vek";
  const std::string anchor = "/usr/local/share/ca-certificates/vek-sandbox-probe.crt";
  const std::vector<std::string> created = {"/etc/korvathvek/vekwgs/vwgsconfig", "/var/run/wireguard/x.sock",
                                            "/run/wireguard/x.sock", probe, installed, anchor};
  std::map<std::string, HostEntry> before;
  for (const auto& p : changed) before[p] = OnHost(p);
  for (const auto& p : created) {
    ASSERT_FALSE(OnHost(p).exists) << p << " is on the host before the test wrote it";
  }

  std::filesystem::create_directories("/etc/korvathvek/vekwgs");
  WriteFile("/etc/korvathvek/vekwgs/vwgsconfig", "{}\n");
  std::filesystem::create_directories("/var/run/wireguard");
  WriteFile("/var/run/wireguard/x.sock", "");
  WriteFile("/etc/hosts", "198.18.0.9\tprobe.example.test\n", std::ios::app);
  WriteFile(probe, "probe\n");
  std::filesystem::create_directories("/opt/Korvath Vekarion");
  WriteFile(installed, "stand-in\n");
  std::filesystem::create_directories("/usr/local/share/ca-certificates");
  WriteFile(anchor, "probe\n");
  // The writes took effect where the sandbox looks.
  EXPECT_EQ(ReadFile("/etc/korvathvek/vekwgs/vwgsconfig"), "{}\n");
  EXPECT_TRUE(std::filesystem::exists("/run/wireguard/x.sock"));
  EXPECT_NE(ReadFile("/etc/hosts").find("probe.example.test"), std::string::npos);

  for (const auto& p : changed) ExpectSame(p, before[p], OnHost(p));
  for (const auto& p : created) EXPECT_FALSE(OnHost(p).exists) << p << " reached the host";
  std::filesystem::remove(probe);
}

// The files the sandbox set up before the test began are its own as well.
TEST(HostUntouched, PrivateHostsAndResolverFilesAreNotTheHosts) {
  for (const std::string path : {"/etc/hosts", "/etc/resolv.conf"}) {
    std::string mine = ReadFile(path);
    ASSERT_NE(mine.find("# vek-sandbox:"), std::string::npos) << path << ":\n" << mine;
    HostEntry host = OnHost(path);
    EXPECT_EQ(host.content.find("vek-sandbox"), std::string::npos) << "the host's " << path << " was rewritten";
  }
  EXPECT_NE(ReadFile("/etc/resolv.conf").find("nameserver 127.0.0.1\n"), std::string::npos);
}

}  // namespace
