// The IPC method table: each method's reply to its request data, and what it
// changes in the managers and asks of the services behind it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/ipc/ipc.h"
#include "cmd/vek-admind/ipc/server.h"
#include "cmd/vek-admind/ipcmethods/ipcmethods.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace m = vek::ipcmethods;
namespace cfg = vek::config;
using vek::ipc::Request;

// ---- Stand-in services: record the calls, answer what the test sets ----

struct FakeDevice : vek::device::Service {
  // Succeeds with an empty record until a test puts another record or a failure here.
  Result<cfg::DeviceConfig> result = cfg::DeviceConfig{};
  std::string orgName;
  Result<cfg::DeviceConfig> Get(const context::Context&, const std::string& org) override {
    // Noted before the answer, so the organisation can be checked even when the call is set to
    // fail.
    orgName = org;
    return result;
  }
};

// Plain copyable data throughout: RepliesTable resets it by assigning a fresh value, so a member
// that cannot be assigned would break that loop.
struct FakeCertificate : vek::certificate::Service {
  Result<std::vector<cfg::CertificateConfig>> installed = std::vector<cfg::CertificateConfig>{};
  // A default-constructed error means success, so a test sets just the one that it wants to see
  // reported.
  errors::Error removeErr, suppressionErr;
  std::vector<std::string> install;  // hdURL, orgID
  // Empty means that no removal was asked for, which a default record could not tell apart from a
  // removal of an empty certificate.
  std::optional<cfg::CertificateConfig> removed;
  std::vector<vek::certificate::SuppressionConfig> suppression;
  errors::Error InstallSWGCertificate(const context::Context&, const std::string&, const std::string&) override {
    return {};
  }
  Result<std::vector<cfg::CertificateConfig>> InstallSystemCertificates(const context::Context&, const std::string& hd,
                                                                        const std::string& org) override {
    // Replaced and not appended, so this holds the arguments of the latest call.
    install = {hd, org};
    return installed;
  }
  errors::Error RemoveSystemCertificate(const context::Context&, const cfg::CertificateConfig& c) override {
    removed = c;
    return removeErr;
  }
  errors::Error SetCertificateSuppression(const context::Context&,
                                          const std::vector<vek::certificate::SuppressionConfig>& c) override {
    suppression = c;
    return suppressionErr;
  }
};

// Keeps the latest request of each recorded kind as an optional, so that a test can also prove
// that a call was not made. The two removals are kept apart, because unregistering goes through
// Remove and the user's disabling through RemoveITP.
struct FakeITP : vek::itp::Service {
  Result<vek::itp::ConfigureResponse> configure = vek::itp::ConfigureResponse{};
  Result<vek::itp::VEKProxyStatusResponse> vekProxy = vek::itp::VEKProxyStatusResponse{};
  // One error for each operation, so a row can fail a single step while the others still succeed.
  errors::Error removeErr, removeITPErr, enableErr, disableErr;
  std::optional<vek::itp::ConfigureRequest> configured;
  std::optional<vek::itp::VEKProxyConfig> vekProxyConfig;
  std::optional<vek::itp::RemoveRequest> removeReq, removeITPReq;
  int enables = 0, disables = 0;

  Result<vek::itp::ConfigureResponse> Configure(const context::Context&, const vek::itp::ConfigureRequest& r) override {
    configured = r;
    return configure;
  }
  Result<vek::itp::VEKProxyStatusResponse> ConfigureVEKProxy(const context::Context&,
                                                             const vek::itp::VEKProxyConfig& c) override {
    vekProxyConfig = c;
    return vekProxy;
  }
  errors::Error EnableVEKProxy(const context::Context&) override {
    ++enables;
    return enableErr;
  }
  void ForwardVantorsAndExcludeDomains(const context::Context&) override {}
  errors::Error Remove(const context::Context&, const vek::itp::RemoveRequest& r) override {
    removeReq = r;
    return removeErr;
  }
  errors::Error RemoveITP(const context::Context&, const vek::itp::RemoveRequest& r) override {
    removeITPReq = r;
    return removeITPErr;
  }
  errors::Error RemoveVEKProxy(const context::Context&) override {
    // The method vekproxy.disable ends here, which is why the counter and the error are named for
    // disabling rather than removal.
    ++disables;
    return disableErr;
  }
};

// Sync is the one call with a visible effect and a settable error; the reads and the cache refresh
// succeed without being recorded.
struct FakeFeatures : vek::features::Service {
  errors::Error err;
  int syncs = 0;
  Result<vek::cache::Features> Get(const context::Context&, bool) override { return vek::cache::Features{}; }
  errors::Error RefreshCache(const context::Context&, bool) override { return {}; }
  errors::Error Sync(const context::Context&) override {
    ++syncs;
    return err;
  }
};

// Stands for a utility that is already connected: connecting succeeds at once, and Send keeps the
// method and parameters of the latest signal.
struct FakeUtility : vek::utilityclient::Service {
  errors::Error err;
  std::string method;
  json::Value params;
  errors::Error ConnectWithRetry(const context::Context&) override { return {}; }
  errors::Error StartUserDetection(const context::Context&) override { return {}; }
  errors::Error Send(const context::Context&, const std::string& mth, const json::Value& p) override {
    method = mth;
    params = p;
    return err;
  }
};

struct FakeTransfer : vek::transfer::Service {
  errors::Error err;
  errors::Error DoTransfer(const context::Context&) override { return err; }
};

struct FakeWireguard : vek::wireguard::Service {
  // Lets a test see that the diagnostics were really asked for, since the reply is "ok" with the
  // failing unit as well.
  int diagnostics = 0;
  void LogDiagnostics(const context::Context&) override { ++diagnostics; }
  errors::Error Start(const context::Context&) override { return {}; }
};

// A unit that cannot be started.
struct FailingWireguard : vek::wireguard::Service {
  // Does nothing and cannot report a failure, so wireguard.logDiagnostics is answered "ok" even
  // while Start fails.
  void LogDiagnostics(const context::Context&) override {}
  errors::Error Start(const context::Context&) override {
    return errors::New("wireguard service is not available yet");
  }
};

// Real managers over a temporary directory, stand-ins for the other
// services. Wireguard's unit cannot be started, so the table shows how its
// failures are answered.
class IPCMethods : public testing::Test {
 public:
  // The order matters where one manager feeds another: the hardware ID has to be loaded and read
  // before the token manager can be built with its key. The request context is filled in at the
  // end, so the managers are set up with a plain one.
  void SetUp() override {
    // The errors convert to true on failure, so ASSERT_FALSE here and below means that the step
    // succeeded.
    ASSERT_FALSE(vek::logger::SetupLogger(false, Path("vek-admind.log"), Path("network.log"), Path("features.log"),
                                          Path("api.log")));
    d_.adminConfig = cfg::NewAdminConfigManager(Path("vek-admind.json"), vek::system::NewService());
    ASSERT_FALSE(d_.adminConfig->Load());
    d_.hardwareID = cfg::NewHardwareIDConfigManager(Path("hardware-id"));
    ASSERT_FALSE(d_.hardwareID->Load());
    auto hw = d_.hardwareID->Get(ctx_);
    ASSERT_TRUE(hw) << hw.error().Message();
    // The key comes from the hardware ID record just read; a failed read must stop the set-up
    // above, before hw is dereferenced.
    d_.tokens = cfg::NewTokenManager(Path("tokens.json"), hw->Key);
    d_.enforceProxy = cfg::NewEnforceProxyConfigManager(Path("enforce-proxy.json"));
    d_.authState = vek::state::NewAuthState();
    // The test keeps its own pointer to the object in d_, to ask Expired() after a call and to
    // hand the same state to the real server.
    ping_ = vek::state::NewPingState(std::chrono::hours(1));
    d_.pingState = ping_;
    d_.appCache = vek::cache::NewAppCache(
        std::make_shared<vek::cache::MemoryCache>(vek::cache::kDefaultLifetime, vek::cache::kCleanupInterval));
    // d_ shares these objects with the fixture, so answers set through device_, cert_ and the
    // others take effect without touching d_.
    d_.device = device_;
    d_.certificate = cert_;
    d_.itp = itp_;
    d_.features = features_;
    d_.utilityClient = utility_;
    d_.wireguard = std::make_shared<FailingWireguard>();
    d_.transfer = transfer_;
    // The directory in which certificate.createLoginCertSymlink places its links. It is created
    // here because the tests inspect it directly.
    fs::create_directory(dir_.path() / "product");
    d_.globalConfigDir = (dir_.path() / "product").string();
    // Handlers take the caller from the context: the user id decides who owns a login certificate,
    // and the client ID is stored with a login state. Methods that need either would otherwise
    // refuse or record nothing useful.
    ctx_ = vek::ctxutil::WithIPCClientID(vek::ipc::WithPeerUID(context::Background(), getuid()), "client-1");
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // A void function, because ASSERT returns from the function it stands in. A failure leaves just
  // this helper, and the calling test goes on.
  void WriteFileAtomicOrFail(const std::string& path) {
    ASSERT_FALSE(fileutil::WriteFileAtomic(path, "pem", {.mode = 0600}));
  }

  // Builds the table now (it reads the debug flag) and calls one method with
  // the request frame's text; the reply's data as compact JSON, or nullopt
  // when no handler has that name.
  std::optional<std::string> Call(const std::string& frame, const context::Context* ctx = nullptr) {
    auto req = vek::ipc::ParseRequest(frame);
    if (!req) {
      // Reported by hand, since ASSERT cannot be used in a function that returns a value. Without
      // it a malformed frame would look like a method that has no handler.
      ADD_FAILURE() << frame << ": " << req.error().Message();
      return std::nullopt;
    }
    // A new table for each call picks up whatever the test has swapped in d_ since the last one,
    // such as another wireguard service.
    for (auto& [name, handler] : m::NewHandlers(d_)) {
      // Names are compared exactly, so "Ping" finds nothing, and the frame null has the empty type
      // and finds nothing either. Just the data part of the response is compared; the server adds
      // the type.
      if (name == req->type) return json::Dump(handler(ctx ? *ctx : ctx_, *req).data);
    }
    return std::nullopt;
  }

  testutil::TempDir dir_{"ipc-methods"};
  context::Context ctx_;
  m::Deps d_;
  std::shared_ptr<vek::state::PingState> ping_;
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeCertificate> cert_ = std::make_shared<FakeCertificate>();
  std::shared_ptr<FakeITP> itp_ = std::make_shared<FakeITP>();
  std::shared_ptr<FakeFeatures> features_ = std::make_shared<FakeFeatures>();
  std::shared_ptr<FakeTransfer> transfer_ = std::make_shared<FakeTransfer>();
  std::shared_ptr<FakeUtility> utility_ = std::make_shared<FakeUtility>();
};

struct Case {
  std::string frame;
  std::optional<std::string> want;  // nullopt: no handler of that name
  std::function<void(IPCMethods&)> arrange = {};
};

TEST_F(IPCMethods, RepliesTable) {
  // The arrange functions capture this by reference, which holds because the table and its loop
  // end within this function.
  const errors::Error boom = errors::New("boom");
  const std::vector<Case> cases = {
      // Presence and settings.
      {R"({"type":"ping"})", R"({"error":"invalid payload"})"},
      {R"({"type":"ping","data":null})", R"({"data":"pong"})"},
      {R"({"type":"ping","data":{"PROXY":"http://p:3128","other":1}})", R"({"data":"pong"})"},
      {R"({"type":"ping","data":"http://p:3128"})", R"({"error":"invalid payload"})"},
      {R"({"type":"settings.enableDebugLogging"})", R"({"data":"ok"})"},
      {R"({"type":"settings.disableDebugLogging","data":[1]})", R"({"data":"ok"})"},
      {R"({"type":"settings.setAppResourceBinPath","data":"/opt/app/bin"})", R"({"data":"ok"})"},
      {R"({"type":"settings.setAppResourceBinPath","data":7})", R"({"error":"invalid payload"})"},
      {R"({"type":"settings.setConfiguration","data":{"helmDeckUrl":"https://hd.example"}})", R"({"data":"ok"})"},
      {R"({"type":"settings.setConfiguration"})", R"({"error":"unable to set admin config"})"},
      {R"({"type":"settings.setConfiguration","data":{"snFallback":1.5}})",
       R"({"error":"unable to set admin config"})"},
      {R"({"type":"settings.setConfiguration","data":{}})", R"({"data":"ok"})",
       [&](IPCMethods& t) { t.itp_->removeErr = boom; }},
      // Device and identity.
      {R"({"type":"deviceInfo.get","data":{"orgName":"Acme"}})",
       R"({"data":{"serialNumber":"SN1","previousSerialNumber":"","alternateSerialNumber":"","systemVersion":"",)"
       R"("computerName":"host","model":"","architecture":"x64","platform":"linux","commonName":"cn"}})",
       [](IPCMethods& t) {
         // Five fields are set and the rest stay empty, so the expected reply shows that empty
         // fields are sent as "" and not left out.
         cfg::DeviceConfig dev;
         dev.serialNumber = "SN1";
         dev.computerName = "host";
         dev.architecture = "x64";
         dev.platform = "linux";
         dev.commonName = "cn";
         t.device_->result = dev;
       }},
      {R"({"type":"deviceInfo.get","data":{"orgName":"Acme"}})",
       R"({"error":"DeviceInfo: System Commands Failed to fetch DeviceInfo"})",
       [&](IPCMethods& t) { t.device_->result = Fail(boom); }},
      {R"({"type":"deviceInfo.get","data":"Acme"})", R"({"error":"invalid payload"})"},
      // Certificates.
      {R"({"type":"certificate.installSystemCertificates","data":{"hdUrl":"https://hd","orgId":"o1"}})",
       R"({"data":[{"cn":"Root","fingerprint":"ab","expiry":1700000000000,"type":"root"}]})",
       [](IPCMethods& t) {
         // The expiry is beyond the range of 32 bits, so a narrowed field would show up in the
         // reply.
         t.cert_->installed = std::vector<cfg::CertificateConfig>{
             {.cn = "Root", .fingerprint = "ab", .expiry = 1700000000000, .type = "root"}};
       }},
      {R"({"type":"certificate.installSystemCertificates","data":{}})",
       R"({"error":"error while installing certificate, error: boom"})",
       [&](IPCMethods& t) { t.cert_->installed = Fail(boom); }},
      {R"({"type":"certificate.installSystemCertificates"})", R"({"error":"invalid payload"})"},
      {R"({"type":"certificate.removeSystemCertificate","data":{"cn":"Root","expiry":5}})",
       R"({"data":"successfully removed certificates"})"},
      {R"({"type":"certificate.removeSystemCertificate","data":{"cn":"Root","expiry":1.5}})",
       R"({"error":"invalid payload"})"},
      {R"({"type":"certificate.removeSystemCertificate","data":{"cn":"Root"}})",
       R"({"error":"error while removing certificate, error: boom"})",
       [&](IPCMethods& t) { t.cert_->removeErr = boom; }},
      {R"({"type":"certificate.setCertificateSuppression","data":[{"tpHostname":"tp","cn":"c","orgName":"o"}]})",
       R"({"data":"successfully configured certificate suppression"})"},
      {R"({"type":"certificate.setCertificateSuppression","data":{"tpHostname":"tp"}})",
       R"({"error":"invalid payload"})"},
      {R"({"type":"certificate.setCertificateSuppression","data":[]})",
       R"({"error":"error while setting certificate suppression, error: boom"})",
       [&](IPCMethods& t) { t.cert_->suppressionErr = boom; }},
      {R"({"type":"certificate.createLoginCertSymlink","data":""})", R"({"error":"filepath is empty"})"},
      {R"({"type":"certificate.createLoginCertSymlink","data":null})", R"({"error":"filepath is empty"})"},
      {R"({"type":"certificate.createLoginCertSymlink"})",
       R"({"error":"invalid payload: unexpected end of JSON input"})"},
      {R"({"type":"certificate.createLoginCertSymlink","data":5})",
       R"({"error":"invalid payload: json: cannot unmarshal number into value of type string"})"},
      // Tunnel service and ITP.
      {R"({"type":"wireguard.start"})",
       R"({"error":"failed to start wireguard service: wireguard service is not available yet"})"},
      {R"({"type":"wireguard.logDiagnostics"})", R"({"data":"ok"})"},
      {R"({"type":"wireguard.configure","data":{"isAppUpgrade":true}})", R"({"data":{"errorCode":1}})",
       [](IPCMethods& t) { t.itp_->configure = vek::itp::ConfigureResponse{.errorCode = 1}; }},
      {R"({"type":"wireguard.configure","data":null})", R"({"error":{"errorCode":1003}})",
       [](IPCMethods& t) {
         // The structured error sits inside a "configure" wrapper. The handler has to find it
         // there and answer its JSON object as the error value; the wrapper's text does not reach
         // the caller.
         t.itp_->configure = Fail(errors::Wrap(
             "configure", errors::Make<vek::customerror::StructuredError>(json::Value{{"errorCode", 1003}}, "")));
       }},
      {R"({"type":"wireguard.configure","data":{}})",
       R"({"error":"could not configure WGS, user is not authenticated"})",
       [](IPCMethods& t) {
         // The counterpart of the structured case: a plain error is answered with its message as a
         // string.
         t.itp_->configure = Fail(errors::New("could not configure WGS, user is not authenticated"));
       }},
      {R"({"type":"wireguard.configure","data":{"IsRegistration":"yes"}})", R"({"error":"invalid payload"})"},
      {R"({"type":"itpAbility.disable"})", R"({"data":"ok"})"},
      {R"({"type":"itpAbility.disable","data":{"userCode":"1234"}})", R"({"data":"ok"})"},
      {R"({"type":"itpAbility.disable","data":["1234"]})", R"({"error":"invalid ITP disable payload"})"},
      {R"({"type":"itpAbility.disable","data":{}})",
       R"({"error":"failed to disable ITP: error setting ITP status to false: boom"})",
       [&](IPCMethods& t) { t.itp_->removeITPErr = errors::Wrap("error setting ITP status to false", boom); }},
      {R"({"type":"proxyAbility.is_enabled"})", R"({"data":true})"},
      {R"({"type":"proxyAbility.is_enabled"})", R"({"data":false})",
       [](IPCMethods& t) { ASSERT_FALSE(t.d_.enforceProxy->SetIsDisabledByUser(true)); }},
      // Hosted-website proxy.
      {R"({"type":"vekproxy.refresh"})", R"({"error":"invalid payload"})"},
      {R"({"type":"vekproxy.refresh","data":{"hosted_web_sites":["a.example"],"proxy_listen_port":8080}})",
       R"({"data":{"vekProxyEnabled":true}})",
       [](IPCMethods& t) { t.itp_->vekProxy = vek::itp::VEKProxyStatusResponse{.vekProxyEnabled = true}; }},
      {R"({"type":"vekproxy.refresh","data":{"proxy_listen_port":"8080"}})", R"({"error":"invalid payload"})"},
      {R"({"type":"vekproxy.refresh","data":null})", R"({"error":"failed running VEK proxy configure refresh: boom"})",
       [&](IPCMethods& t) { t.itp_->vekProxy = Fail(boom); }},
      {R"({"type":"vekproxy.disable"})", R"({"data":"ok"})"},
      {R"({"type":"vekproxy.disable"})", R"({"error":"failed to disable VEK proxy: boom"})",
       [&](IPCMethods& t) { t.itp_->disableErr = boom; }},
      {R"({"type":"vekproxy.enable"})", R"({"error":"failed to enable VEK proxy: boom"})",
       [&](IPCMethods& t) { t.itp_->enableErr = boom; }},
      // Session utility.
      {R"({"type":"servicetunnel.connected","data":{"tunnelName":"t1"}})", R"({"data":"ok"})"},
      {R"({"type":"servicetunnel.connected","data":{"tunnelName":"t1"}})",
       R"({"error":"failed to send service tunnel connected: unable send command, not connected to utility"})",
       [](IPCMethods& t) { t.utility_->err = errors::New("unable send command, not connected to utility"); }},
      {R"({"type":"servicetunnel.disconnected","data":{"tunnelName":"t1"}})",
       R"({"error":"failed to send service tunnel disconnected: unable send command, not connected to utility"})",
       [](IPCMethods& t) {
         // The real client before any utility has connected.
         t.d_.utilityClient = vek::utilityclient::NewService(5, nullptr, t.d_.hardwareID, nullptr,
                                                             t.Path("no-utility"), t.Path("no-utility.current"));
       }},
      {R"({"type":"servicetunnel.disconnected","data":"t1"})", R"({"error":"invalid payload"})"},
      // A name longer than any tunnel's is not forwarded.
      {R"({"type":"servicetunnel.connected","data":{"tunnelName":")" + std::string(1025, 'n') + "\"}}",
       R"({"error":"failed to send service tunnel connected: tunnel name longer than 1024 bytes"})"},
      {R"({"type":"servicetunnel.disconnected","data":{"tunnelName":")" + std::string(70000, 'n') + "\"}}",
       R"({"error":"failed to send service tunnel disconnected: tunnel name longer than 1024 bytes"})"},
      // Cloud features and migration.
      {R"({"type":"features.send","data":{"proxy":""}})", R"({"data":"ok"})"},
      {R"({"type":"features.send","data":{}})", R"({"data":"ok"})",
       [](IPCMethods& t) {
         // Wrapped on purpose: missing inputs count as "ok", and the handler must recognise that
         // error through the added text. The next row shows that a different error is reported.
         t.features_->err = errors::Wrap("error fetching features, err", vek::features::ErrFeatureInputsNotCached);
       }},
      {R"({"type":"features.send","data":{}})", R"({"error":"Error sending device features"})",
       [&](IPCMethods& t) { t.features_->err = boom; }},
      {R"({"type":"features.send"})", R"({"error":"invalid payload"})"},
      {R"({"type":"v3Transfer.doTransfer"})", R"({"data":"ok"})"},
      {R"({"type":"v3Transfer.doTransfer"})", R"({"error":"v3Transfer: failed to read source directory: boom"})",
       [](IPCMethods& t) {
         // transfer_ keeps this error for the rest of the loop, so the row that expects a
         // successful transfer has to come first.
         t.transfer_->err = errors::New("v3Transfer: failed to read source directory: boom");
       }},
      // Authentication.
      {R"({"type":"authentication.setRegistrationTrustProvider","data":"https://tp.example/login"})",
       R"({"data":"ok"})"},
      {R"({"type":"authentication.setRegistrationTrustProvider","data":{}})", R"({"error":"invalid payload"})"},
      {R"({"type":"authentication.setReportingToken","data":"tok"})", R"({"data":"ok"})"},
      {R"({"type":"authentication.setReportingToken","data":false})", R"({"error":"invalid payload"})"},
      {R"({"type":"authentication.setAccessToken","data":"acc"})", R"({"data":"ok"})"},
      {R"({"type":"authentication.setAccessToken"})", R"({"error":"invalid payload"})"},
      {R"({"type":"authentication.saveState","data":"st-1"})", R"({"data":"ok"})"},
      {R"({"type":"authentication.saveState","data":1})", R"({"error":"invalid payload"})"},
      {R"({"type":"authentication.saveDoubleAuth","data":{"state":"st-2","authUrl":"https://a"}})", R"({"data":"ok"})"},
      {R"({"type":"authentication.saveDoubleAuth","data":{"externalTokens":{"expires_in":1.5}}})",
       R"({"error":"invalid payload"})"},
      // An entry too large for the login state is not kept.
      {R"({"type":"authentication.saveState","data":")" + std::string(70000, 's') + "\"}",
       R"({"error":"invalid payload"})"},
      {R"({"type":"authentication.saveDoubleAuth","data":{"state":"st-3","authUrl":")" + std::string(70000, 'a') +
           "\"}}",
       R"({"error":"invalid payload"})"},
      // Names without a handler: the server answers them "unsupported event type".
      {R"({"type":"admin.connect","data":"/tmp/x"})", std::nullopt},
      {R"({"type":"appInstance.connect"})", std::nullopt},
      {R"({"type":"Ping","data":{}})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // A row's reset, arrangement and call run in that order. Resetting after the arrangement would
  // wipe out what the row has just set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    itp_ = std::make_shared<FakeITP>();
    // Without this, d_ would go on using the previous row's object while the arrange functions
    // changed the new one.
    d_.itp = itp_;
    *cert_ = FakeCertificate{};
    *device_ = FakeDevice{};
    *features_ = FakeFeatures{};
    *utility_ = FakeUtility{};
    d_.utilityClient = utility_;
    if (c.arrange) c.arrange(*this);
    // Two optionals are compared, so a row that wants nullopt fails if some handler does answer.
    EXPECT_EQ(Call(c.frame), c.want);
  }
}

// The signals over the real client to a stand-in of the utility's socket:
// a name up to the bound reaches it whole; a longer one is refused before
// anything is written, and the link carries the next signal.
TEST_F(IPCMethods, TunnelSignalsReachTheUtilityUpToTheNameBound) {
  // Has to listen before the client connects, since the client dials this path.
  auto listener = vek::ipc::ListenIPC(Path("utility.sock"));
  ASSERT_TRUE(listener) << listener.error().Message();
  auto client = vek::utilityclient::NewService(1, nullptr, d_.hardwareID, nullptr, Path("utility.sock"), "");
  ASSERT_FALSE(client->ConnectWithRetry(ctx_));
  // Accepting after the connect works on a single thread, because the kernel completes a Unix
  // stream connection into the listener's queue.
  vek::ipc::Fd peer(accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  d_.utilityClient = client;
  // Bytes read beyond one line wait here for the next call of readLine.
  std::string got;
  // Messages to the utility end in a line feed, unlike the form feed of the IPC frames. The result
  // is empty on a time-out, at the end of the stream and for a line that is not JSON.
  auto readLine = [&]() -> std::optional<json::Value> {
    for (;;) {
      if (auto lf = got.find('\n'); lf != std::string::npos) {
        // Parsed before the erase, because the view points into got.
        auto v = json::Parse(std::string_view(got).substr(0, lf));
        got.erase(0, lf + 1);
        if (!v) return std::nullopt;
        return *v;
      }
      pollfd p{peer.get(), POLLIN, 0};
      // A signal that never arrives fails the test after 30 seconds instead of hanging it in read.
      if (poll(&p, 1, 30'000) != 1) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(peer.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      got.append(chunk, static_cast<size_t>(n));
    }
  };

  // Exactly the longest accepted name. One more character below makes 1025 bytes, so the two calls
  // test both sides of the bound.
  const std::string longest(m::kMaxTunnelNameBytes, 'n');
  EXPECT_EQ(Call(R"({"type":"servicetunnel.connected","data":{"tunnelName":")" + longest + "\"}}"),
            R"({"data":"ok"})");
  auto line = readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["method"], "servicetunnel.connected");
  // Compares the whole parameter object, which also proves that the name was not cut on its way.
  EXPECT_EQ((*line)["parameters"], json::Value({{"tunnelName", longest}}));

  // The extra n stands in the string literal after longest. The reply is checked here; that
  // nothing was written shows at the next read.
  EXPECT_EQ(Call(R"({"type":"servicetunnel.connected","data":{"tunnelName":")" + longest + "n\"}}"),
            R"({"error":"failed to send service tunnel connected: tunnel name longer than 1024 bytes"})");

  EXPECT_EQ(Call(R"({"type":"servicetunnel.disconnected","data":{"tunnelName":"wg0"}})"), R"({"data":"ok"})");
  // If any part of the refused signal had been sent, this would return it, or fail to parse,
  // instead of giving the disconnect.
  line = readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["method"], "servicetunnel.disconnected");
  EXPECT_EQ((*line)["parameters"], json::Value({{"tunnelName", "wg0"}}));
  // Nothing had arrived behind the last line by the time it was read.
  EXPECT_EQ(got, "");
}

TEST_F(IPCMethods, PingStoresProxyAndMarksPresence) {
  // A request without data is refused, whereas a null one is accepted further down; the two are
  // different cases to the handler.
  EXPECT_EQ(Call(R"({"type":"ping"})"), R"({"error":"invalid payload"})");
  EXPECT_TRUE(ping_->Expired()) << "a refused ping must not mark the application present";

  EXPECT_EQ(Call(R"({"type":"ping","data":{"proxy":"http://p:3128"}})"), R"({"data":"pong"})");
  EXPECT_FALSE(ping_->Expired());
  // The proxy that comes with a ping replaces the one in the settings, so a ping does more than
  // mark presence.
  EXPECT_EQ(d_.adminConfig->Get().proxy, "http://p:3128");

  // Null counts as an empty record and not as "no change": the proxy stored a moment ago is
  // cleared.
  EXPECT_EQ(Call(R"({"type":"ping","data":null})"), R"({"data":"pong"})");
  EXPECT_EQ(d_.adminConfig->Get().proxy, "");
}

TEST_F(IPCMethods, SetConfigurationUnregistersWhenHelmDeckURLIsEmpty) {
  ASSERT_FALSE(d_.tokens->SetReportingToken(ctx_, "rep"));
  ASSERT_FALSE(d_.tokens->SetAccessToken(ctx_, "acc"));
  // A cached value put there so that its disappearance shows whether the call emptied the cache.
  d_.appCache.Factor->Set("sum");

  // The record has no helmDeckUrl, which the method takes as the end of the registration. It
  // stores the settings, empties the cache, asks the ITP service to remove its configuration and
  // clears both tokens.
  EXPECT_EQ(Call(R"({"type":"settings.setConfiguration","data":{"orgName":"Acme","email":"u@x"}})"),
            R"({"data":"ok"})");
  EXPECT_EQ(d_.adminConfig->Get().orgName, "Acme");
  EXPECT_FALSE(d_.appCache.Factor->Get().has_value());
  // ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(itp_->removeReq.has_value());
  // UserRequested is false because the removal follows from the settings; itpAbility.disable sends
  // the opposite pair of flags.
  EXPECT_EQ(*itp_->removeReq, (vek::itp::RemoveRequest{.UserRequested = false, .IsUnregister = true, .UserCode = ""}));
  EXPECT_EQ(d_.tokens->GetTokens(), (cfg::Tokens{}));

  // A registered device keeps its tokens; the cache is still emptied.
  ASSERT_FALSE(d_.tokens->SetReportingToken(ctx_, "rep"));
  d_.appCache.Factor->Set("sum");
  // Forgets the removal recorded by the first call, so the check below speaks about the second
  // call alone.
  itp_->removeReq.reset();
  EXPECT_EQ(Call(R"({"type":"settings.setConfiguration","data":{"helmDeckUrl":"https://hd"}})"), R"({"data":"ok"})");
  EXPECT_EQ(d_.adminConfig->Get().helmDeckUrl, "https://hd");
  EXPECT_FALSE(d_.appCache.Factor->Get().has_value());
  EXPECT_FALSE(itp_->removeReq.has_value());
  EXPECT_EQ(d_.tokens->GetTokens().reporting, "rep");
}

TEST_F(IPCMethods, SetConfigurationWriteFailureChangesNothing) {
  // A regular file where the path needs a directory. The write then fails for root too, which
  // removing permissions would not ensure.
  ASSERT_FALSE(fileutil::WriteFileAtomic(Path("blocker"), ""));
  // Replaces the manager from SetUp; the next Call builds its table with this one.
  d_.adminConfig = cfg::NewAdminConfigManager(Path("blocker/vek-admind.json"), vek::system::NewService());
  ASSERT_FALSE(d_.tokens->SetReportingToken(ctx_, "rep"));
  d_.appCache.Factor->Set("sum");

  // A changed record has to be written (an unchanged one writes nothing).
  EXPECT_EQ(Call(R"({"type":"settings.setConfiguration","data":{"orgName":"Acme"}})"),
            R"({"error":"unable to set admin config"})");
  // The settings are written before anything else is touched, so a failed write leaves the tokens,
  // the cache and the ITP configuration as they were.
  EXPECT_EQ(d_.tokens->GetTokens().reporting, "rep");
  EXPECT_TRUE(d_.appCache.Factor->Get().has_value());
  EXPECT_FALSE(itp_->removeReq.has_value());
}

// Follows each call to its effect, where RepliesTable compares the replies. The calls share one
// set of managers, so a later check such as the one on the proxy sees the latest value.
TEST_F(IPCMethods, CallsReachManagersAndServices) {
  auto hw = d_.hardwareID->Get(ctx_);
  ASSERT_TRUE(hw);
  // The expected text is built from the same manager the method reads.
  EXPECT_EQ(Call(R"({"type":"hardware.getUserAgentId"})"), json::Dump(json::Value{{"data", hw->UserAgentID}}));

  EXPECT_EQ(Call(R"({"type":"settings.setAppResourceBinPath","data":"/opt/app/bin"})"), R"({"data":"ok"})");
  EXPECT_EQ(d_.adminConfig->ResourceBin(), "/opt/app/bin");
  EXPECT_EQ(Call(R"({"type":"authentication.setRegistrationTrustProvider","data":"https://tp/login"})"),
            R"({"data":"ok"})");
  EXPECT_EQ(d_.adminConfig->RegistrationTrustProviderURL(), "https://tp/login");

  EXPECT_EQ(Call(R"({"type":"authentication.setReportingToken","data":"rep"})"), R"({"data":"ok"})");
  EXPECT_EQ(Call(R"({"type":"authentication.setAccessToken","data":"acc"})"), R"({"data":"ok"})");
  // Each of the two methods has to leave the other's token alone, since the whole record is
  // compared after both.
  EXPECT_EQ(d_.tokens->GetTokens(), (cfg::Tokens{.reporting = "rep", .access = "acc"}));

  EXPECT_EQ(Call(R"({"type":"authentication.saveState","data":"st-1"})"), R"({"data":"ok"})");
  // The state is stored with the client ID from the context, so the login can later be led back to
  // the connection that began it.
  EXPECT_EQ(d_.authState->GetIPCClient("st-1"), "client-1");
  // The upper-case STATE key must still fill the state field, or the lookup below would find
  // nothing.
  EXPECT_EQ(Call(R"({"type":"authentication.saveDoubleAuth","data":{"STATE":"st-2","loginVerifier":"v"}})"),
            R"({"data":"ok"})");
  auto da = d_.authState->GetDoubleAuth("st-2");
  ASSERT_TRUE(da.has_value());
  EXPECT_EQ(da->IPCClientID, "client-1");
  EXPECT_EQ(da->LoginVerifier, "v");

  // The reply's content is covered by the table. What counts here is that the organisation reaches
  // the device service.
  EXPECT_EQ(Call(R"({"type":"deviceInfo.get","data":{"orgName":"Acme","email":"u@x"}})").has_value(), true);
  EXPECT_EQ(device_->orgName, "Acme");

  EXPECT_EQ(Call(R"({"type":"certificate.installSystemCertificates","data":{"hdUrl":"https://hd","orgId":"o1",)"
                 R"("proxy":"http://p:1"}})"),
            R"({"data":[]})");
  EXPECT_EQ(cert_->install, (std::vector<std::string>{"https://hd", "o1"}));
  // The same request also carries a proxy. It goes to the settings and is not handed to the
  // certificate service.
  EXPECT_EQ(d_.adminConfig->Get().proxy, "http://p:1");

  // Keys of a request record match without regard to case.
  EXPECT_EQ(Call(R"({"type":"wireguard.configure","data":{"isAppUpgrade":true}})"), R"({"data":{"errorCode":0}})");
  ASSERT_TRUE(itp_->configured.has_value());
  // IsRegistration was not in the request and must arrive as false, which comparing the whole
  // record ensures.
  EXPECT_EQ(*itp_->configured, (vek::itp::ConfigureRequest{.IsAppUpgrade = true, .IsRegistration = false}));

  // Missing data is allowed here and stands for a request of the user without a code. It is marked
  // UserRequested, so the service can tell it from an unregistration.
  EXPECT_EQ(Call(R"({"type":"itpAbility.disable"})"), R"({"data":"ok"})");
  EXPECT_EQ(*itp_->removeITPReq,
            (vek::itp::RemoveRequest{.UserRequested = true, .IsUnregister = false, .UserCode = ""}));
  EXPECT_EQ(Call(R"({"type":"itpAbility.disable","data":{"userCode":"1234"}})"), R"({"data":"ok"})");
  EXPECT_EQ(itp_->removeITPReq->UserCode, "1234");

  EXPECT_EQ(Call(R"({"type":"vekproxy.refresh","data":{"hosted_web_sites":["a.example"],"upstream_pac":"u"}})"),
            R"({"data":{"vekProxyEnabled":false}})");
  // Fields that the request leaves out must keep their defaults, hence the comparison with a
  // complete record.
  vek::itp::VEKProxyConfig wantProxy;
  wantProxy.hosted_web_sites = {"a.example"};
  wantProxy.upstream_pac = "u";
  EXPECT_EQ(*itp_->vekProxyConfig, wantProxy);

  EXPECT_EQ(Call(R"({"type":"servicetunnel.disconnected","data":{"tunnelName":"t1"}})"), R"({"data":"ok"})");
  EXPECT_EQ(utility_->method, "servicetunnel.disconnected");
  EXPECT_EQ(json::Dump(utility_->params), R"({"tunnelName":"t1"})");

  EXPECT_EQ(Call(R"({"type":"features.send","data":{"proxy":"http://p:2"}})"), R"({"data":"ok"})");
  // One request does both things: it stores the proxy and runs a single synchronisation.
  EXPECT_EQ(features_->syncs, 1);
  EXPECT_EQ(d_.adminConfig->Get().proxy, "http://p:2");

  // The unit from SetUp cannot be started, so this one takes its place for the successful answers.
  // The next Call builds a new table and finds it.
  auto wg = std::make_shared<FakeWireguard>();
  d_.wireguard = wg;
  EXPECT_EQ(Call(R"({"type":"wireguard.logDiagnostics"})"), R"({"data":"ok"})");
  EXPECT_EQ(wg->diagnostics, 1);
  EXPECT_EQ(Call(R"({"type":"wireguard.start"})"), R"({"data":"ok"})");
}

// The level "settings.disableDebugLogging" restores belongs to the debug flag
// the settings held when the table was built, whatever the flag is later.
TEST_F(IPCMethods, DisableDebugLoggingRestoresStartupLevel) {
  // Writes one debug entry and looks for its text in the log file. The file keeps the entries of
  // earlier steps, so each probe needs a text of its own.
  auto logged = [&](const std::string& probe) {
    vek::logger::ServerLogger()->Debug(ctx_, probe);
    return testutil::ReadAll(Path("vek-admind.log")).find(probe) != std::string::npos;
  };
  struct Step {
    bool flagAtStart;
    bool flagLater;
    bool debugAfterDisable;
  };
  int n = 0;
  // With the flag on at the start and off later, debug entries still appear after the disabling.
  // With it off at the start and on later, they do not. A method that read the current flag would
  // fail both steps.
  for (const Step& s : {Step{true, false, true}, Step{false, true, false}}) {
    SCOPED_TRACE(s.flagAtStart);
    cfg::AdminConfig start;
    // A non-empty URL keeps settings.setConfiguration below from treating the device as
    // unregistered.
    start.helmDeckUrl = "https://hd";
    start.enableDebugLogging = s.flagAtStart;
    // Has to be stored before the table is built, since NewHandlers reads the flag at that point.
    ASSERT_FALSE(d_.adminConfig->SetConfig(start));
    // One table serves the whole step. The fixture's Call would build a new one each time and so
    // pick up the later flag.
    auto handlers = m::NewHandlers(d_);
    auto find = [&](const std::string& name) {
      for (auto& [k, h] : handlers)
        if (k == name) return h;
      return vek::ipc::Handler{};
    };
    auto call = [&](const std::string& frame) {
      auto req = vek::ipc::ParseRequest(frame);
      return json::Dump(find(req->type)(ctx_, *req).data);
    };
    start.enableDebugLogging = s.flagLater;
    EXPECT_EQ(call(json::Dump(json::Value{{"type", "settings.setConfiguration"}, {"data", json::ToValue(start)}})),
              R"({"data":"ok"})");
    // Raises the level in both steps, so that the disabling that follows has something to undo.
    EXPECT_EQ(call(R"({"type":"settings.enableDebugLogging"})"), R"({"data":"ok"})");
    EXPECT_TRUE(logged("probe-enabled-" + std::to_string(n)));
    EXPECT_EQ(call(R"({"type":"settings.disableDebugLogging"})"), R"({"data":"ok"})");
    EXPECT_EQ(logged("probe-after-disable-" + std::to_string(n)), s.debugAfterDisable);
    ++n;
  }
}

// ---- certificate.createLoginCertSymlink ----

class LoginCertSymlink : public IPCMethods {
 protected:
  // Where the method is expected to put its link for a given file name.
  fs::path Product(const std::string& name) const { return fs::path(d_.globalConfigDir) / name; }
  // Stands for the requesting user's own directory, apart from the product's, so source and link
  // can share a file name.
  fs::path Home(const std::string& name) const { return dir_.path() / "home" / name; }
  void SetUp() override {
    // Comes first because it makes the product directory and fills d_ and ctx_, which the helpers
    // here depend on.
    IPCMethods::SetUp();
    fs::create_directories(dir_.path() / "home");
  }
  std::optional<std::string> Link(const std::string& target, const context::Context* ctx = nullptr) {
    // The frame is built as JSON and dumped, so characters in the path that need escaping are
    // handled.
    return Call(json::Dump(json::Value{{"type", "certificate.createLoginCertSymlink"}, {"data", target}}), ctx);
  }
  // The new file belongs to the user running the test, whose id ctx_ carries, so the ownership
  // check accepts it.
  void WriteFile(const fs::path& p) { ASSERT_FALSE(fileutil::WriteFileAtomic(p.string(), "pem", {.mode = 0600})); }
};

TEST_F(LoginCertSymlink, LinksTheUsersFileReplacingWhatWasThere) {
  WriteFile(Home("login-key.pem"));
  // Shows that a regular file already standing at the link's place does not make the call fail.
  WriteFile(Product("login-key.pem"));  // an older copy is replaced by the link
  EXPECT_EQ(Link(Home("login-key.pem").string()), R"({"data":true})");
  ASSERT_TRUE(fs::is_symlink(Product("login-key.pem")));
  // The link holds the requested path itself.
  EXPECT_EQ(fs::read_symlink(Product("login-key.pem")), Home("login-key.pem"));

  // A link of the user's that leads to the user's own regular file is followed.
  WriteFile(Home("real-cert.pem"));
  fs::create_symlink(Home("real-cert.pem"), Home("login-cert.pem"));
  EXPECT_EQ(Link(Home("login-cert.pem").string()), R"({"data":true})");
  // The link points at the path that was asked for, login-cert.pem, and not at real-cert.pem
  // behind it. A user who later redirects the own link therefore needs no new call.
  EXPECT_EQ(fs::read_symlink(Product("login-cert.pem")), Home("login-cert.pem"));
}

TEST_F(LoginCertSymlink, RefusesAndChangesNothing) {
  WriteFile(Home("login-cacert.pem"));
  WriteFile(Home("other.pem"));
  // A permitted name on a directory, so the refusal comes from the kind of file and not from the
  // name.
  fs::create_directory(Home("login-cert.pem"));
  // Nobody ever opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(Home("login-key.pem").c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "elsewhere");
  const std::string missing = (dir_.path() / "elsewhere" / "login-key.pem").string();
  // Any id other than the caller's serves, since it is just compared with the file's owner and
  // needs no account.
  const auto strangerUID = static_cast<uid_t>(getuid() + 1);
  const context::Context stranger =
      vek::ctxutil::WithIPCClientID(vek::ipc::WithPeerUID(context::Background(), strangerUID), "client-2");
  // Carries a client ID but no user id. An unknown user has to be refused and must not pass as
  // some default id.
  const context::Context anonymous = vek::ctxutil::WithIPCClientID(context::Background(), "client-3");

  struct Refusal {
    std::string target;
    // Null stands for the fixture's own context, that of the file's owner.
    const context::Context* ctx;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {Home("other.pem").string(), nullptr, R"({"error":"invalid login certificate file name: other.pem"})"},
      {"login-cacert.pem", nullptr, R"({"error":"filepath is not absolute"})"},
      {Home("login-cacert.pem").string(), &stranger, R"({"error":"file is not owned by the requesting user"})"},
      {Home("login-cacert.pem").string(), &anonymous, R"({"error":"unknown requesting user"})"},
      {Home("login-cert.pem").string(), nullptr, R"({"error":"not a regular file"})"},
      {Home("login-key.pem").string(), nullptr, R"({"error":"not a regular file"})"},  // a FIFO: not opened for reading
      {missing, nullptr,
       json::Dump(json::Value{{"error", "failed to open file: open " + missing + ": No such file or directory"}})},
  };

  // Regular files stand at two of the places beforehand, so a refused call that still replaced one
  // with a link would be noticed.
  WriteFile(Product("login-cacert.pem"));
  WriteFile(Product("login-key.pem"));
  // After each refusal all four places are checked, not just the one that belongs to the requested
  // name.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(Link(r.target, r.ctx), r.want);
    EXPECT_FALSE(fs::is_symlink(Product("login-cacert.pem")));
    EXPECT_FALSE(fs::is_symlink(Product("login-key.pem")));
    EXPECT_FALSE(fs::exists(Product("login-cert.pem")));
    EXPECT_FALSE(fs::exists(Product("other.pem")));
  }
}

// The owner is that of the file the path leads to, not of a link on the way.
TEST_F(LoginCertSymlink, RefusesLinkToAnotherUsersFile) {
  // Giving a file to another user is a privileged operation.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  WriteFile(Home("root-owned"));
  ASSERT_EQ(chown(Home("root-owned").c_str(), 4242, 4242), 0);
  fs::create_symlink(Home("root-owned"), Home("login-key.pem"));
  // lchown acts on the link itself, while chown above changed the file. The link belongs to the
  // requester and its target to 4242, so checking the link's owner would wrongly accept the path.
  ASSERT_EQ(lchown(Home("login-key.pem").c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(Link(Home("login-key.pem").string()), R"({"error":"file is not owned by the requesting user"})");
  // symlink_status does not follow links, so even a link that leads nowhere would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Product("login-key.pem"))));
}

// ---- Through the IPC server ----

// The table registered with the real server and called over its sockets by
// this process, which stands in for the desktop application: the peer's user
// id reaches the handlers, and names without a handler get the server's answer.
TEST_F(IPCMethods, AnswersThroughTheServer) {
  char self[4096];
  // readlink does not terminate the text, so one byte is kept free for the zero added below. The
  // path then names this process as the desktop application to the server.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The server gets the same ping state as the methods, so both work on one record of the
  // application's presence.
  auto server = vek::ipc::NewServer({.ID = "vekadmind", .AppSpace = "vek.", .SocketDir = Path("tmp")}, ping_,
                                    vek::system::NewService(), {.desktop_app_path = self});
  // Registered before the serving thread starts, so no request can meet a half-filled table.
  m::RegisterHandlers(*server, d_);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Error serveErr;
  // The context is copied into the thread. The error is written through a reference, so its
  // variable must live until the thread has been joined.
  std::thread serving([&, ctx = ctx] { serveErr = server->Start(ctx); });
  // Stops the server on each way out, including an ASSERT that returns early, because destroying a
  // thread that is still joinable ends the program. The connections are declared later, so they
  // are destroyed before this runs.
  struct Stop {
    std::function<void()> cancel;
    std::thread& t;
    ~Stop() {
      cancel();
      t.join();
    }
  } stop{cancel, serving};

  const std::string appPath = Path("app.sock");
  // Listens before admin.connect is sent, because the server dials back to this path.
  auto app = vek::ipc::ListenIPC(appPath);
  ASSERT_TRUE(app) << app.error().Message();
  // Starts as a failure, which lets the loop below use the result itself as its condition.
  Result<vek::ipc::Fd> admin = Fail(errors::New("not dialled"));
  // The serving thread may not have bound its socket yet. Up to 500 tries with 10 ms between them
  // give it about five seconds.
  for (int i = 0; i < 500 && !admin; ++i) {  // until the server listens
    admin = vek::ipc::DialIPC(Path("tmp/vek.vekadmind"), std::chrono::seconds(1));
    if (!admin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(admin) << admin.error().Message();
  auto adminConn = vek::ipc::NewClient(std::move(*admin));
  ASSERT_TRUE(adminConn);
  // Tells the server where the application listens. The methods are then called over the
  // connection that the server opens, not over this one.
  ASSERT_FALSE((*adminConn)->Write({"admin.connect", appPath, nullptr}));

  pollfd pfd{app->get(), POLLIN, 0};
  // Waits at most 30 seconds, since the accept that follows would block for good if the server did
  // not dial.
  ASSERT_EQ(poll(&pfd, 1, 30'000), 1) << "no dial-back";
  auto inst = vek::ipc::NewClient(vek::ipc::Fd(accept4(app->get(), nullptr, nullptr, SOCK_CLOEXEC)));
  ASSERT_TRUE(inst);
  auto replies = (*inst)->Reader(context::Background());
  // The server speaks first on the new connection. This message has to be taken off before the
  // loop, or each reply would be matched with the wrong request.
  auto first = replies->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "appInstance.connect");

  // Over the socket the user id comes from the peer and not from ctx_. It is still this process's
  // user, who owns the file, so the link is allowed.
  WriteFileAtomicOrFail(Path("login-cert.pem"));
  struct Row {
    std::string type;
    json::Value data;  // null: no data key
    std::string want;
  };
  const std::vector<Row> rows = {
      {"ping", nullptr, R"({"error":"invalid payload"})"},
      {"ping", json::Value{{"proxy", "http://p:3128"}}, R"({"data":"pong"})"},
      {"certificate.createLoginCertSymlink", Path("login-cert.pem"), R"({"data":true})"},
      {"proxyAbility.is_enabled", nullptr, R"({"data":true})"},
      {"nosuch.method", json::Value::object(), R"({"error":"unsupported event type"})"},
      {"admin.connect", appPath, R"({"error":"unsupported event type"})"},
  };
  // One request is sent at a time and its reply read before the next, so replies need no matching
  // beyond the type.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    ASSERT_FALSE((*inst)->Write({r.type, r.data, nullptr}));
    auto reply = replies->Next();
    ASSERT_TRUE(reply.has_value());
    // The server puts the request's type on the reply, for unsupported names as well.
    EXPECT_EQ(reply->type, r.type);
    ASSERT_TRUE(reply->data.has_value());
    EXPECT_EQ(json::Dump(*reply->data), r.want);
  }
  // The effects show up in the fixture's managers, so the registered table worked on the same
  // objects as the direct calls do.
  EXPECT_EQ(d_.adminConfig->Get().proxy, "http://p:3128");
  EXPECT_TRUE(fs::is_symlink(fs::path(d_.globalConfigDir) / "login-cert.pem"));
  (void)(*inst)->Close();
  (void)(*adminConn)->Close();
}

}  // namespace
