// The updater end to end: the real program as root with a private "/" (where
// the companion client's port segment lives), a test client in a separate
// process that signs its requests with the key file, and the companion
// client's stand-in: every method over the socket, the take-over by a second
// updater, and the companion link (enrolment, relayed reports, a new token
// after 401, a port change, a companion that comes up late, one whose
// certificates change, one that stalls while other connections are served,
// one that is gone, and a listener that is not the companion).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/eventually.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/companion_standin.h"
#include "tests/sandbox/harness/private_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeyPath = "/etc/korvathvek/updater-request.key";
const std::string kKey = "u9#Kp2!xQ7z";  // 11 printable characters
const std::string kPointer = "/etc/korvathvek/tmp/korvath-vek-app-updater";
const std::string kStatusFile = "/etc/korvathvek/tmp/updaterStatus.json";
const std::string kLog = "/etc/korvathvek/korvath-vek-app-updater.log";
const std::string kCertDir = "/etc/korvathvek/qel";
const std::string kUserIdentity = "/api/v1/user/identity";
const std::string kTrustFactor = "/api/v1/device/trust-factor";

// The local client: one signed request line, the reply line on standard
// output. mode: "signed", "unsigned" (empty mac) or "stale" (ts 302 s old:
// the service's clock is read coarsely and may lag this one's by a tick, so
// a second more than the window's edge).
const char* kClient = R"(
import base64, hashlib, hmac, json, socket, sys, time
pointer, keypath, method, params, mode = sys.argv[1:6]
key = open(keypath, 'rb').read().rstrip(b'\n')
ts = int(time.time()) - (302 if mode == 'stale' else 0)
signed = b'%d\n%s\n%s' % (ts, method.encode(), params.encode())
mac = base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
if mode == 'unsigned':
    mac = ''
line = '{"id":"t1","method":%s' % json.dumps(method)
if params:
    line += ',"params":' + params
line += ',"ts":%d,"mac":%s}\n' % (ts, json.dumps(mac))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(120)
s.connect(pointer)
s.sendall(line.encode())
buf = b''
while b'\n' not in buf:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
sys.stdout.write(buf.decode())
)";

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Polls with a bound that allows for a loaded machine.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 60s) {
  return vek::testutil::Eventually(f, limit);
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One request; the reply line, or "(no reply: ...)".
std::string Call(const std::string& method, const std::string& params = "", const std::string& mode = "signed") {
  auto r = sandbox::Run({"/usr/bin/python3", "-c", kClient, kPointer, kKeyPath, method, params, mode},
                        {.input = std::nullopt, .env = {}, .timeout = 180s});
  if (!r) return "(no reply: " + r.error().Message() + ")";
  if (!r->Ok()) return "(no reply: " + r->Describe() + " " + r->err + ")";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The "result" of a reply, compact; the whole line when there is none.
std::string Result(const std::string& reply) {
  auto v = json::Parse(reply);
  if (!v || !v->is_object() || !v->contains("result")) return reply;
  return json::Dump((*v)["result"]);
}

std::vector<json::Value> Bodies(const std::vector<sandbox::CompanionRequest>& reqs) {
  std::vector<json::Value> out;
  for (auto& r : reqs) out.push_back(json::Parse(r.body).value_or(json::Value()));
  return out;
}

class UpdaterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "runs as root in the sandbox";
    // Tests of one run share the sandbox's /etc/korvathvek: start afresh.
    std::error_code ec;
    fs::remove_all(kCertDir, ec);
    fs::remove_all("/etc/korvathvek/tmp", ec);
    fs::remove(kLog, ec);
    fs::create_directories("/etc/korvathvek");
    std::ofstream(kKeyPath) << kKey;
    fs::permissions(kKeyPath, fs::perms::owner_read | fs::perms::owner_write);
    auto root = sandbox::PrivateRoot::Create();
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }

  void TearDown() override {
    for (auto& p : updaters_) {
      if (p.Status()) continue;
      p.Stop();
    }
    updaters_.clear();
    companion_.reset();
    root_.reset();
  }

  // The program with the link's waits shortened a thousandfold (63 s of
  // start-up tries become 63 ms).
  sandbox::Process& StartUpdater() {
    auto p = sandbox::Process::Start(root_->Wrap({VEK_UPDATER_PROGRAM}), {"VEK_UPDATER_TIME_SCALE=0.001"});
    EXPECT_TRUE(p) << p.error().Message();
    updaters_.push_back(std::move(*p));
    return updaters_.back();
  }

  // Started and serving (it serves only once the link's start-up is over).
  sandbox::Process& StartServingUpdater() {
    auto& p = StartUpdater();
    EXPECT_TRUE(Eventually([&] { return Contains(Call("version"), R"("updater":"4.5.0")") || p.Status(); }))
        << p.Output();
    EXPECT_FALSE(p.Status()) << p.Output();
    return p;
  }

  void StartCompanion() {
    auto c = sandbox::CompanionStandin::Start();
    ASSERT_TRUE(c) << c.error().Message();
    companion_ = std::move(*c);
  }

  std::string Log() const { return ReadFile(kLog); }
  // The log is written by a task of its own: wait for the entry.
  bool LogHas(const std::string& text) const {
    return Eventually([&] { return Contains(Log(), text); }, 20s);
  }
  std::string AppIdentifier() const {
    std::string id = ReadFile(kCertDir + "/app-identifier");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  std::vector<sandbox::CompanionRequest> Requests(const std::string& path) {
    auto r = companion_->RequestsFor(path);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<sandbox::CompanionRequest>{};
  }

  std::unique_ptr<sandbox::PrivateRoot> root_;
  std::unique_ptr<sandbox::CompanionStandin> companion_;
  std::vector<sandbox::Process> updaters_;
};

const std::string kRelayed = R"({"ok":true,"dropped":false})";
const std::string kDisabled = R"({"ok":true,"dropped":true,"reason":"disabled"})";
const std::string kIdentity =
    R"({"reported_at":"2026-12-16T09:30:00.5+01:00","user":{"id":"u1","email":"a@example.test","display_name":"A","loginStatus":true,"role":"x"},"org":{"id":"o1","name":"Org"}})";
const std::string kTrust =
    R"({"device":{"id":"d1","hostname":"h","os":"linux"},"trust":{"level":"high","evaluated_at":"2026-12-16T08:00:00Z"},"trust_factors":{"disk":{"encrypted":true},"b":[1,2]}})";

// Without a companion: every method of the socket, the signature checks, and
// the end through "shutdown".
TEST_F(UpdaterE2E, EveryMethodOverTheSocket) {
  auto& p = StartServingUpdater();
  EXPECT_TRUE(LogHas("QEL client: ready=false port=0")) << Log();

  EXPECT_EQ(Result(Call("version")), R"({"updater":"4.5.0"})");
  EXPECT_TRUE(Contains(Result(Call("status")), R"("phase":)")) << Call("status");
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":false,"ready":false})");
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kDisabled);
  EXPECT_EQ(Result(Call("qel.report.trustFactor", kTrust)), kDisabled);
  EXPECT_EQ(Call("qel.report.userIdentity", R"({"reported_at":"today"})"),
            R"({"id":"t1","error":{"code":400,"message":"bad params: json: field reported_at: cannot parse \"today\" as an RFC 3339 time"}})");
  EXPECT_EQ(Result(Call("preInstallSignal", R"({"token":"tok"})")), R"({"ok":true})");
  EXPECT_EQ(ReadFile("/etc/korvathvek/tmp/relaunch.sig"), "tok");
  EXPECT_EQ(Result(Call("install", R"({"path":"/nowhere.deb"})")), R"({"ok":true})");
  EXPECT_TRUE(Eventually([] { return Contains(Result(Call("status")), "installer not supported on linux"); }))
      << Call("status");
  // The evaluation answers (a result or an error of its own), never "unknown method".
  const std::string eval = Call("evaluateUpdate", R"({"currentVersion":"4.5.0","configYAML":"latestVersion: 4.5.0"})");
  EXPECT_TRUE(Contains(eval, R"("id":"t1")")) << eval;
  EXPECT_FALSE(Contains(eval, "unknown method")) << eval;
  EXPECT_EQ(Call("nothing"), R"({"id":"t1","error":{"code":404,"message":"unknown method"}})");

  EXPECT_EQ(Call("version", "", "unsigned"), R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");
  EXPECT_EQ(Call("version", "", "stale"), R"({"id":"t1","error":{"code":401,"message":"unauthorized"}})");

  EXPECT_EQ(Result(Call("shutdown")), R"({"ok":true})");
  ASSERT_TRUE(Eventually([&] { return p.Status().has_value(); })) << p.Output();
  EXPECT_TRUE(WIFEXITED(*p.Status()) && WEXITSTATUS(*p.Status()) == 0) << *p.Status();
  EXPECT_TRUE(Contains(ReadFile(kStatusFile), "Shutdown requested")) << ReadFile(kStatusFile);
}

// A second updater publishes its own pointer; the first leaves (status 0)
// without writing the status file, which now belongs to the second.
TEST_F(UpdaterE2E, SecondUpdaterTakesOver) {
  auto& first = StartServingUpdater();
  EXPECT_EQ(Result(Call("install", "{}")), R"({"ok":true})");
  ASSERT_TRUE(Eventually([] { return Contains(ReadFile(kStatusFile), "No downloaded package to install"); }));

  const pid_t firstPid = first.Pid();
  auto& second = StartUpdater();
  ASSERT_TRUE(Eventually([&] {
    for (auto& p : updaters_)
      if (p.Pid() == firstPid) return p.Status().has_value();
    return false;
  })) << second.Output();
  for (auto& p : updaters_) {
    if (p.Pid() != firstPid) continue;
    EXPECT_TRUE(WIFEXITED(*p.Status()) && WEXITSTATUS(*p.Status()) == 0) << *p.Status();
  }
  // The older one's last word in the status file says why it left.
  const std::string status = ReadFile(kStatusFile);
  EXPECT_TRUE(Contains(status, R"("phase": "stopping")")) << status;
  EXPECT_TRUE(Contains(status, R"("message": "Lost current IPC pointer; exiting in favor of newer instance")")) << status;
  EXPECT_TRUE(Eventually([] { return Contains(Call("version"), "4.5.0"); }));
  EXPECT_FALSE(second.Status()) << second.Output();
}

// With the companion up from the start: enrolment, both reports relayed, one
// new token after a 401, a port change followed, and a companion that stops
// while its segment still names its port.
TEST_F(UpdaterE2E, ReportsReachTheCompanion) {
  StartCompanion();
  StartServingUpdater();
  EXPECT_TRUE(LogHas("QEL client: ready=true port=" + std::to_string(companion_->Port()))) << Log();
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":true,"ready":true})");

  const std::string id = AppIdentifier();
  ASSERT_EQ(id.size(), 40u) << id;
  ASSERT_TRUE(id.starts_with("VEK:"));
  auto subject = sandbox::Check({"openssl", "x509", "-in", kCertDir + "/client.crt", "-noout", "-subject", "-nameopt",
                                 "RFC2253"});
  ASSERT_TRUE(subject) << subject.error().Message();
  EXPECT_EQ(*subject, "subject=CN=" + id + "\n");
  EXPECT_EQ(ReadFile(kCertDir + "/ca.crt"), companion_->CAPEM());

  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  EXPECT_EQ(Result(Call("qel.report.trustFactor", kTrust)), kRelayed);
  auto identity = Requests(kUserIdentity);
  ASSERT_EQ(identity.size(), 1u);
  EXPECT_EQ(identity[0].clientCN, id);
  EXPECT_EQ(identity[0].Header("X-App-Identifier").value_or(""), id);
  EXPECT_EQ(identity[0].body,
            R"({"app_identifier":")" + id +
                R"(","reported_at":"2026-12-16T09:30:00.5+01:00","user":{"id":"u1","email":"a@example.test","display_name":"A","loginStatus":true},"org":{"id":"o1","name":"Org"}})");
  auto trust = Requests(kTrustFactor);
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0].body,
            R"({"app_identifier":")" + id +
                R"(","reported_at":"0001-01-01T00:00:00Z","device":{"id":"d1","hostname":"h","os":"linux"},"trust":{"level":"high","evaluated_at":"2026-12-16T08:00:00Z"},"trust_factors":{"disk":{"encrypted":true},"b":[1,2]}})");
  EXPECT_EQ(Requests("/api/v1/auth/token").size(), 1u) << "one token serves both reports";

  // A 401: one new token, one more try.
  ASSERT_FALSE(companion_->SetReply("POST", kUserIdentity, {.status = 401, .body = "token expired", .times = 1}));
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  auto tokens = Bodies(Requests("/api/v1/auth/token"));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].value("action", ""), "new");
  EXPECT_EQ(Requests(kUserIdentity).size(), 3u);
  ASSERT_FALSE(companion_->ClearReplies());

  // A 500 is dropped with its text.
  ASSERT_FALSE(companion_->SetReply("POST", kUserIdentity, {.status = 500, .body = "boom", .times = 1}));
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)),
            R"({"ok":true,"dropped":true,"reason":"qelclient: /api/v1/user/identity status 500: boom"})");
  ASSERT_FALSE(companion_->ClearReplies());

  // The companion moves: the next report reaches the new port.
  const int oldPort = companion_->Port();
  ASSERT_FALSE(companion_->Restart());
  ASSERT_NE(companion_->Port(), oldPort);
  ASSERT_FALSE(companion_->ClearRequests());
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  EXPECT_EQ(Requests(kUserIdentity).size(), 1u);
  EXPECT_TRUE(LogHas("qelclient: QEL port changed " + std::to_string(oldPort) + " -> " +
                                  std::to_string(companion_->Port()) + "; rebuilding client"))
      << Log();
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":true,"ready":true})");

  // Gone, while the segment still names its port: dropped with the transport
  // error, the client certificate kept for its return.
  companion_->Stop();
  const std::string gone = Result(Call("qel.report.userIdentity", kIdentity));
  EXPECT_TRUE(Contains(gone, R"("dropped":true,"reason":"qelclient: POST /api/v1/user/identity: )")) << gone;
  EXPECT_TRUE(fs::exists(kCertDir + "/client.crt"));
  EXPECT_TRUE(fs::exists(kCertDir + "/client.key"));
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":true,"ready":true})");
  ASSERT_FALSE(companion_->RemoveSegment());
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), R"({"ok":true,"dropped":true,"reason":"not-ready"})");
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":false,"ready":false})");
}

// A companion that refuses the client certificate, and one whose CA changed
// while it kept its port: the client is enrolled again once and the report
// goes through.
TEST_F(UpdaterE2E, RefusedOrOutdatedCertificatesAreEnrolledAgain) {
  StartCompanion();
  StartServingUpdater();
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  ASSERT_EQ(Requests("/api/v1/certs/client-cert").size(), 1u);
  const std::string firstCert = ReadFile(kCertDir + "/client.crt");

  // A fresh client (new port, no token) whose token request is refused once.
  ASSERT_FALSE(companion_->Restart());
  ASSERT_FALSE(companion_->SetReply("POST", "/api/v1/auth/token", {.status = 403, .body = "unknown client", .times = 1}));
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  EXPECT_EQ(Requests("/api/v1/certs/client-cert").size(), 2u);
  EXPECT_NE(ReadFile(kCertDir + "/client.crt"), firstCert);
  EXPECT_TRUE(LogHas("qelclient: companion refused the client certificate")) << Log();
  ASSERT_FALSE(companion_->ClearReplies());

  // A new CA on the same port: the pinned CA no longer verifies the companion.
  ASSERT_FALSE(companion_->RotateCA());
  EXPECT_EQ(Result(Call("qel.report.trustFactor", kTrust)), kRelayed);
  EXPECT_EQ(ReadFile(kCertDir + "/ca.crt"), companion_->CAPEM());
  EXPECT_EQ(Requests("/api/v1/certs/client-cert").size(), 3u);
  EXPECT_TRUE(LogHas("qelclient: QEL CA changed; wiping stale client cert + key")) << Log();

  // A refusal that lasts is dropped after the one new enrolment.
  ASSERT_FALSE(companion_->Restart());
  ASSERT_FALSE(companion_->SetReply("POST", "/api/v1/auth/token", {.status = 403, .body = "never", .times = 0}));
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)),
            R"({"ok":true,"dropped":true,"reason":"qelclient: obtain token: qelclient: token status 403: never"})");
  EXPECT_EQ(Requests("/api/v1/certs/client-cert").size(), 4u);
}

// Reports on several connections that wait on a stalled companion hold up
// no other connection: status and version are answered while every report
// still waits, and each report is answered once the companion goes on.
TEST_F(UpdaterE2E, StalledReportsHoldUpNoOtherConnection) {
  StartCompanion();
  StartServingUpdater();
  // The link and its token are ready before the companion stalls.
  ASSERT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kRelayed);
  ASSERT_FALSE(companion_->SetReply("POST", kUserIdentity, {.hold = true}));
  constexpr int kReports = 8;
  std::vector<sandbox::Process> reports;
  for (int i = 0; i < kReports; ++i) {
    auto r = sandbox::Process::Start(
        {"/usr/bin/python3", "-c", kClient, kPointer, kKeyPath, "qel.report.userIdentity", kIdentity, "signed"});
    ASSERT_TRUE(r) << r.error().Message();
    reports.push_back(std::move(*r));
  }
  ASSERT_TRUE(Eventually([&] { return companion_->Held() >= kReports; })) << companion_->Output() << Log();

  EXPECT_EQ(Result(Call("version")), R"({"updater":"4.5.0"})");
  EXPECT_TRUE(Contains(Result(Call("status")), R"("phase":)"));
  for (auto& r : reports) EXPECT_FALSE(r.Status()) << "a report was answered before its companion went on: " << r.Output();

  ASSERT_FALSE(companion_->ReleaseHeld());
  for (auto& r : reports) {
    ASSERT_TRUE(Eventually([&] { return r.Status().has_value(); })) << r.Output();
    EXPECT_TRUE(Contains(r.Output(), R"("result":{"ok":true,)")) << r.Output();
  }
}

// A companion that comes up after the start-up tries are spent is linked on
// the next report.
TEST_F(UpdaterE2E, LateCompanionIsLinkedOnTheNextReport) {
  StartServingUpdater();
  EXPECT_TRUE(LogHas("QEL client: not ready yet, retrying in 32ms...")) << Log();
  EXPECT_TRUE(LogHas("QEL client: ready=false port=0")) << Log();
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kDisabled);

  StartCompanion();
  EXPECT_TRUE(Eventually([] { return Result(Call("qel.report.userIdentity", kIdentity)) == kRelayed; }));
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":true,"ready":true})");
  EXPECT_EQ(Requests(kUserIdentity).size(), 1u);
}

// Someone else's listener (not root) on the published port gets nothing: no
// CA is taken from it and reports are dropped.
TEST_F(UpdaterE2E, ListenerThatIsNotTheCompanionIsNotTrusted) {
  const uint16_t port = 31611;  // below the ephemeral range
  auto foreign = sandbox::ForeignListener::Start(port);
  ASSERT_TRUE(foreign) << foreign.error().Message();
  ASSERT_FALSE(sandbox::WriteSegmentFile(sandbox::DefaultSegmentPath(), sandbox::SegmentPayload(port)));

  StartServingUpdater();
  EXPECT_EQ(Result(Call("qel.report.userIdentity", kIdentity)), kDisabled);
  EXPECT_EQ(Result(Call("qel.status")), R"({"installed":false,"ready":false})");
  EXPECT_FALSE(fs::exists(kCertDir + "/ca.crt"));
  EXPECT_FALSE(fs::exists(kCertDir + "/client.crt"));
  EXPECT_TRUE(LogHas("qelclient: CA sync failed: qelclient: listener on port 31611 is owned by uid 65534, "
                              "not the companion's uid 0"))
      << Log();
  EXPECT_EQ((*foreign)->Accepted(), 0) << (*foreign)->Output();
}

}  // namespace
