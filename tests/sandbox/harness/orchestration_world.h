// The whole device inside the sandbox, as the demo shows it and the
// end-to-end test checks it: the organisation's cloud (stand-in) with its
// filtering resolver and gateway agent, two vantors behind wireguard-go with a
// private name server, systemd-resolved, the real vekwgs and vek-admind, the
// desktop application's stand-in and an MDM settings file that names the
// invite code. Every peer lives in the sandbox; nothing reaches the machine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/cloud_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/desktop_users.h"
#include "tests/sandbox/harness/filter_standin.h"
#include "tests/sandbox/harness/login1_standin.h"
#include "tests/sandbox/harness/resolved.h"
#include "tests/sandbox/harness/vantor.h"
#include "tests/sandbox/harness/vekwgs_service.h"

namespace sandbox {

// Copies the desktop application's stand-in to the path where the
// administration service expects the application (on a tmpfs over /opt, in
// this sandbox's mount namespace only) and makes appDir for its sockets.
errors::Error InstallDesktopAppStandin(const std::string& standin, const std::string& appDir);

struct OrchestrationOptions {
  std::string admind;      // the vek-admind program
  std::string vekwgs;      // the vekwgs program
  std::string desktopApp;  // the desktop application's stand-in (vek_desktop_standin)
  std::string loginctl;    // the loginctl stand-in script
  // The session utility, installed where the administration service starts
  // it; without it the service finds no utility.
  std::string utility;
  // Turns the session utility's debug lines on (its switch in
  // admin-config.json, read when it starts).
  bool utilityDebug = false;
  // Starts the administration service with its debug logging switched on
  // (its settings file), so that its log shows the info lines too.
  bool admindDebug = false;
  // VEK_ADMIND_TIME_SCALE of the administration service (its periodic tasks
  // and the one-hour ITP switch-off).
  double timeScale = 0.01;
  // Called with one line per step as the world comes up; may be empty.
  std::function<void(std::string_view)> progress;
};

// What the desktop application's tunnel looks like to the user.
struct TunnelReport {
  int status = 0;        // of POST /tun/config
  std::string body;      // its reply
  int healthyVantors = 0;  // of the tunnel service's latest health line
  int vantors = 0;
};

class OrchestrationWorld {
 public:
  static constexpr const char* kDir = "/run/orchestration";
  static constexpr const char* kProduct = "/etc/korvathvek";
  static constexpr const char* kSocket = "/etc/korvathvek/tmp/vek.vekadmind";
  static constexpr const char* kDeployKey = "deploy-key-standin-0001";
  static constexpr const char* kClientIP = "198.19.0.2";
  // Vantor 1's private domain and the name its name server answers.
  static constexpr const char* kPrivateDomain = "corp.test";
  static constexpr const char* kPrivateName = "app.corp.test";
  static constexpr const char* kPrivateAddress = "198.19.101.7";
  // The LAN's name server (dnsmasq behind the gateway) is the host's own DNS
  // on the gateway link, with the LAN's domain; it answers the LAN's names
  // and nothing else.
  static constexpr const char* kLanDomain = "lan.test";
  static constexpr const char* kLanName = "printer.lan.test";
  static constexpr const char* kLanAddress = "198.51.100.20";
  // A name the organisation's filtering resolver blocks.
  static constexpr const char* kFilteredName = "malware.filtered.test";
  // An internal web server whose certificate the organisation's
  // URL-filtering root CA signed.
  static constexpr const char* kTrustedName = "intranet.org.test";
  static constexpr const char* kTrustedAddress = "127.0.0.51";
  // The trust anchor of the cloud stand-in's own test CA (the machine's
  // trust store as the world found it).
  static constexpr const char* kBaseAnchor = "/usr/local/share/ca-certificates/cloud-standin-test-ca.crt";
  static constexpr const char* kAnchorDir = "/usr/local/share/ca-certificates";
  static constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  // The user logged in to a GNOME session, whose desktop proxy settings the
  // URL filter sets.
  static constexpr const char* kDesktopUser = "vekuser";
  static constexpr uid_t kDesktopUid = 62101;
  // Where the administration service starts the session utility, the
  // utility's log and the pointer to its socket.
  static constexpr const char* kUtilityPath = "/opt/Korvath Vekarion/resources/bin/korvath-vek-utilities";
  static constexpr const char* kUtilityLog = "/etc/korvathvek/native-utility.log";
  static constexpr const char* kUtilityPointer = "/etc/korvathvek/tmp/korvath-vek-utilities";

  // Builds every peer, starts vekwgs and `vek-admind start` (not yet
  // enrolled). Only inside the sandbox.
  static Result<std::unique_ptr<OrchestrationWorld>> Start(OrchestrationOptions options);
  ~OrchestrationWorld();
  OrchestrationWorld(const OrchestrationWorld&) = delete;
  OrchestrationWorld& operator=(const OrchestrationWorld&) = delete;

  // `vek-admind start` in the background; returns once its IPC socket and
  // its loopback server answer.
  errors::Error StartAdmind();
  // SIGTERM and its wait status; an error when it did not end with status 0.
  errors::Error StopAdmind();
  // What the unit manager does for `systemctl restart korvath-vek-admin`.
  errors::Error RestartAdmind();
  bool AdmindRunning();

  // One vek-admind command (e.g. {"stage", key}) as root runs it, to its end.
  Result<CommandResult> Admind(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(180)) const;
  // The calls of the systemctl stand-in so far, one line each.
  std::vector<std::string> SystemctlCalls() const;

  // One request from the desktop application over IPC; the reply frame's
  // "data" member (e.g. {"data":"ok"} or {"error":...}).
  Result<json::Value> Ipc(std::string_view type, const std::optional<json::Value>& data = std::nullopt,
                          std::chrono::milliseconds within = std::chrono::seconds(30));

  // A desktop application instance that stays connected (a broadcast of
  // the service reaches it): returns once the service dialled it back and
  // greeted it. Its output has one line per frame received
  // ("instance1: {...}").
  Result<Process> ConnectDesktopApp();

  // The desktop application's service tunnel (POST /tun/config with both
  // vantors, vantor 1 serving kPrivateDomain), signed the way the
  // application signs it.
  Result<TunnelReport> PostServiceTunnel();
  // GET of a control-API route, its JSON reply.
  Result<json::Value> ControlJSON(const std::string& path) const;
  // The DNS filter as the tunnel service has it: DNS filtering from
  // /tun/baseconfigstatus, URL filtering from /tun/baseconfig.
  struct Filtering {
    bool dns = false;
    bool url = false;
  };
  Result<Filtering> FilteringState() const;

  // kdig at the tunnel service's DNS proxy: the A records of name.
  KdigResult Resolve(const std::string& name) const;
  // The gateway link, the LAN name server's address, and the link's DNS as
  // systemd-resolved shows it ("resolvectl dns LINK" and "resolvectl domain
  // LINK", one line each; "?" for a command that failed).
  std::string LanLink() const;
  std::string LanNameServer() const;
  std::string LanLinkDns() const;
  // curl https://kTrustedName/ with the system trust store.
  Result<CommandResult> CurlTrusted() const;
  // openssl verify of the internal server's certificate against the
  // system trust store.
  Result<CommandResult> VerifyTrusted() const;

  CloudStandin& Cloud() { return *cloud_; }
  VekwgsService& Vekwgs() { return *vekwgs_; }
  FilterStandIn& Filter() { return *filter_; }
  // The login manager's stand-in on the world's system bus.
  Login1Standin& Login1() { return *login1_; }
  const TunnelStand& Stand() const { return stand_; }
  const DesktopUsers& Users() const { return *users_; }
  std::string AdmindLog() const;
  std::string UtilityLog() const;
  std::string AdmindOutput() const { return admind_ ? admind_->Output() : std::string(); }
  // The trust anchors in the trust-anchor folder (file names).
  std::vector<std::string> Anchors() const;

 private:
  explicit OrchestrationWorld(OrchestrationOptions o) : opts_(std::move(o)) {}
  errors::Error Build();
  void Say(std::string_view line) const {
    if (opts_.progress) opts_.progress(line);
  }
  std::vector<std::string> AdmindEnv() const;

  OrchestrationOptions opts_;
  TunnelStand stand_;
  std::unique_ptr<Resolved> resolved_;
  std::unique_ptr<Login1Standin> login1_;
  std::unique_ptr<DesktopUsers> users_;
  std::unique_ptr<FilterStandIn> filter_;
  std::unique_ptr<PortalStandIn> portal_;
  std::unique_ptr<AgentStandin> agent_;
  std::unique_ptr<CloudStandin> cloud_;
  std::optional<Process> vantorDns_, lanDns_, trustedServer_, admind_;
  std::unique_ptr<VekwgsService> vekwgs_;
  int apps_ = 0;
};

}  // namespace sandbox
