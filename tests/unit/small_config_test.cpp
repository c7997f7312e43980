// The small configuration managers: MDM settings, PAC script, enforce-proxy
// mark, organisation configuration and the tunnel service's saved values.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/enforce_proxy.h"
#include "cmd/vek-admind/config/mdm_config.h"
#include "cmd/vek-admind/config/org_config.h"
#include "cmd/vek-admind/config/pac_config.h"
#include "cmd/vek-admind/config/wgs_config.h"
#include "tests/unit/test_util.h"

namespace {

namespace cfg = vek::config;
namespace fs = std::filesystem;
using vek::cache::OrgConfigDetails;

// GoogleTest builds a new fixture object for every test, so each test starts with its own dir_ and
// can reuse file names such as org-config.json without meeting another test's data.
class SmallConfig : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // An Error is true when something failed, so ASSERT_FALSE on a call here means it succeeded. A
  // failing ASSERT in this helper leaves only the helper, not the test that called it.
  void Write(const std::string& name, const std::string& text) {
    ASSERT_FALSE(fileutil::WriteFileAtomic(Path(name), text, {})) << name;
  }
  // A path whose parent is a regular file: every write and read fails.
  std::string Unwritable() {
    // The empty file stands where a directory would be needed, so the system refuses to resolve
    // the path below it. Unlike permission bits, this also stops a test run as root.
    Write("blocker", "");
    return Path("blocker/file");
  }
  static bool StartsWith(const errors::Error& err, const std::string& prefix) {
    // A nil error counts as no match. rfind with position 0 can only match at the start, so the
    // text after the prefix, which depends on the cause, is left unchecked.
    return err && err.Message().rfind(prefix, 0) == 0;
  }

  testutil::TempDir dir_{"small-config"};
};

// ---- MDM settings ----

TEST_F(SmallConfig, MDMReportingInterval) {
  // The table pins both edges of the accepted range: 15 and 359 come back as given, while 14 and
  // 360 turn into the default of 60. Zero, a negative number, an absent key and an absent file end
  // at 60 too.
  struct Case {
    const char* file;  // nullptr: no file
    int64_t want;
  } cases[] = {
      {R"({"mdm_reporting_interval": 15})", 15},  {R"({"mdm_reporting_interval": 359})", 359},
      {R"({"mdm_reporting_interval": 360})", 60}, {R"({"mdm_reporting_interval": 14})", 60},
      {R"({"mdm_reporting_interval": 0})", 60},   {R"({"mdm_reporting_interval": -30})", 60},
      {R"({"mdm_invite_code": "x"})", 60},        {nullptr, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "missing file");
    std::string path = Path("mdm-config.json");
    // The previous case's file must go first, or the nullptr case would read it instead of finding
    // nothing. Removing a file that is not there is no error, so the first round passes as well.
    fs::remove(path);
    if (c.file) Write("mdm-config.json", c.file);
    auto m = cfg::NewMDMConfigManager(path);
    // An interval out of range does not make the load fail; it only shows in what the getter
    // returns.
    ASSERT_FALSE(m->Load());
    EXPECT_EQ(m->GetReportingIntervalMinutes(), c.want);
  }
}

TEST_F(SmallConfig, MDMOptionalKeysKeepAbsentApartFromZero) {
  // The file mixes an explicit false, an empty string, two keys left out and one unknown key,
  // which must not make the load fail.
  Write("mdm-config.json", R"({"mdm_reporting_interval": 30, "mdm_hide_on_start": false, "mdm_invite_code": "",
    "mdm_vendor_name": "Acme", "mdm_multi_org": true, "unknown": 1})");
  auto m = cfg::NewMDMConfigManager(Path("mdm-config.json"));
  ASSERT_FALSE(m->Load());
  auto got = m->Get();
  EXPECT_EQ(got.mdm_reporting_interval, 30);
  // The optional type on the right matters: a key present with false must differ from a key left
  // out, which reads as nullopt below. The empty invite code follows the same rule.
  EXPECT_EQ(got.mdm_hide_on_start, std::optional<bool>(false));
  EXPECT_EQ(got.mdm_disable_quit, std::nullopt);
  EXPECT_EQ(got.mdm_invite_code, std::optional<std::string>(""));
  EXPECT_EQ(got.mdm_deploy_user, std::nullopt);
  EXPECT_EQ(got.mdm_vendor_name, std::optional<std::string>("Acme"));
  EXPECT_EQ(got.mdm_multi_org, std::optional<bool>(true));
}

TEST_F(SmallConfig, MDMFailedLoadKeepsSettings) {
  Write("mdm-config.json", R"({"mdm_reporting_interval": 20, "mdm_deploy_key": "k"})");
  auto m = cfg::NewMDMConfigManager(Path("mdm-config.json"));
  ASSERT_FALSE(m->Load());
  // One manager goes through all three bad files in turn: broken syntax, a string where a number
  // belongs, and a fraction where an integer belongs. The settings from the first load must
  // outlive each of them.
  for (const char* bad : {"{not json", R"({"mdm_reporting_interval": "20"})", R"({"mdm_reporting_interval": 2.5})"}) {
    SCOPED_TRACE(bad);
    Write("mdm-config.json", bad);
    auto err = m->Load();
    EXPECT_TRUE(StartsWith(err, "error reading mdm config, err: ")) << err.Message();
    // 20 lies inside the accepted range and differs from the default of 60, so settings lost in
    // the failed load would show here.
    EXPECT_EQ(m->GetReportingIntervalMinutes(), 20);
    EXPECT_EQ(m->Get().mdm_deploy_key, std::optional<std::string>("k"));
  }
  // A file that went away empties the settings.
  fs::remove(Path("mdm-config.json"));
  // A missing file counts as a valid, empty configuration, so this load succeeds and replaces the
  // old settings, whereas the unreadable contents above left them in place.
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->Get(), cfg::mdmConfig{});
}

// ---- PAC script ----

TEST_F(SmallConfig, PACSetLoadDelete) {
  // With this umask a plain create with mode 0644 would end as 0600. The 0644 expected below
  // therefore shows that the mode is set regardless of the mask.
  testutil::ScopedUmask umask(077);
  std::string path = Path("proxy.pac");
  auto m = cfg::NewPACConfigManager(path);
  ASSERT_FALSE(m->Load());  // no file yet
  EXPECT_EQ(m->Get(), "");

  const std::string pac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n";
  ASSERT_FALSE(m->Set(pac));
  EXPECT_EQ(m->Get(), pac);
  EXPECT_EQ(testutil::ReadAll(path), pac);
  EXPECT_EQ(testutil::Mode(path), 0644u);

  // A second manager has no text in memory, so what it returns after Load must come from the file
  // that Set wrote.
  auto fresh = cfg::NewPACConfigManager(path);
  ASSERT_FALSE(fresh->Load());
  EXPECT_EQ(fresh->Get(), pac);

  ASSERT_FALSE(m->Delete());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(m->Get(), "");
  // Deleting again, with no file, still succeeds.
  ASSERT_FALSE(m->Delete());
  EXPECT_EQ(m->Get(), "");
}

TEST_F(SmallConfig, PACFailuresKeepText) {
  // proxy.pac is a directory holding a file: it can be neither read, replaced
  // nor removed.
  std::string path = Path("proxy.pac");
  auto m = cfg::NewPACConfigManager(path);
  // This write has to succeed before the path is blocked, so that there is an earlier text the
  // failures below could lose.
  ASSERT_FALSE(m->Set("old"));
  fs::remove(path);
  // The inner directory keeps proxy.pac from being empty, so a plain remove fails as well as a
  // read or a rename onto it.
  fs::create_directories(path + "/inner");

  auto err = m->Set("new");
  EXPECT_TRUE(StartsWith(err, "write pac file: ")) << err.Message();
  // The text in memory may change only once the file is written. If Set stored it first, this
  // would return "new" although the disk never got it.
  EXPECT_EQ(m->Get(), "old");

  err = m->Delete();
  EXPECT_TRUE(StartsWith(err, "delete pac file: ")) << err.Message();
  EXPECT_EQ(m->Get(), "old");

  // Only a file that does not exist loads as empty text. A path that exists but cannot be read is
  // an error and leaves the text alone.
  err = m->Load();
  EXPECT_TRUE(StartsWith(err, "read pac file: ")) << err.Message();
  EXPECT_EQ(m->Get(), "old");
}

// ---- enforce-proxy mark ----

TEST_F(SmallConfig, EnforceProxyWritesEveryTime) {
  // The mask would cut a plain 0755 create down to 0700, so the mode check below fails if the
  // manager relies on the create mode alone.
  testutil::ScopedUmask umask(077);
  std::string path = Path("enforce-proxy.json");
  auto m = cfg::NewEnforceProxyConfigManager(path);
  ASSERT_FALSE(m->Load());
  EXPECT_FALSE(m->IsDisabledByUser());

  ASSERT_FALSE(m->SetIsDisabledByUser(true));
  EXPECT_TRUE(m->IsDisabledByUser());
  // The exact bytes are compared: two spaces of indentation and no newline at the end.
  EXPECT_EQ(testutil::ReadAll(path), "{\n  \"isDisabledByUser\": true\n}");
  EXPECT_EQ(testutil::Mode(path), 0755u);

  // Setting the value it already has rewrites the file.
  Write("enforce-proxy.json", "changed behind the manager's back");
  // Memory already holds true here and only the file differs. A setter that returned early on an
  // unchanged value would leave the foreign text on disk.
  ASSERT_FALSE(m->SetIsDisabledByUser(true));
  EXPECT_EQ(testutil::ReadAll(path), "{\n  \"isDisabledByUser\": true\n}");

  ASSERT_FALSE(m->SetIsDisabledByUser(false));
  EXPECT_EQ(testutil::ReadAll(path), "{\n  \"isDisabledByUser\": false\n}");
  // Loading after the last write takes the mark from the file, so false must survive the round
  // trip and not just sit in memory.
  ASSERT_FALSE(m->Load());
  EXPECT_FALSE(m->IsDisabledByUser());
}

TEST_F(SmallConfig, EnforceProxyFailuresKeepMark) {
  Write("enforce-proxy.json", R"({"isDisabledByUser": true})");
  auto m = cfg::NewEnforceProxyConfigManager(Path("enforce-proxy.json"));
  ASSERT_FALSE(m->Load());
  EXPECT_TRUE(m->IsDisabledByUser());

  // The value has the wrong type, a string for a flag. The mark was true before, so a load that
  // reset it to its default of false would be caught.
  Write("enforce-proxy.json", R"({"isDisabledByUser": "no"})");
  auto err = m->Load();
  EXPECT_TRUE(StartsWith(err, "error reading enforce proxy config, err: ")) << err.Message();
  EXPECT_TRUE(m->IsDisabledByUser());

  auto blocked = cfg::NewEnforceProxyConfigManager(Unwritable());
  err = blocked->SetIsDisabledByUser(true);
  EXPECT_TRUE(StartsWith(err, "error writing enforce proxy config, err: ")) << err.Message();
  // This manager never loaded anything and starts at false. The failed write must not leave the
  // true it was asked to store.
  EXPECT_FALSE(blocked->IsDisabledByUser());
}

// ---- organisation configuration ----

OrgConfigDetails Decode(const std::string& text) {
  // Parsing to a json::Value first lets DecodeOrgConfig keep the original object with the record,
  // which is how unknown members can be written out again later.
  auto v = json::Parse(text);
  // The checks here are EXPECT because ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failure the caller still gets a record, and the test is
  // already marked as failed.
  EXPECT_TRUE(v.has_value()) << text;
  OrgConfigDetails d;
  if (v) {
    EXPECT_FALSE(vek::cache::DecodeOrgConfig(*v, d)) << text;
  }
  return d;
}

// A cloud answer with every kind of member, including ones this build does
// not know at the top level and inside nested objects.
const char* kCloudAnswer = R"({
  "dns_filter_config": {"is_dnsfilter_enabled": true, "external_device_id": "dev-1",
                        "nameservers": ["10.0.0.1", "10.0.0.2"], "future_dns": {"a": [1, null]}},
  "app_sync_config": {"is_real_time_notification_enabled": false, "aws_app_sync_graphql_url": "https://g<x>&",
                      "aws_app_sync_websocket_url": "", "aws_app_sync_auth_type": "key", "aws_app_sync_api_id": "id"},
  "url_filter_config": {"fwd_agent_address": "1.2.3.4:80", "is_url_filtering_enabled": true,
                        "local_listen_address": "127.0.0.1:9000", "pac": "function x(){}",
                        "url_filtering_intermediate_ca_cert": "I", "url_filtering_root_ca_cert": "R", "extra": 7},
  "is_appdiscovery_enabled": true,
  "reverse_dtv": false,
  "future_flag": "kept",
  "trusted_networks_config": {"mac_addresses": null, "ssids": [], "disable_service_tunnel": true, "disable_itp": false},
  "nrpt_config": true
})";

TEST_F(SmallConfig, OrgConfigRoundTripKeepsUnknownMembers) {
  std::string path = Path("org-config.json");
  auto m = cfg::NewITpOrgConfigManager(path);
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->Get(), OrgConfigDetails{});

  OrgConfigDetails cloud = Decode(kCloudAnswer);
  ASSERT_FALSE(m->Update(cloud));
  // These bytes are the reference for the unchanged rewrite further down, so they must be read
  // before a second manager touches the file.
  const std::string written = testutil::ReadAll(path);

  // Read, change one known member, write back: everything else stays.
  auto again = cfg::NewITpOrgConfigManager(path);
  ASSERT_FALSE(again->Load());
  OrgConfigDetails got = again->Get();
  EXPECT_EQ(got, cloud);
  ASSERT_FALSE(again->Update(got));
  // Writing back a record that was only read must change nothing, neither member order nor unknown
  // members nor the difference between null and an empty list.
  EXPECT_EQ(testutil::ReadAll(path), written);  // byte for byte

  got.is_appdiscovery_enabled = false;
  got.url_filter_config.reset();
  ASSERT_FALSE(again->Update(got));
  // The file is parsed as plain JSON, not through the manager, so unknown members that
  // OrgConfigDetails has no field for can be checked too.
  auto file = json::Parse(testutil::ReadAll(path));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)["future_flag"], "kept");
  EXPECT_EQ((*file)["dns_filter_config"]["future_dns"], json::Parse(R"({"a": [1, null]})").value());
  EXPECT_EQ((*file)["is_appdiscovery_enabled"], false);
  EXPECT_FALSE(file->contains("url_filter_config"));  // dropped with its unknown member
  // The cloud sent null for one list and an empty array for the other. Both must come back in the
  // form they had, since equality treats the two as different.
  EXPECT_TRUE((*file)["trusted_networks_config"]["mac_addresses"].is_null());
  EXPECT_EQ((*file)["trusted_networks_config"]["ssids"], json::Value::array());
  EXPECT_EQ(again->Get(), got);
}

TEST_F(SmallConfig, OrgConfigFileLayout) {
  // Known members in declared order, optional ones left out when absent,
  // unknown members after them; a known key spelled in another case is
  // replaced, not kept twice.
  OrgConfigDetails d = Decode(R"({"zz": 1, "Is_AppDiscovery_Enabled": true,
      "dns_filter_config": {"Nameservers": ["9.9.9.9"], "x": 2}})");
  // The key was matched without regard to case. In the file below it appears once, under its
  // declared spelling.
  EXPECT_TRUE(d.is_appdiscovery_enabled);
  // This flag is optional and absent from the input, so it reaches the file only because it is set
  // here. url_filter_config stays unset and has no entry in the expected text.
  d.reverse_dtv = true;
  auto m = cfg::NewITpOrgConfigManager(Path("org-config.json"));
  ASSERT_FALSE(m->Update(d));
  // Objects that are not optional are written even when the input lacked them, with empty strings,
  // false flags and null lists. Unknown members keep their level: x stays inside dns_filter_config
  // and zz comes last at the top.
  EXPECT_EQ(testutil::ReadAll(Path("org-config.json")), R"({
  "dns_filter_config": {
    "is_dnsfilter_enabled": false,
    "external_device_id": "",
    "nameservers": [
      "9.9.9.9"
    ],
    "x": 2
  },
  "app_sync_config": {
    "is_real_time_notification_enabled": false,
    "aws_app_sync_graphql_url": "",
    "aws_app_sync_websocket_url": "",
    "aws_app_sync_auth_type": "",
    "aws_app_sync_api_id": ""
  },
  "is_appdiscovery_enabled": true,
  "reverse_dtv": true,
  "trusted_networks_config": {
    "mac_addresses": null,
    "ssids": null,
    "disable_service_tunnel": false,
    "disable_itp": false
  },
  "zz": 1
})");
  EXPECT_EQ(testutil::Mode(Path("org-config.json")), 0755u);
}

TEST_F(SmallConfig, OrgConfigStoredEqualsCloudAnswer) {
  // Whatever form a list had in the cloud's answer, the stored copy compares
  // equal to it, also when the answer was decoded without its original object.
  for (const char* ns : std::initializer_list<const char*>{"null", "[]", R"(["1.1.1.1", "8.8.8.8"])", nullptr}) {
    SCOPED_TRACE(ns ? ns : "absent");
    // For "[]" this builds a dns_filter_config whose nameservers list is empty. The nullptr case
    // gives a bare {}, so the whole object is absent and not just the list.
    std::string text = ns ? std::string(R"({"dns_filter_config": {"nameservers": )") + ns + "}}" : "{}";
    OrgConfigDetails plain;
    // Unmarshalling straight into the struct gives a record without its original object, the
    // second way a cloud answer may arrive.
    ASSERT_FALSE(json::Unmarshal(text, plain));
    for (const OrgConfigDetails& cloud : {Decode(text), plain}) {
      auto m = cfg::NewITpOrgConfigManager(Path("org-config.json"));
      ASSERT_FALSE(m->Update(cloud));
      auto loaded = cfg::NewITpOrgConfigManager(Path("org-config.json"));
      ASSERT_FALSE(loaded->Load());
      EXPECT_EQ(loaded->Get(), cloud);
      // The list is compared by itself as well, so the test does not depend on the record's own
      // equality operator noticing a null list that became empty.
      EXPECT_EQ(loaded->Get().dns_filter_config.nameservers, cloud.dns_filter_config.nameservers);
    }
  }
}

TEST_F(SmallConfig, OrgConfigEqualityCoversEveryState) {
  const OrgConfigDetails base = Decode(kCloudAnswer);
  // Each entry makes one change to the base record, and every one must break equality. For
  // example, the base has null mac_addresses, so emplace turns it into an empty list, and swapping
  // the two nameservers alters only their order.
  std::vector<std::pair<const char*, std::function<void(OrgConfigDetails&)>>> changes = {
      {"null list to empty", [](auto& d) { d.trusted_networks_config.mac_addresses.emplace(); }},
      {"empty list to null", [](auto& d) { d.trusted_networks_config.ssids.reset(); }},
      {"list order", [](auto& d) { std::swap((*d.dns_filter_config.nameservers)[0], (*d.dns_filter_config.nameservers)[1]); }},
      {"false to absent", [](auto& d) { d.reverse_dtv.reset(); }},
      {"false to true", [](auto& d) { d.reverse_dtv = true; }},
      {"absent to false", [](auto& d) { d.is_app_silent_auto_update_enabled = false; }},
      {"object to absent", [](auto& d) { d.url_filter_config.reset(); }},
      {"nested text", [](auto& d) { d.url_filter_config->pac += " "; }},
      {"nested flag", [](auto& d) { d.app_sync_config.is_real_time_notification_enabled = true; }},
  };
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Every change works on a fresh copy. Otherwise differences would pile up, and one change that
    // equality overlooked would be hidden by an earlier one.
    OrgConfigDetails d = base;
    change(d);
    EXPECT_FALSE(d == base);
  }
  OrgConfigDetails noOriginal = base;
  noOriginal.original = nullptr;
  EXPECT_EQ(noOriginal, base);  // unknown members are no part of the configuration
}

TEST_F(SmallConfig, OrgConfigFailuresKeepRecord) {
  std::string path = Path("org-config.json");
  auto m = cfg::NewITpOrgConfigManager(path);
  OrgConfigDetails cloud = Decode(kCloudAnswer);
  ASSERT_FALSE(m->Update(cloud));

  // The three inputs fail at different depths: cut-off JSON, a string where a nested list belongs,
  // and valid JSON whose top level is an array and not an object.
  for (const char* bad : {"{", R"({"dns_filter_config": {"nameservers": "1.1.1.1"}})", "[1]"}) {
    SCOPED_TRACE(bad);
    Write("org-config.json", bad);
    auto err = m->Load();
    EXPECT_TRUE(StartsWith(err, "error reading ITP org config, err: ")) << err.Message();
    EXPECT_EQ(m->Get(), cloud);
  }

  auto blocked = cfg::NewITpOrgConfigManager(Unwritable());
  auto err = blocked->Update(cloud);
  EXPECT_TRUE(StartsWith(err, "error writing ITP org config, err: ")) << err.Message();
  // Nothing was stored in this manager before, so after the failed write it must still hold the
  // default record and not the one passed in.
  EXPECT_EQ(blocked->Get(), OrgConfigDetails{});

  // An empty file is an empty record.
  Write("org-config.json", "");
  // An empty file is not valid JSON, yet it loads without error and clears the record, unlike the
  // broken inputs above that kept it.
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(m->Get(), OrgConfigDetails{});
}

// ---- the tunnel service's saved configuration ----

TEST_F(SmallConfig, WGSConfigFlags) {
  // Each row gives the file and the two flags expected from it. A missing bconfig or
  // url_filter_cfg reads as off, and the last rows show that either flag can be on without the
  // other.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool dns, url;
  } cases[] = {
      {"no file", nullptr, false, false},
      {"no bconfig", R"({"device_name": "wg0", "continuous_ping_interval": 5})", false, false},
      {"both on", R"({"bconfig": {"is_dnsfilter_enabled": true, "nameservers": ["1.1.1.1"],
          "url_filter_cfg": {"is_url_filter_enabled": true, "url_for_pac": "http://x"},
          "vek_proxy_cfg": {"hosted_web_sites": ["a.example"], "upstream_pac": "", "proxy_listen_address": "127.0.0.1",
                            "proxy_listen_port": 8080}},
          "device_name": "wg0", "sys_proxy_config": {"mode": "auto"}})",
       true, true},
      {"no url filter", R"({"bconfig": {"is_dnsfilter_enabled": true}})", true, false},
      {"url filter off", R"({"bconfig": {"url_filter_cfg": {"is_url_filter_enabled": false}}})", false, false},
      {"url filter only", R"({"bconfig": {"url_filter_cfg": {"is_url_filter_enabled": true}}})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("vwgsconfig");
    // Without this, the "no file" result would depend on its place in the table.
    fs::remove(path);
    if (c.file) Write("vwgsconfig", c.file);
    auto m = cfg::NewWGSConfigManager(path);
    ASSERT_FALSE(m->Load());
    EXPECT_EQ(m->IsDNSFilterEnabled(), c.dns);
    EXPECT_EQ(m->IsURLFilterEnabled(), c.url);
  }
}

TEST_F(SmallConfig, WGSConfigReloads) {
  std::string path = Path("vwgsconfig");
  // Both flags start on, so the failed load below cannot pass by falling back to the default of
  // off.
  Write("vwgsconfig", R"({"bconfig": {"is_dnsfilter_enabled": true, "url_filter_cfg": {"is_url_filter_enabled": true}}})");
  auto m = cfg::NewWGSConfigManager(path);
  ASSERT_FALSE(m->Load());

  Write("vwgsconfig", "not json");
  auto err = m->Load();
  EXPECT_TRUE(StartsWith(err, "error reading wgs config, err: ")) << err.Message();
  EXPECT_TRUE(m->IsDNSFilterEnabled());
  EXPECT_TRUE(m->IsURLFilterEnabled());
  EXPECT_EQ(testutil::ReadAll(path), "not json");  // never written here

  // The tunnel service removed the file: both flags go off.
  fs::remove(path);
  // A missing file is a successful load with everything off, while the unparsable text above was
  // an error that kept the last good flags.
  ASSERT_FALSE(m->Load());
  EXPECT_FALSE(m->IsDNSFilterEnabled());
  EXPECT_FALSE(m->IsURLFilterEnabled());
}

}  // namespace
