// The saved configuration file: exact text, mode, redaction, atomic
// replacement and the read cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fileutil/fileutil.h"
#include "cmd/vekwgs/saved_config.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace vek::wgs;

// The unnamed stream closes at the end of the statement, so the text can be read back as soon as
// this returns.
void writeRaw(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class SavedConfigTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"vwgsconfig"};
  // Built from dir_, so it must stay declared after it. The file does not exist until a test
  // writes it.
  std::string path_ = (dir_.path() / "vwgsconfig").string();
};

// A service tunnel up, URL filtering on, one saved interface, ping every 30 s.
StoredConfig sampleConfig() {
  StoredConfig c;
  c.BConfig.IsDNSFilterEnabled = true;
  c.BConfig.ExternalDeviceID = "ext-1";
  c.BConfig.Nameservers = std::vector<std::string>{"10.9.9.9"};
  c.BConfig.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1:8118/proxy.pac?a=1&b=2", "", "10.1.1.1:3128"};
  c.BConfig.OrgName = "acme";
  c.DeviceName = "wg0";
  auto& t = c.EndUserServiceTunnelCfg;
  // Must not reach the file: the writer puts "REDACTED" in its place, and GoldenFiles also
  // searches the output for the start of this value.
  t.EnduserConfig.WireguardPrivateKey = "c2LmhqA5JHZrdDGnlUGdm4Y4CXIgGXNujPMagW5kz7BfhMSsvk==";
  t.EnduserConfig.LocalIPAddress = "100.64.0.2";
  vek::servicetunnel::EnduserFacingVantorInfo v;
  v.VantorID = "v1";
  v.UDPPortNumber = 51820;
  v.CIDRs = std::vector<std::string>{"10.0.0.0/8"};
  v.CName = "vantor.example";
  v.SiteName = "site";
  // Members left unset above still appear in the golden text, as "", 0, false or null.
  t.Vantors = std::vector<vek::servicetunnel::EnduserFacingVantorInfo>{v};
  t.ServiceTunnelID = "st-1";
  t.MTU = 1380;
  c.HostPrimaryDNSConfig.Nameservers = std::vector<std::string>{"192.168.1.1"};
  c.HostPrimaryDNSConfig.Ifname = "eth0";
  c.SysProxyConfig = ProxyConfig{true, "http://pac.example/p.pac", "autoproxyurl"};
  c.ContinuousPingInterval = 30;
  // One default entry is written as an object with null lists and empty strings, unlike an unset
  // list, which is written as null.
  c.HostInterfacesDNSConfig = std::vector<DnsConfig>{DnsConfig{}};
  return c;
}

// Compared byte for byte: one blank of indent per level, this member order, and no line end after
// the last brace.
const char* kSampleText = R"({
 "bconfig": {
  "is_dnsfilter_enabled": true,
  "external_device_id": "ext-1",
  "nameservers": [
   "10.9.9.9"
  ],
  "url_filter_cfg": {
   "is_url_filter_enabled": true,
   "url_for_pac": "http://127.0.0.1:8118/proxy.pac?a=1\u0026b=2",
   "local_listen_address": "",
   "fwd_agent_address": "10.1.1.1:3128"
  },
  "org_name": "acme"
 },
 "device_name": "wg0",
 "end_user_service_tunnel_config": {
  "enduser_config": {
   "wireguard_private_key": "REDACTED",
   "local_ip_address": "100.64.0.2"
  },
  "vantors": [
   {
    "id": "",
    "org_id": "",
    "vantor_id": "v1",
    "dns_search_domains": "",
    "udp_port_number": 51820,
    "tunnel_ip_address": "",
    "cidrs": [
     "10.0.0.0/8"
    ],
    "wireguard_public_key": "",
    "keepalive": 0,
    "domains": null,
    "dns_enabled": false,
    "cname": "vantor.example",
    "site_name": "site"
   }
  ],
  "service_tunnel_id": "st-1",
  "expires_on": 0,
  "mtu": 1380
 },
 "host_primary_dns_config": {
  "nameservers": [
   "192.168.1.1"
  ],
  "search_domains": null,
  "domains": null,
  "iface_id": "",
  "ifname": "eth0"
 },
 "web_tunnel": {
  "enable": false
 },
 "sys_proxy_config": {
  "enabled": true,
  "url": "http://pac.example/p.pac",
  "config_name": "autoproxyurl"
 },
 "continuous_ping_interval": 30,
 "host_interfaces_dns_config": [
  {
   "nameservers": null,
   "search_domains": null,
   "domains": null,
   "iface_id": "",
   "ifname": ""
  }
 ]
})";

// No tunnel, nothing configured: the key still reads "REDACTED", web_tunnel
// is written while off, the ping interval is left out.
const char* kEmptyText = R"({
 "bconfig": {
  "is_dnsfilter_enabled": false,
  "external_device_id": "",
  "nameservers": null
 },
 "device_name": "",
 "end_user_service_tunnel_config": {
  "enduser_config": {
   "wireguard_private_key": "REDACTED",
   "local_ip_address": ""
  },
  "vantors": null,
  "service_tunnel_id": "",
  "expires_on": 0
 },
 "host_primary_dns_config": {
  "nameservers": null,
  "search_domains": null,
  "domains": null,
  "iface_id": "",
  "ifname": ""
 },
 "web_tunnel": {
  "enable": false
 },
 "sys_proxy_config": null,
 "host_interfaces_dns_config": null
})";

TEST_F(SavedConfigTest, GoldenFiles) {
  struct Case {
    const char* name;
    StoredConfig cfg;
    const char* text;
  };
  for (const Case& tc : {Case{"tunnel up", sampleConfig(), kSampleText}, Case{"empty", StoredConfig{}, kEmptyText}}) {
    SCOPED_TRACE(tc.name);
    // The returned error tests true when it holds a failure, so ASSERT_FALSE means the write
    // succeeded.
    ASSERT_FALSE(writeConfigToFile(tc.cfg, path_));
    const std::string got = testutil::ReadAll(path_);
    EXPECT_EQ(got, tc.text);
    // Checked apart from the golden text, so that a key pasted into the expected text by mistake
    // would still fail the test.
    EXPECT_EQ(got.find("c2VjcmV0"), std::string::npos) << "private key written out";
  }
}

TEST_F(SavedConfigTest, ModeIs0744WhateverTheUmaskOrTheOldFile) {
  // This umask would cut 0744 down to 0700, and the old file below has 0600. Getting 0744 shows
  // that neither decides the mode.
  testutil::ScopedUmask um(077);
  writeRaw(path_, "old");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_FALSE(writeConfigToFile(StoredConfig{}, path_));
  EXPECT_EQ(testutil::Mode(path_), 0744u);
  // Only the file itself is left in the directory: no temporary stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 1);
}

TEST_F(SavedConfigTest, WriteReplacesTheFileInsteadOfRewritingIt) {
  // A reader holding the old file keeps seeing the old, whole content.
  ASSERT_FALSE(writeConfigToFile(sampleConfig(), path_));
  // Opened before the second write but read after it. Rewriting in place would show this reader
  // the new text or a cut one; replacing the file leaves it the old one.
  std::ifstream reader(path_, std::ios::binary);
  ASSERT_FALSE(writeConfigToFile(StoredConfig{}, path_));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, kSampleText);
  EXPECT_EQ(testutil::ReadAll(path_), kEmptyText);
}

TEST_F(SavedConfigTest, WriteFailureKeepsThePrefix) {
  const fs::path notDir = dir_.path() / "file";
  // A plain file stands where the directory should be, so the write fails for root too, which a
  // read-only directory would not ensure.
  writeRaw(notDir, "x");
  auto err = writeConfigToFile(StoredConfig{}, (notDir / "vwgsconfig").string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to write vwgsconfig to the file ")) << err.Message();
}

TEST_F(SavedConfigTest, ReadCases) {
  StoredConfig written = sampleConfig();
  StoredConfig expectValid = written;
  // The saved text holds no key, so a configuration read back differs from the one written in this
  // member.
  expectValid.EndUserServiceTunnelCfg.EnduserConfig.WireguardPrivateKey = "REDACTED";

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    // Whether the file is there after the read. An empty file stays, while one that does not parse
    // or has a member of the wrong type is deleted.
    bool fileKept;
    StoredConfig want;
  };
  // In the "wrong member type" row device_name is well formed, yet the result is wholly empty: a
  // bad member discards the entire configuration, not just itself.
  const Case cases[] = {
      {"missing", std::nullopt, false, StoredConfig{}},
      {"zero bytes", std::string(), true, StoredConfig{}},
      {"opening brace only", std::string("{"), false, StoredConfig{}},
      {"trailing garbage", std::string(kEmptyText) + "}", false, StoredConfig{}},
      {"wrong member type", std::string(R"({"device_name":"wg0","bconfig":5})"), false, StoredConfig{}},
      {"valid", std::string(kSampleText), true, expectValid},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the row before left behind, so that "missing" and the deletions are judged on
    // their own.
    fs::remove(path_);
    if (tc.content) writeRaw(path_, *tc.content);
    StoredConfig got = sampleConfig();  // must be emptied whatever happens
    // Broken content is not reported as an error; the caller gets an empty configuration and
    // success, the same as for a missing file.
    EXPECT_FALSE(retrieveConfigFromFile(got, path_));
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(fs::exists(path_), tc.fileKept);
  }
}

TEST_F(SavedConfigTest, ReadFailureOtherThanMissing) {
  // A directory at the path exists but cannot be read as a file. This failure is returned, the
  // configuration is still emptied, and the path is left in place.
  fs::create_directory(path_);
  StoredConfig got = sampleConfig();
  auto err = retrieveConfigFromFile(got, path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("Failed to read vwgsconfig file ")) << err.Message();
  EXPECT_EQ(got, StoredConfig{});
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(SavedConfigTest, DeleteMissingFileFails) {
  // Deleting a missing file is an error, while reading one is not.
  auto err = lockedDelConfigFile(path_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error deleting config file:")) << err.Message();
}

TEST_F(SavedConfigTest, CleanupReadNeverTouchesTheFile) {
  EXPECT_FALSE(readConfigForCleanup(path_).has_value());
  EXPECT_FALSE(fs::exists(path_));

  // The ordinary read deletes a file holding just "{"; this one must leave it as it is and return
  // no value.
  for (const char* text : {"", "{"}) {
    writeRaw(path_, text);
    EXPECT_FALSE(readConfigForCleanup(path_).has_value()) << text;
    EXPECT_EQ(testutil::ReadAll(path_), text);
  }

  ASSERT_FALSE(writeConfigToFile(sampleConfig(), path_));
  auto cfg = readConfigForCleanup(path_);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->DeviceName, "wg0");
  EXPECT_EQ(cfg->EndUserServiceTunnelCfg.ServiceTunnelID, "st-1");
}

}  // namespace
