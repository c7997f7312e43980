// `vek-admind start` against the cloud stand-in, with the posture collectors
// on the real tools of the sandbox: the features report carries the OS name
// of /etc/os-release, the disk encryption that lsblk shows, the preferred
// applications that ps finds running (a program with a name longer than the
// kernel keeps) and the SHA-256 of a file that sha256sum agrees with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProduct = "/etc/korvathvek";
const fs::path kSocket = "/etc/korvathvek/tmp/vek.vekadmind";
// Serves as the user's home in the service's settings, so a file check with prefix "~" and path
// "files/data.bin" means /run/posture/files/data.bin.
const fs::path kWork = "/run/posture";
const char* kTimeScale = "VEK_ADMIND_TIME_SCALE=0.01";
const char* kFeaturesPath = "/api/v1/enduser_facing/device_features";

// Polls every 20 ms until the condition holds or the time is up. The condition runs at least once,
// even with a time of zero, so it must be harmless to repeat.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 20s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return f();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a tool prints, or the failure in place of it.
std::string Output(const std::vector<std::string>& argv) {
  auto r = sandbox::Run(argv);
  // The bracketed text can't equal a real value, so the comparison that uses it fails and shows
  // the reason. A tool that ran but exited nonzero is reported by the check below, and its output
  // is still returned.
  if (!r) return "<" + r.error().Message() + ">";
  EXPECT_TRUE(r->Ok()) << sandbox::JoinCommand(argv) << ": " << r->Describe() << " " << r->err;
  return r->out;
}

// lsblk's tree walked apart from the service: "true" when "/" or "/home"
// lies on or below a device whose type contains "crypt" (loop devices left out).
constexpr const char* kEncryptionWalk = R"(
import json, subprocess
tree = json.loads(subprocess.run(["lsblk", "--json", "-o", "NAME,FSTYPE,MOUNTPOINT"], capture_output=True, check=True).stdout)
def walk(d, enc):
    if (d.get("name") or "").startswith("loop"):
        return False
    enc = enc or "crypt" in (d.get("fstype") or "")
    if enc and d.get("mountpoint") in ("/", "/home"):
        return True
    return any(walk(c, enc) for c in d.get("children") or [])
print("true" if any(walk(d, False) for d in tree.get("blockdevices") or []) else "false", end="")
)";

class AdmindPosture : public testing::Test {
 protected:
  void SetUp() override {
    auto cloud = sandbox::CloudStandin::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    fs::create_directories(kWork);

    json::Value s = json::Value::object();
    s["helmDeckUrl"] = cloud_->ManagementURL();
    s["trustProviderUrl"] = cloud_->TrustProviderURL();
    s["orgId"] = cloud_->Options().orgId;
    s["orgName"] = "Standin Org";
    s["userHome"] = kWork.string();
    s["version"] = "4.5.0";
    s["enableDebugLogging"] = true;
    fs::create_directories(kProduct);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(kProduct / "vek-admind.json", std::ios::trunc) << s.dump(2);

    // A reporting token in the service's own store, as a signed-in device has.
    auto token = cloud_->IssueReportingToken(cloud_->Options().deviceId, std::chrono::system_clock::now() + 1h);
    ASSERT_TRUE(token) << token.error().Message();
    // The token store is opened with the key of the hardware identity, so the identity is loaded
    // first. The service started later works on the same two files and must find this identity to
    // read the token.
    auto hw = vek::config::NewHardwareIDConfigManager((kProduct / "hardware-id").string());
    ASSERT_FALSE(hw->Load());
    auto id = hw->Get(context::Background());
    ASSERT_TRUE(id) << id.error().Message();
    auto store = vek::config::NewTokenManager((kProduct / "tokens.json").string(), id->Key);
    ASSERT_FALSE(store->Load());
    ASSERT_FALSE(store->SetReportingToken(context::Background(), *token));
  }

  // The service is stopped first and must exit with status 0. The probe goes next, as its
  // executable lies in the work directory that is removed last.
  void TearDown() override {
    if (program_) {
      const int status = program_->Stop(20s);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << program_->Output();
    }
    program_.reset();
    probe_.reset();
    // With an error code the removal doesn't throw, so a leftover file can't fail the test.
    std::error_code ec;
    fs::remove_all(kWork, ec);
  }

  void Start() {
    // A socket file left by an earlier run would satisfy the wait below before the new process is
    // listening.
    fs::remove(kSocket);
    auto p = sandbox::Process::Start({VEK_ADMIND_PROGRAM, "start"}, {"IS_DEV=0", "HOME=/root", kTimeScale});
    ASSERT_TRUE(p) << p.error().Message();
    program_.emplace(std::move(*p));
    ASSERT_TRUE(Eventually([] {
      struct stat st {};
      return ::stat(kSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << program_->Output();
  }

  std::unique_ptr<sandbox::CloudStandin> cloud_;
  std::optional<sandbox::Process> program_;
  std::optional<sandbox::Process> probe_;
};

TEST_F(AdmindPosture, FeaturesReportCarriesTheRealToolsValues) {
  // A running program whose name the kernel cuts to 15 bytes.
  const fs::path program = kWork / "Posture_Preferred_Application";
  // A plain sleep under another name: only the name of the program matters to the collector.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0755));
  // 120 seconds outlast the 30 second wait for the report, so the probe is still running when the
  // applications are collected.
  auto probe = sandbox::Process::Start({program.string(), "120"});
  ASSERT_TRUE(probe) << probe.error().Message();
  probe_.emplace(std::move(*probe));
  // Until the exec has happened the process bears the name of its parent. "Posture_Preferr" is the
  // first 15 characters of the file name, so this also confirms that the kernel has cut it.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile("/proc/" + std::to_string(probe_->Pid()) + "/comm") == "Posture_Preferr\n"; }));

  // Files to check: one to hash, one FIFO without a writer, one missing.
  fs::create_directories(kWork / "files");
  std::ofstream(kWork / "files" / "data.bin", std::ios::binary) << "posture file check\n" << std::string(100000, 'z');
  // Opening a FIFO for reading normally blocks until a writer comes, so a collector that simply
  // opened it would hang and no report would arrive.
  ASSERT_EQ(mkfifo((kWork / "files" / "pipe").c_str(), 0600), 0);

  json::Value preferred = json::Value::array();
  auto app = [&](const char* name, const char* process, const char* platform) {
    preferred.push_back(json::Value{{"app_name", name}, {"process_name", process}, {"platform", platform}});
  };
  // Written in lower case and in full, so a match needs both a comparison that ignores case and
  // the name beyond the 15 characters the kernel keeps.
  app("Preferred Probe", "posture_preferred_application", "linux");
  // The slashes mark a pattern. Ignoring case, "Posture_Pref" matches the start, \w+ takes
  // "erred_Applicatio" and \D the final "n"; the cut name would match too, so the probe above is
  // the one that needs the full name.
  app("Pattern Probe", "/^POSTURE_PREF\\w+\\D$/", "linux");
  app("Absent", "absent-application", "linux");
  // Names the same running program as the first entry, so it would show up in the report if the
  // platform were ignored.
  app("Mac Probe", "posture_preferred_application", "macos");
  // The replies are set before Start, so the very first report is already based on them.
  ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "GET",
                                "/api/v1/fidexa_config/device/org_preferred_apps", {.body = preferred.dump()}));
  json::Value files = json::Value::array();
  files.push_back(json::Value{{"id", "fc-data"}, {"prefix", "~"}, {"path", "files/data.bin"}});
  files.push_back(json::Value{{"id", "fc-pipe"}, {"prefix", "~"}, {"path", "files/pipe"}});
  files.push_back(json::Value{{"id", "fc-missing"}, {"prefix", "~"}, {"path", "files/missing"}});
  json::Value extended{{"file_check", files}, {"plist", json::Value::array()}, {"registry_key", json::Value::array()}};
  ASSERT_FALSE(cloud_->SetReply(sandbox::CloudHost::kManagement, "GET",
                                "/api/v2/enduser_facing/granular_trust/extended_factor",
                                {.body = sandbox::CloudStandin::Envelope(extended)}));

  Start();
  auto sent = cloud_->WaitForRequests(kFeaturesPath, 1, 30s);
  ASSERT_FALSE(sent.empty()) << ReadFile(kProduct / "vek-admind.log");
  auto body = json::Parse(sent[0].body);
  ASSERT_TRUE(body) << sent[0].body;
  const json::Value& spec = (*body)["spec"];

  // The shell removes the quoting of os-release, and printf adds no newline that would spoil the
  // comparison.
  EXPECT_EQ(spec["os_name"], Output({"sh", "-c", ". /etc/os-release && printf %s \"$PRETTY_NAME\""}));
  EXPECT_EQ(spec["os_version"], Output({"sh", "-c", ". /etc/os-release && printf %s \"$VERSION_ID\""}));
  // The report carries this as the string "true" or "false", not as a JSON boolean, which is why
  // the script prints the bare word without a newline.
  EXPECT_EQ(spec["disk_encryption_enabled"], Output({"/usr/bin/python3", "-c", kEncryptionWalk}));
  // These depend on the sandbox and have no second source here, so only their form is checked.
  for (const char* key : {"firewall_enabled", "updates_check_enabled", "updates_install_enabled"}) {
    EXPECT_TRUE(spec[key] == "true" || spec[key] == "false") << key << ": " << spec[key].dump();
  }

  json::Value running = json::Value::array();
  for (const char* name : {"Preferred Probe", "Pattern Probe"}) {
    running.push_back(json::Value{{"name", name}, {"version", ""}, {"last_opened_at", ""}, {"is_detected", true}});
  }
  // Equality of whole arrays: the order must follow the configured list, and an entry for "Absent"
  // or "Mac Probe" would fail it.
  EXPECT_EQ(spec["running_applications"], running) << spec.dump();

  // sha256sum prints 64 hexadecimal digits and then the file name, which is cut off.
  const std::string sum = Output({"sha256sum", (kWork / "files" / "data.bin").string()}).substr(0, 64);
  json::Value checks = json::Value::array();
  checks.push_back(json::Value{{"id", "fc-data"}, {"value", sum}});
  // A file that can't be hashed keeps its entry with an empty value, so each requested id gets an
  // answer, in the order of the request.
  checks.push_back(json::Value{{"id", "fc-pipe"}, {"value", ""}});
  checks.push_back(json::Value{{"id", "fc-missing"}, {"value", ""}});
  EXPECT_EQ(spec["file_check"], checks) << spec.dump();
}

}  // namespace
