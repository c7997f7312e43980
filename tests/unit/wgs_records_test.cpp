// The control API's records: key order, omitted members, null kept apart
// from empty lists, and the strict decoding the routes rely on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/vekwgs/records.h"
#include "common/servicetunnel/servicetunnel.h"

namespace {

using vek::servicetunnel::EndUserServiceTunnelConfig;
using vek::servicetunnel::EnduserFacingVantorInfo;
using vek::servicetunnel::IncludeExclude;
using vek::servicetunnel::NameResolutionInfo;
using namespace vek::wgs;

// Pins the exact JSON of the control API's records in both directions. For writing, a record goes
// through compact and the text is compared whole, so a moved key, an added member or a null turned
// into [] fails the test. For reading, text goes through json::Unmarshal, or through json::Parse
// and then FromValue, and either the record or the error is checked. An error tests as true, so
// ASSERT_FALSE around a decode means that it must succeed. The tests share no state.
template <class T>
std::string compact(const T& rec) {
  auto text = json::Marshal(rec);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After a failure the empty string also makes the caller's comparison fail.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(WgsRecords, EmptyRecordsWriteTheirFixedMembers) {
  // A fresh system: GET /tun/baseconfig and GET /tun/config answer these.
  EXPECT_EQ(compact(BaseConfig{}), R"({"is_dnsfilter_enabled":false,"external_device_id":"","nameservers":null})");
  // An unset list is still written, as null, while the unset name_resolution and mtu are left out
  // altogether.
  EXPECT_EQ(compact(EndUserServiceTunnelConfig{}),
            R"({"enduser_config":{"wireguard_private_key":"","local_ip_address":""},"vantors":null,)"
            R"("service_tunnel_id":"","expires_on":0})");
  EXPECT_EQ(compact(DiscoveryDomains{}), R"({"data":null})");
  EXPECT_EQ(compact(VEKProxyStatus{true}), R"({"vekProxyEnabled":true})");
  EXPECT_EQ(compact(BaseConfigStatusResponse{true, false, true}),
            R"({"vek_proxy_configured":true,"itp_configured":false,"is_org_name_available":true})");
  EXPECT_EQ(compact(TunnelStatusResponse{"Configured", "st-1"}),
            R"({"status":"Configured","service_tunnel_id":"st-1"})");
}

TEST(WgsRecords, FullBaseConfigInKeyOrderWithoutPACUrl) {
  BaseConfig b;
  b.IsDNSFilterEnabled = true;
  b.ExternalDeviceID = "dev<1>&";
  b.Nameservers = std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  b.URLFilterCfg = URLFilterDetails{true, "http://127.0.0.1:8118/proxy.pac", "", "10.1.1.1:3128"};
  // The second list is unset on purpose and must be written as "ssids":null, next to a list that
  // has a value.
  b.TrustedNetworksCfg = TrustedNetworksConfig{std::vector<std::string>{"aa:bb:cc:dd:ee:ff"}, std::nullopt, true, false};
  b.NRPTConfig = true;
  b.OrgName = "acme";
  // The empty but present site list must be written as []. The last member is filled so that its
  // absence from the expected text proves something.
  b.VEKProxyCfg = VEKProxyDetails{"", 0, "", std::vector<std::string>{}, "http://127.0.0.1:64443/pac"};
  const std::string want =
      R"({"is_dnsfilter_enabled":true,"external_device_id":"dev\u003c1\u003e\u0026",)"
      R"("nameservers":["10.0.0.1","10.0.0.2"],)"
      R"("url_filter_cfg":{"is_url_filter_enabled":true,"url_for_pac":"http://127.0.0.1:8118/proxy.pac",)"
      R"("local_listen_address":"","fwd_agent_address":"10.1.1.1:3128"},)"
      R"("trusted_networks_config":{"mac_addresses":["aa:bb:cc:dd:ee:ff"],"ssids":null,)"
      R"("disable_service_tunnel":true,"disable_itp":false},)"
      R"("nrpt_config":true,"org_name":"acme",)"
      R"("vek_proxy_cfg":{"proxy_listen_address":"","proxy_listen_port":0,"upstream_pac":"","hosted_web_sites":[]}})";
  EXPECT_EQ(compact(b), want);

  BaseConfig back;
  // Decodes the expected text itself, not the output of compact, so reading is checked even when
  // writing is wrong.
  ASSERT_FALSE(json::Unmarshal(want, back));
  b.VEKProxyCfg->PACUrl.clear();  // never travels
  EXPECT_EQ(back, b);
  // [] and null stay apart after the round trip.
  ASSERT_TRUE(back.VEKProxyCfg->HostedWebSites.has_value());
  // Reached only if the ASSERT above held; going through an unset optional would be undefined
  // behaviour.
  EXPECT_TRUE(back.VEKProxyCfg->HostedWebSites->empty());
  EXPECT_FALSE(back.TrustedNetworksCfg->SSIDs.has_value());
}

TEST(WgsRecords, ServiceTunnelConfigRoundTrip) {
  EndUserServiceTunnelConfig c;
  // The second list of the name resolution is empty and is left out of the text, unlike the empty
  // Domains below, which is written as [].
  c.EnduserConfig = {"cHJpdmF0ZQ==", "100.64.0.2", NameResolutionInfo{{"100.64.0.1"}, {}}};
  EnduserFacingVantorInfo v;
  v.ID = "r1";
  v.OrgID = "o1";
  v.VantorID = "v1";
  v.DNSSearchDomains = "corp.example";
  v.UDPPortNumber = 51820;
  v.TunnelIPAddress = "100.64.0.1";
  v.CIDRs = std::vector<std::string>{"10.0.0.0/8"};
  v.WireguardPublicKey = "cHVibGlj";
  // Zero must still be written as "keepalive":0, not dropped as an empty value.
  v.Keepalive = 0;
  v.Domains = std::vector<std::string>{};
  v.DNSEnabled = true;
  v.CName = "vantor.example";
  v.SiteName = "site";
  v.PublicCIDRs = IncludeExclude{std::vector<std::string>{"1.1.1.1/32"}, std::nullopt};
  c.Vantors = std::vector<EnduserFacingVantorInfo>{v};
  c.ServiceTunnelID = "st-9";
  // Needs more than 32 bits, so a narrower type on either path would change it.
  c.ExpiresOn = 1700000000000;
  // Must be set to show up at all: the empty record above has no mtu key.
  c.MTU = 1380;
  const std::string want =
      R"({"enduser_config":{"wireguard_private_key":"cHJpdmF0ZQ==","local_ip_address":"100.64.0.2",)"
      R"("name_resolution":{"name_servers":["100.64.0.1"]}},)"
      R"("vantors":[{"id":"r1","org_id":"o1","vantor_id":"v1","dns_search_domains":"corp.example",)"
      R"("udp_port_number":51820,"tunnel_ip_address":"100.64.0.1","cidrs":["10.0.0.0/8"],)"
      R"("wireguard_public_key":"cHVibGlj","keepalive":0,"domains":[],"dns_enabled":true,)"
      R"("cname":"vantor.example","site_name":"site","public_cidrs":{"include":["1.1.1.1/32"],"exclude":null}}],)"
      R"("service_tunnel_id":"st-9","expires_on":1700000000000,"mtu":1380})";
  EXPECT_EQ(compact(c), want);

  EndUserServiceTunnelConfig back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_EQ(back, c);
}

TEST(WgsRecords, DecodingIgnoresUnknownKeysAndRefusesBadNumbers) {
  EndUserServiceTunnelConfig c;
  // Unknown keys stand both at the top level and inside a vantor, as skipping them has to work at
  // each depth.
  ASSERT_FALSE(json::Unmarshal(R"({"service_tunnel_id":"x","extra":[1,2],"vantors":[{"cname":"h","new":1}]})", c));
  EXPECT_EQ(c.ServiceTunnelID, "x");
  ASSERT_TRUE(c.Vantors.has_value());
  EXPECT_EQ((*c.Vantors)[0].CName, "h");

  // A fraction is refused, not rounded, and the next line shows that a quoted number is not
  // converted. Only the errors matter here, so c is reused.
  EXPECT_TRUE(json::Unmarshal(R"({"mtu":1380.5})", c));
  EXPECT_TRUE(json::Unmarshal(R"({"vantors":[{"udp_port_number":"51820"}]})", c));
}

// The integers that the service uses as 16-bit values are refused when they
// do not fit, never cut down (4294967301 would otherwise become 5).
TEST(WgsRecords, SixteenBitFieldsAreRefusedOutOfRange) {
  struct Case {
    const char* body;
    // Compared with the whole message, so the field path and the type name are part of what is
    // fixed.
    std::string err;  // empty: decodes
  };
  // 65535 is the largest value that fits and 65536 the first that does not. The larger ones wrap
  // to plausible values if cut to 16 bits: 4294968496 is 2^32 + 1200 and would pass as an MTU of
  // 1200. The faulty keepalive in a second vantor shows that later elements are checked too; the
  // path carries no index. "Keepalive" with a capital matches the same field, and the message
  // gives the lower-case key. expires_on keeps its full 64-bit range.
  const std::vector<Case> tunnel = {
      {R"({"vantors":[{"keepalive":0,"udp_port_number":0}],"mtu":0})", ""},
      {R"({"vantors":[{"keepalive":65535,"udp_port_number":65535}],"mtu":65535})", ""},
      {R"({"vantors":[{"keepalive":25},{"keepalive":4294967301}]})",
       "json: cannot unmarshal number 4294967301 into field vantors.keepalive of type uint16"},
      {R"({"vantors":[{"keepalive":65536}]})",
       "json: cannot unmarshal number 65536 into field vantors.keepalive of type uint16"},
      {R"({"vantors":[{"Keepalive":-1}]})", "json: cannot unmarshal number -1 into field vantors.keepalive of type uint16"},
      {R"({"vantors":[{"udp_port_number":4294988116}]})",
       "json: cannot unmarshal number 4294988116 into field vantors.udp_port_number of type uint16"},
      {R"({"mtu":4294968496})", "json: cannot unmarshal number 4294968496 into field mtu of type uint16"},
      {R"({"mtu":-1})", "json: cannot unmarshal number -1 into field mtu of type uint16"},
      {R"({"vantors":null,"expires_on":9223372036854775807})", ""},
      // The record's own errors come first, as they always did.
      {R"({"vantors":[{"keepalive":"5"}]})", "json: cannot unmarshal string into field vantors.keepalive of type int64"},
  };
  for (const auto& tc : tunnel) {
    // Several cases expect similar messages, so the body is what tells a failing one apart.
    SCOPED_TRACE(tc.body);
    EndUserServiceTunnelConfig c;
    auto err = FromValue(json::Parse(tc.body).value(), c);
    EXPECT_EQ(err ? err.Message() : "", tc.err);
  }
  EndUserServiceTunnelConfig c;
  ASSERT_FALSE(FromValue(json::Parse(R"({"vantors":[{"keepalive":65535,"cname":"h"}],"mtu":1200})").value(), c));
  // The top of the range must come back as 65535; a signed 16-bit step on the way would give -1.
  EXPECT_EQ((*c.Vantors)[0].Keepalive, 65535);
  EXPECT_EQ((*c.Vantors)[0].CName, "h");
  EXPECT_EQ(c.MTU, 1200);

  // The port has the same limit: 65979 is 65536 + 443 and would turn into 443 if cut. A null
  // section has no port to check and decodes.
  const std::vector<Case> base = {
      {R"({"vek_proxy_cfg":{"proxy_listen_port":64443}})", ""},
      {R"({"vek_proxy_cfg":null})", ""},
      {R"({"vek_proxy_cfg":{"proxy_listen_port":65979}})",
       "json: cannot unmarshal number 65979 into field vek_proxy_cfg.proxy_listen_port of type uint16"},
  };
  for (const auto& tc : base) {
    SCOPED_TRACE(tc.body);
    BaseConfig b;
    auto err = FromValue(json::Parse(tc.body).value(), b);
    EXPECT_EQ(err ? err.Message() : "", tc.err);
  }
}

TEST(WgsRecords, ContinuousPingIntervalIsOneByte) {
  struct Case {
    const char* body;
    bool ok;
    uint8_t interval;
  };
  // 0 and 255 are the ends of the range. Cut to one byte, 300 would become 44 and -1 would become
  // 255, so both must be errors.
  for (const Case& tc : {Case{R"({"interval":0})", true, 0}, Case{R"({"interval":255})", true, 255},
                         Case{R"({"interval":300})", false, 0}, Case{R"({"interval":-1})", false, 0},
                         Case{R"({"interval":2.5})", false, 0}, Case{R"({"interval":"5"})", false, 0}}) {
    ContinuousPingConfig p;
    auto err = json::Unmarshal(tc.body, p);
    EXPECT_EQ(!err, tc.ok) << tc.body;
    // After an error the interval is not looked at; the 0 in the refused cases only fills the
    // member.
    if (tc.ok) {
      EXPECT_EQ(p.Interval, tc.interval) << tc.body;
    }
  }
  EXPECT_EQ(compact(ContinuousPingConfig{0}), R"({"interval":0})");
}

TEST(WgsRecords, DomainFilterBytesTravelAsBase64) {
  // The length is given because the first byte is zero: without it the constructor would stop
  // there and build an empty string.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  json::Value v = ToValue(DomainFilterDetail{bytes});
  // These bytes yield both + and /, which the URL-safe alphabet would write as - and _, and a
  // length of four forces the == padding.
  EXPECT_EQ(json::Dump(v), R"({"data":"AAH+/w=="})");

  DomainFilterDetail back;
  ASSERT_FALSE(FromValue(v, back));
  EXPECT_EQ(back.Data, bytes);

  // back still holds the four bytes from the decode above, so this shows that null clears old data
  // instead of leaving it.
  ASSERT_FALSE(FromValue(json::Parse(R"({"data":null})").value(), back));
  EXPECT_TRUE(back.Data.empty());

  // Three ways to fail: text that is not base64, a value that is not a string, and a document that
  // is not an object.
  EXPECT_TRUE(FromValue(json::Parse(R"({"data":"not base64!"})").value(), back));
  EXPECT_TRUE(FromValue(json::Parse(R"({"data":17})").value(), back));
  EXPECT_TRUE(FromValue(json::Parse(R"([1])").value(), back));
}

}  // namespace
