/*
 * Drives the real device manager and command executor against shell scripts that play hostnamectl
 * and dmidecode, with in-memory fakes for the admin config, hardware identity and tokens. A test
 * arranges fakes and scripts, builds a manager and calls Get, then checks the answer, what the
 * fakes stored and how often the scripts ran. The serial number comes from hostnamectl, from the
 * SMBIOS UUID or from a stored machine id, and snFallback remembers which. Since a manager keeps
 * its loaded answer, a test that needs a new load builds a new manager. Two more tests check the
 * serial number helpers alone.
 */
#include "cmd/vek-admind/config/device_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/exec/exec.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cmdexec/cmdexec.h"
#include "cmd/vek-admind/cmdexec/device/device.h"
#include "tests/unit/test_util.h"

namespace fs = std::filesystem;
using namespace vek::config;

namespace {

// ---- Small fakes of the three collaborators ----

class FakeAdminConfig : public AdminConfigManager {
 public:
  AdminConfig Get() override { return cfg; }
  errors::Error Load() override { return {}; }
  std::string RegistrationTrustProviderURL() override { return {}; }
  std::string ResourceBin() override { return {}; }
  errors::Error SetConfig(AdminConfig c) override {
    cfg = std::move(c);
    return {};
  }
  void SetProxy(const context::Context&, const std::string&) override {}
  void SetRegistrationTrustProviderURL(const std::string&) override {}
  void SetResourceBin(const std::string&) override {}
  // The call is counted before it can fail, and on failure cfg keeps its old method, so a later
  // Get chooses again.
  errors::Error SetSnFallback(FetchMethod method) override {
    ++setSnFallbackCalls;
    if (setErr) return errors::Wrap("write snFallback", setErr);
    cfg.snFallback = method;
    return {};
  }
  errors::Error SetURLFilteringCertificates(std::vector<CertificateConfig>) override { return {}; }
  errors::Error SetVersion(const std::string&) override { return {}; }

  AdminConfig cfg;
  int setSnFallbackCalls = 0;
  errors::Error setErr;
};

constexpr const char* kGeneratedID = "0b9d6c1e-2f3a-4b5c-8d7e-9f0a1b2c3d4e";

// Sets the machine identifier once, like the real store.
class FakeHardwareID : public HardwareIDConfigManager {
 public:
  Result<HardwareIDConfig> Get(const context::Context&) override {
    if (getErr) return Fail(getErr);
    return hw;
  }
  errors::Error Load() override { return {}; }
  errors::Error SetMachineID(const context::Context&, const std::string& value) override {
    if (setErr) return setErr;
    // An id already held wins over the value passed in: with "stored-machine-id" held, a token's
    // "previous-device-7" changes nothing, and even "0000" stays. An empty value with nothing held
    // yields kGeneratedID.
    if (hw.ID.empty()) hw.ID = value.empty() ? kGeneratedID : value;
    return {};
  }

  HardwareIDConfig hw{"", std::string(64, 'a'), "u", "t", "a"};
  errors::Error getErr, setErr;
};

class FakeTokens : public TokenManager {
 public:
  Tokens GetTokens() const override { return {reporting, ""}; }
  bool IsReportingTokenValid() const override { return valid; }
  errors::Error Load() override { return {}; }
  void OnReportingTokenChanged(TokenChangeCallback) override {}
  errors::Error SetAccessToken(const context::Context&, const std::string&) override { return {}; }
  errors::Error SetReportingToken(const context::Context&, const std::string&) override { return {}; }

  bool valid = false;
  std::string reporting;
};

// Builds three dot-separated parts of which only the payload varies. deviceID goes into the JSON
// unescaped, so it must hold no quote or backslash.
std::string TokenFor(const std::string& deviceID) {
  return "eyJhbGciOiJIUzI1NiJ9." +
         encoding::EncodeBase64(R"({"exp":4102444800,"device_id":")" + deviceID + R"("})", encoding::Base64::kRawURL) +
         ".c2ln";
}

// ---- Stand-in tools ----

// hostnamectl and dmidecode scripts in a directory of their own, found
// through the tool search path; each run adds a line to <tool>.count.
class DeviceConfigTest : public ::testing::Test {
 public:  // the failure table's set-up steps reach the fixture
  void SetUp() override { exec::SetSearchPath(dir_.string()); }
  void TearDown() override { exec::SetSearchPath(std::nullopt); }

  // Writes a script that prints the given texts and exits with status. Calling it again for a name
  // changes its behaviour but keeps the run count, because the script appends to the count file
  // and nothing here clears it.
  void Tool(const std::string& name, const std::string& out, int status = 0, const std::string& err = "") {
    // The texts go into files the script reads with cat, so they need no shell quoting; only the
    // directory is quoted in the script itself, and its path must hold no single quote.
    std::ofstream(dir_ / (name + ".out")) << out;
    std::ofstream(dir_ / (name + ".err")) << err;
    fs::path p = dir_ / name;
    // A run is counted before the gate is looked at, so a test can see that it has started while
    // it is still held. The wait ends after 2000 turns of 0.01 s, about 20 seconds, if no release
    // comes.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "d='" << dir_.string() << "'\n"
                     << "echo run >> \"$d/" << name
                     << ".count\"\n"
                     // With a gate file, wait (bounded) until the test releases the run.
                     << "if [ -e \"$d/gate\" ]; then n=0; while [ ! -e \"$d/release\" ] && [ $n -lt 2000 ]; do "
                        "sleep 0.01; n=$((n+1)); done; fi\n"
                     << "cat \"$d/" << name << ".out\"; cat \"$d/" << name << ".err\" >&2\n"
                     << "exit " << status << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  void Hostnamectl(const std::string& machineID, int status = 0, const std::string& err = "") {
    Tool("hostnamectl",
         "   Static hostname: build-host\n         Icon name: computer-laptop\n        Machine ID: " + machineID +
             "\n  Operating System: Debian GNU/Linux 12 (bookworm)\n",
         status, err);
  }
  int Runs(const std::string& name) {
    // A tool that has not run has no count file; the failed stream reads as empty and gives 0.
    std::ifstream f(dir_ / (name + ".count"));
    std::string s(std::istreambuf_iterator<char>(f), {});
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }

  // Takes the fakes as they are now, so replace the pointers before calling this; changes made
  // inside a fake still reach the manager later.
  std::shared_ptr<DeviceConfigManager> NewManager() {
    return NewDeviceConfigManager(
        tokens_, hardware_, admin_,
        std::make_shared<vek::cmdexec::device::deviceManager>(std::make_shared<vek::cmdexec::Executor>()));
  }

  testutil::TempDir tmp_{"device_config_test"};
  // Built from tmp_, so it must be declared after it.
  fs::path dir_ = tmp_.path();
  std::shared_ptr<FakeAdminConfig> admin_ = std::make_shared<FakeAdminConfig>();
  std::shared_ptr<FakeHardwareID> hardware_ = std::make_shared<FakeHardwareID>();
  std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
};

// Holds the same digits as kUUID without hyphens and in lower case, so a result shows which tool
// it came from.
constexpr const char* kSerial = "4c4c4544004d3510804bc4c04f4e3732";
constexpr const char* kUUID = "4C4C4544-004D-3510-804B-C4C04F4E3732";
constexpr const char* kStoredID = "stored-machine-id";

TEST_F(DeviceConfigTest, SerialNumberSourceChoice) {
  struct Case {
    const char* name;
    std::string machineID;      // what hostnamectl prints
    std::string smbios;         // what dmidecode prints
    // 0 means nothing chosen yet; 1, 2 and 3 stand for the host serial, the SMBIOS UUID and the
    // machine id.
    FetchMethod stored;         // snFallback before
    const char* tokenDeviceID;  // a valid reporting token with this device_id; none when null
    std::string storedID;       // hardware identity id before
    std::string wantSerial;
    FetchMethod wantMethod;  // snFallback after
    std::string wantID;      // hardware identity id after
    // Choosing SMBIOS from scratch costs two runs, one to test the UUID and one to apply it. An
    // invalid UUID costs one, as the machine id is taken instead, and a stored 2 goes straight to
    // the applying run.
    int wantDmidecodeRuns;
  };
  // With no stored method the order is: a token's differing device id, a valid host serial, a
  // valid UUID, then the machine id. A stored method is applied without the validity test on the
  // host serial, so "abc" with method 1 stays "abc".
  const Case cases[] = {
      {"valid host serial", kSerial, kUUID, 0, nullptr, "", kSerial, 1, "", 0},
      {"raw serial cleaned of / \\ |", "AB/12\\34|56", kUUID, 0, nullptr, "", "AB123456", 1, "", 0},
      {"invalid serial, valid SMBIOS UUID", "0000-0000", kUUID, 0, nullptr, "", kUUID, 2, "", 2},
      {"nothing valid: a new machine id", "", "To Be Filled By O.E.M.", 0, nullptr, "", kGeneratedID, 3, kGeneratedID,
       1},
      {"nothing valid: the stored machine id", "abc", "Default String", 0, nullptr, kStoredID, kStoredID, 3, kStoredID,
       1},
      {"token device id is the host serial", kSerial, kUUID, 0, kSerial, "", kSerial, 1, "", 0},
      {"token device id differs", kSerial, kUUID, 0, "previous-device-7", "", "previous-device-7", 3,
       "previous-device-7", 0},
      {"token device id differs, id already stored", kSerial, kUUID, 0, "previous-device-7", kStoredID, kStoredID, 3,
       kStoredID, 0},
      {"stored SMBIOS method skips the choice", kSerial, kUUID, 2, nullptr, "", kUUID, 2, "", 1},
      {"stored SMBIOS method, invalid UUID keeps the serial", "0000-0000", "0000-0000", 2, nullptr, "", "0000-0000", 2,
       "", 1},
      {"stored serial method uses an invalid serial unchanged", "abc", kUUID, 1, nullptr, "", "abc", 1, "", 0},
      {"stored machine-id method", kSerial, kUUID, 3, nullptr, kStoredID, kStoredID, 3, kStoredID, 0},
      {"stored machine-id method, invalid stored id replaced", kSerial, kUUID, 3, nullptr, "0000", "0000", 3, "0000",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "hostnamectl.count");
    fs::remove(dir_ / "dmidecode.count");
    Hostnamectl(c.machineID);
    Tool("dmidecode", c.smbios + "\n");
    admin_->cfg.snFallback = c.stored;
    admin_->setSnFallbackCalls = 0;
    hardware_->hw.ID = c.storedID;
    tokens_->valid = c.tokenDeviceID != nullptr;
    tokens_->reporting = c.tokenDeviceID ? TokenFor(c.tokenDeviceID) : "";

    auto got = NewManager()->Get(context::Background(), "Acme");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->serialNumber, c.wantSerial);
    EXPECT_EQ(admin_->cfg.snFallback, c.wantMethod);
    EXPECT_EQ(admin_->setSnFallbackCalls, c.stored == 0 ? 1 : 0) << "a stored method is applied, not chosen again";
    EXPECT_EQ(hardware_->hw.ID, c.wantID);
    EXPECT_EQ(Runs("hostnamectl"), 1);
    EXPECT_EQ(Runs("dmidecode"), c.wantDmidecodeRuns);
  }
}

TEST_F(DeviceConfigTest, AnswerHoldsHostFactsAndOrganisationName) {
  // The serial passes validation, so no dmidecode script is needed. '#' and the euro sign stay in
  // serialNumber but are dropped from previousSerialNumber. In the common name just the first
  // space of the organisation goes: "Acme Corp Ltd" gives "AcmeCorp Ltd".
  Hostnamectl("Ab-12#34 \xc3\xa9\xe2\x82\xac");
  auto manager = NewManager();
  auto got = manager->Get(context::Background(), "Acme Corp Ltd");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto text = json::Marshal(*got);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"serialNumber\":\"Ab-12#34 \xc3\xa9\xe2\x82\xac\",\"previousSerialNumber\":\"Ab-1234 \xc3\xa9\","
            "\"alternateSerialNumber\":\"\",\"systemVersion\":\"Debian GNU/Linux 12 (bookworm)\","
            "\"computerName\":\"build-host\",\"model\":\"computer-laptop\",\"architecture\":\"x64\","
            "\"platform\":\"linux\",\"commonName\":\"ManagedDevice-VLM-AcmeCorp Ltd\"}");

  // Cached for the life of the manager: later answers run no tool; only the
  // common name follows the organisation.
  Hostnamectl("changed-serial");
  auto again = manager->Get(context::Background(), "Other");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->serialNumber, got->serialNumber);
  EXPECT_EQ(again->commonName, "ManagedDevice-VLM-Other");
  EXPECT_EQ(Runs("hostnamectl"), 1);
}

TEST_F(DeviceConfigTest, FailuresAreReturnedAndTheNextGetLoadsAgain) {
  const std::string prefix = "error while loading config, error: error while loading device config, error: ";
  struct Case {
    const char* name;
    // Runs after the working defaults are in place, so it changes just what its case is about.
    std::function<void(DeviceConfigTest&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"hostnamectl fails", [](DeviceConfigTest& t) { t.Hostnamectl(kSerial, 1, "no bus"); },
       "error while getting device info, error: unable to get system info, error: command failed: exit status 1, "
       "stderr: no bus"},
      {"no valid serial and SMBIOS fails",
       [](DeviceConfigTest& t) {
         t.Hostnamectl("");
         t.Tool("dmidecode", "", 1, "denied");
       },
       "error while getting SMBios info, error: failed to read smbios uuid, error: command failed: exit status 1, "
       "stderr: denied"},
      {"storing the method fails", [](DeviceConfigTest& t) { t.admin_->setErr = errors::New("disk full"); },
       "error while setting fetch method in admin config, error: write snFallback: disk full"},
      {"reporting token does not parse",
       [](DeviceConfigTest& t) {
         t.tokens_->valid = true;
         t.tokens_->reporting = "not-a-jwt";
       },
       "error while parsing jwt payload, error: invalid jwt format"},
      {"machine id cannot be set",
       [](DeviceConfigTest& t) {
         t.tokens_->valid = true;
         // The id has to differ from the host serial; an equal one leads to method 1 and
         // SetMachineID is not reached.
         t.tokens_->reporting = TokenFor("previous-device-7");
         t.hardware_->setErr = errors::New("read-only");
       },
       "error while setting machine ID in hardware config, error: read-only"},
      {"hardware identity unreadable",
       [](DeviceConfigTest& t) {
         // Method 3 leads straight to the hardware identity, where the error waits.
         t.admin_->cfg.snFallback = 3;
         t.hardware_->getErr = errors::New("bad file");
       },
       "error while getting hardware config, error: bad file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "hostnamectl.count");
    admin_ = std::make_shared<FakeAdminConfig>();
    hardware_ = std::make_shared<FakeHardwareID>();
    tokens_ = std::make_shared<FakeTokens>();
    Hostnamectl(kSerial);
    Tool("dmidecode", std::string(kUUID) + "\n");
    c.arrange(*this);

    // The same manager answers both calls, which shows that a failed load is not kept.
    auto manager = NewManager();
    auto got = manager->Get(context::Background(), "Acme");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), prefix + c.want);

    // Once the cause is gone the next Get loads again and succeeds.
    Hostnamectl(kSerial);
    Tool("dmidecode", std::string(kUUID) + "\n");
    admin_->setErr = {};
    hardware_->getErr = hardware_->setErr = {};
    tokens_->valid = false;
    got = manager->Get(context::Background(), "Acme");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Runs("hostnamectl"), 2);
  }
}

TEST_F(DeviceConfigTest, ConcurrentGetsOnAFreshManagerRunTheToolsOnce) {
  Hostnamectl("");  // no valid serial: the choice runs dmidecode too
  Tool("dmidecode", std::string(kUUID) + "\n");
  std::ofstream(dir_ / "gate").close();
  auto manager = NewManager();

  // The preset error exposes a thread that never stored its answer. The vector must not be resized
  // while the threads hold references to its elements.
  std::vector<Result<DeviceConfig>> results(4, Fail(errors::New("not run")));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = manager->Get(context::Background(), "Acme"); });
  // Hold hostnamectl until the other callers had their chance to join.
  while (Runs("hostnamectl") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The release file stays, so the dmidecode runs that follow pass the gate without waiting.
  std::ofstream(dir_ / "release").close();
  for (auto& t : threads) t.join();

  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->serialNumber, kUUID);
  }
  EXPECT_EQ(Runs("hostnamectl"), 1);
  EXPECT_EQ(Runs("dmidecode"), 2);  // once to choose the method, once to apply it
  EXPECT_EQ(admin_->setSnFallbackCalls, 1);
}

TEST(DeviceIdentity, IsValidSerialNumber) {
  struct Case {
    std::string text;
    bool want;
  };
  // The shortest accepted length is five. Eight zeros fail with or without a hyphen among them,
  // while seven pass. The placeholder "Default String" is matched without regard to case but as
  // the whole text, while SERIALNUMBER is refused inside a longer one.
  const Case cases[] = {
      {"ABCD", false},
      {"ABCDE", true},
      {"0000000", true},
      {"00000000", false},
      {"0000-0000", false},
      {"0000-0001", true},
      {"-------0", true},
      {"Default String", false},
      {"DEFAULT STRING", false},
      {"Default String 1", true},
      {"To Be Filled By O.E.M.", false},
      {"System Serial Number", false},
      {"xSERIALNUMBERx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidSerialNumber(c.text), c.want) << c.text;
}

TEST(DeviceIdentity, PreviousSerialNumberKeepsTheAllowedCharacters) {
  struct Case {
    std::string serial;
    std::string want;
  };
  // Inner spaces stay, outer ones go. The third input is split into two literals because the A1
  // would otherwise be read as part of the hex escape before it.
  const Case cases[] = {
      {"Ab-12#34 \xc3\xa9", "Ab-1234 \xc3\xa9"},
      {"  x.y,z_W\t\xc3\x91\xc3\xbc\xc3\xa7 ", "x.y,z_W\xc3\x91\xc3\xbc"},  // ç (C3 A7) goes, Ñ and ü stay
      {"\xff\xc3"
       "A1",
       "A1"},  // broken UTF-8 bytes go
      {"#/%", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviousSerialNumber(c.serial), c.want) << c.serial;
}

}  // namespace
