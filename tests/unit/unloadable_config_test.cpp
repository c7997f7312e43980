// Every configuration manager over a file that fails to load (one trailing
// comma, a directory in the file's place): the service goes on with empty
// values, and no write ever replaces what the file held.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/enforce_proxy.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/org_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/config/wgs_config.h"
#include "tests/unit/test_util.h"

namespace {

namespace cfg = vek::config;
namespace fs = std::filesystem;
using testutil::ReadAll;

const std::string kKeyHex = "8f3a5c0e1b2d4f6071829304a5b6c7d8e9f0112233445566778899aabbccddee";

// One manager, driven through what the service does with it.
struct Manager {
  std::function<errors::Error()> load;
  std::function<bool()> empty;           // the values in memory are the empty ones
  std::function<errors::Error()> write;  // a setter that writes the file (none for read-only managers)
};

struct Case {
  std::string name;
  std::string file;
  std::string content;  // empty: a directory holding one file stands in the file's place
  std::string errPrefix;
  bool keptAside;  // false: the manager leaves the file where it is and never writes it
  std::function<Manager(const std::string& path)> make;
};

std::vector<Case> Cases() {
  auto ctx = context::Background();
  return {
      {"settings", "vek-admind.json",
       R"({"helmDeckUrl": "https://deck.example.test", "orgId": "org-1", "orgName": "Acme",})", "read config: ", true,
       [](const std::string& p) {
         std::shared_ptr<cfg::AdminConfigManager> m = cfg::NewAdminConfigManager(p, vek::system::NewService());
         return Manager{[m] { return m->Load(); }, [m] { return m->Get() == cfg::AdminConfig{}; },
                        [m] { return m->SetVersion("4.5.0"); }};
       }},
      {"settings, unreadable", "vek-admind.json", "", "read config: ", true,
       [](const std::string& p) {
         std::shared_ptr<cfg::AdminConfigManager> m = cfg::NewAdminConfigManager(p, vek::system::NewService());
         return Manager{[m] { return m->Load(); }, [m] { return m->Get() == cfg::AdminConfig{}; },
                        [m] {
                          cfg::AdminConfig c;
                          c.proxy = "http://proxy:3128";
                          return m->SetConfig(c);
                        }};
       }},
      {"enforce-proxy", "enforce-proxy.json", R"({"isDisabledByUser": true,})", "error reading enforce proxy config",
       true,
       [](const std::string& p) {
         std::shared_ptr<cfg::EnforceProxyConfigManager> m = cfg::NewEnforceProxyConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m] { return !m->IsDisabledByUser(); },
                        [m] { return m->SetIsDisabledByUser(false); }};
       }},
      {"organisation configuration", "org-config.json", R"({"is_appdiscovery_enabled": true,})",
       "error reading ITP org config", true,
       [](const std::string& p) {
         std::shared_ptr<cfg::ITpOrgConfigManager> m = cfg::NewITpOrgConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m] { return m->Get() == vek::cache::OrgConfigDetails{}; },
                        [m] { return m->Update(vek::cache::OrgConfigDetails{}); }};
       }},
      {"PAC", "proxy.pac", "", "read pac file: ", true,
       [](const std::string& p) {
         std::shared_ptr<cfg::PACConfigManager> m = cfg::NewPACConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m] { return m->Get().empty(); },
                        [m] { return m->Set("function FindProxyForURL(u, h) { return \"DIRECT\"; }"); }};
       }},
      // Sealed with the key but holding no tokens. (One that does not open
      // with the key stays in place for the key that does: token store tests.)
      {"tokens", "tokens.json", vek::crypto::Encrypt("not the tokens", kKeyHex).value(),
       "error unmarshalling tokens", true,
       [ctx](const std::string& p) {
         std::shared_ptr<cfg::TokenManager> m = cfg::NewTokenManager(p, kKeyHex);
         return Manager{[m] { return m->Load(); }, [m] { return m->GetTokens() == cfg::Tokens{}; },
                        [m, ctx] { return m->SetAccessToken(ctx, "access"); }};
       }},
      // Files this service never writes stay where they are.
      {"MDM settings", "mdm-config.json", R"({"mdm_reporting_interval": 30,})", "error reading mdm config", false,
       [](const std::string& p) {
         std::shared_ptr<cfg::MDMConfigManager> m = cfg::NewMDMConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m] { return m->GetReportingIntervalMinutes() == 60; }, nullptr};
       }},
      {"tunnel service's configuration", "vwgsconfig", R"({"bconfig": {"is_dnsfilter_enabled": true},})",
       "error reading wgs config", false,
       [](const std::string& p) {
         std::shared_ptr<cfg::WGSConfigManager> m = cfg::NewWGSConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m] { return !m->IsDNSFilterEnabled(); }, nullptr};
       }},
      // The hardware identity is read at every use; it is never written
      // unless it was read.
      {"hardware identity", "hardware-id", R"({"id": "aWQ=", "key": "a2V5",})", "read hardware config", false,
       [ctx](const std::string& p) {
         std::shared_ptr<cfg::HardwareIDConfigManager> m = cfg::NewHardwareIDConfigManager(p);
         return Manager{[m] { return m->Load(); }, [m, ctx] { return !m->Get(ctx).has_value(); },
                        [m, ctx] { return m->SetMachineID(ctx, "machine"); }};
       }},
  };
}

class UnloadableConfig : public testing::Test {
 protected:
  // Puts the case's bad file in place; returns its content ("" for the
  // directory, whose inner file is then checked).
  void Put(const Case& c, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    if (c.content.empty()) {
      fs::create_directories(path);
      std::ofstream(path + "/inner") << "kept";
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
      ::chmod(path.c_str(), 0640);
    }
  }
  // The bad file, wherever it is now, still holds what it held.
  void ExpectIntact(const Case& c, const std::string& at) {
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_directory(at)) << at;
      EXPECT_EQ(ReadAll(at + "/inner"), "kept");
    } else {
      EXPECT_EQ(ReadAll(at), c.content) << at;
      struct stat st {};
      ASSERT_EQ(::stat(at.c_str(), &st), 0) << at;
      EXPECT_EQ(st.st_mode & 07777, 0640u) << "the kept file changed its mode";
    }
  }

  testutil::ScopedUmask umask_{022};
  testutil::TempDir tmp_{"unloadable"};
};

TEST_F(UnloadableConfig, FileIsKeptAsideAndNeverWrittenOver) {
  int n = 0;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = (tmp_.path() / "run1" / std::to_string(++n)).string();
    const std::string path = dir + "/" + c.file;
    Put(c, path);
    Manager m = c.make(path);

    auto err = m.load();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.errPrefix)) << err.Message();
    EXPECT_TRUE(m.empty()) << "not the empty values after a failed load";

    if (c.keptAside) {
      EXPECT_FALSE(fs::exists(path)) << "the bad file was left in place";
      ExpectIntact(c, path + ".bad");
      // The service goes on: a setter writes a new file in the free place
      // and the kept file stays as it was.
      ASSERT_TRUE(m.write);
      EXPECT_FALSE(m.write()) << "a write after the file was kept aside failed";
      EXPECT_TRUE(fs::is_regular_file(path));
      ExpectIntact(c, path + ".bad");

      // A second bad file later never replaces the first one kept.
      fs::remove_all(path);
      Put(c, path);
      Manager again = c.make(path);
      ASSERT_TRUE(again.load());
      ExpectIntact(c, path + ".bad");
      ExpectIntact(c, path + ".bad.1");
    } else {
      ExpectIntact(c, path);
      EXPECT_FALSE(fs::exists(path + ".bad"));
      if (m.write) {
        EXPECT_TRUE(m.write()) << "wrote over a file that failed to read";
        ExpectIntact(c, path);
      }
    }
  }
}

// When the bad file cannot be moved (here every name it could take is
// taken), it stays in place and the manager writes nothing at all.
TEST_F(UnloadableConfig, FileThatCannotBeKeptAsideIsNotWritten) {
  int n = 0;
  for (const auto& c : Cases()) {
    if (!c.keptAside) continue;
    SCOPED_TRACE(c.name);
    const std::string dir = (tmp_.path() / "run2" / std::to_string(++n)).string();
    const std::string path = dir + "/" + c.file;
    Put(c, path);
    std::ofstream(path + ".bad") << "earlier";
    for (int n = 1; n < 100; ++n) std::ofstream(path + ".bad." + std::to_string(n)) << "earlier";
    Manager m = c.make(path);

    ASSERT_TRUE(m.load());
    EXPECT_TRUE(m.empty());
    ExpectIntact(c, path);
    auto err = m.write();
    ASSERT_TRUE(err) << "wrote over the file that failed to load";
    EXPECT_NE(err.Message().find("failed to load"), std::string::npos) << err.Message();
    ExpectIntact(c, path);
    EXPECT_EQ(ReadAll(path + ".bad"), "earlier");

    // Once the file is mended and loads, writing works again.
    fs::remove_all(path);
    ASSERT_FALSE(m.load());
    EXPECT_FALSE(m.write());
  }
}

}  // namespace
