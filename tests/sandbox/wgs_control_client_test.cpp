// The administration service's control client against the real tunnel
// service: every route, the signature refused under another key, a restart
// with a new certificate, and a foreign certificate on the control port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"
#include "cmd/vekwgs/certificate.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/vekwgs_service.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace wgs = vek::wgs;

// Every test gets its own service process and one client, which both API objects share, so
// whatever the client has learned about the service's certificate holds for configure and tunnel
// calls alike. The service is started first, and a failed start ends the set-up before any client
// exists.
class WgsControlClient : public testing::Test {
 protected:
  void SetUp() override {
    auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
    ASSERT_TRUE(s) << s.error().Message();
    svc_ = std::move(*s);
    client_ = wgs::NewClient(wgs::ClientOptions{});
    configure_ = wgs::NewConfigureAPI(client_);
    tunnel_ = wgs::NewTunnelAPI(client_);
  }

  std::unique_ptr<sandbox::VekwgsService> svc_;
  std::shared_ptr<wgs::Client> client_;
  std::shared_ptr<wgs::ConfigureAPI> configure_;
  std::shared_ptr<wgs::TunnelAPI> tunnel_;
};

TEST_F(WgsControlClient, EveryRouteAgainstTheRealService) {
  vek::testutil::LogCapture logs;
  auto ctx = context::Background();
  ASSERT_FALSE(configure_->WaitUntilReady(ctx));
  // Counted before the Get further down, which could log the same line. One request and no retry
  // message show that the first attempt was already answered.
  EXPECT_EQ(logs.With("WGS GET Config").size(), 1u);
  EXPECT_FALSE(logs.Has("vekwgs not ready, retrying"));

  wgs::BaseConfig cfg;
  cfg.external_device_id = "00112233-4455-6677-8899-aabbccddeeff";
  cfg.org_name = "example org";
  cfg.nameservers = std::vector<std::string>{"192.0.2.53"};
  cfg.trusted_networks_config = vek::cache::TrustedNetworksConfig{
      .mac_addresses = std::vector<std::string>{"00:11:22:33:44:55"}, .ssids = std::vector<std::string>{"office"}};
  ASSERT_FALSE(configure_->Configure(ctx, cfg));
  auto got = configure_->Get(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->external_device_id, cfg.external_device_id);
  EXPECT_EQ(got->org_name, cfg.org_name);
  EXPECT_EQ(got->nameservers, cfg.nameservers);
  // The test never sets this field, yet it has to read back as false.
  EXPECT_EQ(got->is_dnsfilter_enabled, false);
  EXPECT_EQ(got->trusted_networks_config, cfg.trusted_networks_config);

  // These calls return an error that is empty on success, hence EXPECT_FALSE. Get returns a value
  // or an error, so there true means success.
  EXPECT_FALSE(configure_->SendVantors(ctx, {"10.9.0.1", "10.9.0.2"}));
  vek::velmora::ExcludeDomainsResponse domains;
  domains.global_exclude_domains = std::vector<std::string>{"updates.example"};
  domains.org_exclude_domains = std::vector<std::string>{"intranet.example"};
  EXPECT_FALSE(configure_->SendExcludeDomains(ctx, domains));
  EXPECT_FALSE(tunnel_->DeleteConfig(ctx));
}

TEST_F(WgsControlClient, AnotherKeyIsRefusedWithTheTypedError) {
  testutil::TempDir dir("wgs-key");
  wgs::ClientOptions o;
  // The path has to be in the options before NewClient receives them. Only this client uses the
  // other key; the fixture's client is left alone.
  o.keyPath = (dir.path() / "control-api.key").string();
  ASSERT_FALSE(fileutil::WriteFileAtomic(o.keyPath, "ZZZZZZZZZZZZZZZZZZ"));
  auto client = wgs::NewClient(o);
  auto err = wgs::NewConfigureAPI(client)->Configure(context::Background(), {});
  ASSERT_TRUE(err);
  // As yields null when the error holds no wgs::Error, so the pointer is asserted before its
  // fields are read.
  auto* typed = err.As<wgs::Error>();
  ASSERT_NE(typed, nullptr) << err.Message();
  EXPECT_EQ(typed->StatusCode, 403);
  EXPECT_EQ(typed->Path, "/tun/baseconfig");
  EXPECT_EQ(typed->Response.error_code, 1002);

  auto got = wgs::NewConfigureAPI(client)->Get(context::Background());
  ASSERT_FALSE(got);
  // Get puts its own text in front of the refusal, but the typed error must still be found inside
  // it, as the next assertion checks.
  EXPECT_TRUE(got.error().Message().starts_with("error parsing response for /tun/baseconfig: unexpected status 403"))
      << got.error().Message();
  ASSERT_NE(got.error().As<wgs::Error>(), nullptr);
  auto del = wgs::NewTunnelAPI(client)->DeleteConfig(context::Background());
  ASSERT_NE(del.As<wgs::Error>(), nullptr) << del.Message();
  EXPECT_EQ(del.As<wgs::Error>()->Response.error_code, 1002);
}

TEST_F(WgsControlClient, ARestartedServiceIsReachedWithItsNewCertificate) {
  auto ctx = context::Background();
  // This call makes the client meet the first certificate. Without it, the Get after the restart
  // would be a first contact and prove nothing about replacing a pin.
  ASSERT_TRUE(configure_->Get(ctx));
  std::string before = testutil::ReadAll(sandbox::VekwgsService::kCert);
  svc_->Stop();
  // Destroys the old service object before the new start; left to the assignment below, that would
  // happen only once the new service was running.
  svc_.reset();
  auto s = sandbox::VekwgsService::Start(VEKWGS_PROGRAM);
  ASSERT_TRUE(s) << s.error().Message();
  svc_ = std::move(*s);
  // With an unchanged certificate the old pin would still match and the test would pass without
  // exercising the change.
  ASSERT_NE(testutil::ReadAll(sandbox::VekwgsService::kCert), before);
  // The same client, which pinned the first certificate.
  auto got = configure_->Get(ctx);
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(tunnel_->DeleteConfig(ctx));
}

// openssl s_server with a self-signed certificate for 127.0.0.1 that is not
// the published one: the client refuses it, also after reading the file again.
TEST(WgsControlClientPin, AForeignCertificateOnTheControlPortIsRefused) {
  // Two independent pairs: the first is only published, the second only served, so the client's
  // file and the server disagree.
  auto published = wgs::SelfSignedCert();
  auto foreign = wgs::SelfSignedCert();
  ASSERT_TRUE(published && foreign);
  ASSERT_FALSE(wgs::publishCertificate(published->certPEM));
  ASSERT_FALSE(fileutil::WriteFileAtomic("/run/foreign.pem", foreign->certPEM));
  ASSERT_FALSE(fileutil::WriteFileAtomic("/run/foreign.key", foreign->keyPEM));
  auto server = sandbox::Process::Start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:8119", "-cert",
                                         "/run/foreign.pem", "-key", "/run/foreign.key", "-www"});
  ASSERT_TRUE(server) << server.error().Message();
  // Wait until it listens.
  bool up = false;
  // At most 100 attempts, 50 ms apart, each limited to 2 s. Empty input lets s_client finish after
  // the handshake, and by default it does not fail on a self-signed certificate.
  for (int i = 0; i < 100 && !up; ++i) {
    auto r = sandbox::Run({"openssl", "s_client", "-connect", "127.0.0.1:8119"}, {.input = "", .timeout = 2s});
    up = r && r->Ok();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << server->Output();

  auto client = wgs::NewClient(wgs::ClientOptions{});
  auto got = wgs::NewConfigureAPI(client)->Get(context::Background());
  ASSERT_FALSE(got);
  // Only the prefix is compared, leaving the wording of the TLS failure open.
  EXPECT_TRUE(got.error().Message().starts_with("error calling /tun/baseconfig: GET \"https://127.0.0.1:8119/tun/baseconfig\": "))
      << got.error().Message();
  auto del = wgs::NewTunnelAPI(client)->DeleteConfig(context::Background());
  EXPECT_TRUE(del.Message().starts_with("error while calling delete on api /tun/delete, error: ")) << del.Message();

  // Once the file names the certificate that is served, the call goes through.
  ASSERT_FALSE(wgs::publishCertificate(foreign->certPEM));
  // Deliberately the client that was just refused: it has to pick up the newly published
  // certificate without being rebuilt.
  auto ok = wgs::NewConfigureAPI(client)->Get(context::Background());
  // s_server -www answers every request with 200 and an HTML page: reached,
  // and then refused as no base configuration.
  ASSERT_FALSE(ok);
  // The prefix is now a decoding error instead of "error calling", which shows that the connection
  // was accepted and a body arrived.
  EXPECT_TRUE(ok.error().Message().starts_with("error decoding WGS base config: ")) << ok.error().Message();
}

}  // namespace
