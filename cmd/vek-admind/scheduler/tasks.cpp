/*
 * Builds five schedulers through one shared helper and holds the code of a single run of each
 * task. A factory captures its services in a worker, the scheduler calls that worker, and the
 * worker dereferences them and hands them to a task function. Nearly all tasks first check the
 * reporting token and return early when it is not usable. What was last sent or applied is
 * recorded only after the step succeeded, in the app cache for the trust tick and in the
 * organisation config store for the ITP check, so a failed attempt still looks outstanding on a
 * later run.
 */
#include "cmd/vek-admind/scheduler/tasks.h"

#include <utility>

#include "cmd/common/customerror/customerror.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::scheduler {

namespace {

using std::chrono::nanoseconds;

// Compared exactly, case included, with the message_type of an inbox message.
constexpr const char* kThreatProfile = "threat_profile";
constexpr const char* kDeviceDiagnostic = "device_diagnostic";

// The shared gate of the features report and the trust tick: both the token and the helm deck URL
// are needed. The inbox poll and the configuration check do not use it and look at the token
// alone.
bool canReport(config::TokenManager& tokenManager, config::AdminConfigManager& adminConfig) {
  return tokenManager.IsReportingTokenValid() && !adminConfig.Get().helmDeckUrl.empty();
}

// True when this configuration switches DNS filtering on: the device must
// then register with the filtering service.
bool turnsDNSFilterOn(const cache::OrgConfigDetails& stored, const cache::OrgConfigDetails& fetched) {
  // Only the step from off to on counts: stored off and fetched on gives true, while on/on, on/off
  // and off/off give false. The store is updated only after a successful configuration, so a
  // failed one leaves this step to be seen again on the next run.
  return fetched.dns_filter_config.is_dnsfilter_enabled && !stored.dns_filter_config.is_dnsfilter_enabled;
}

// The interval and startDelay arguments are defaults that opts replaces when it holds a value. An
// explicit zero counts as a value: a startDelay of 0 in opts overrides the trust tick's two
// minutes and starts it at once.
std::shared_ptr<Scheduler> build(std::string name, nanoseconds interval, nanoseconds startDelay, const Options& opts,
                                 std::shared_ptr<system::Service> systemService, Worker worker) {
  Config cfg;
  cfg.name = std::move(name);
  cfg.worker = std::move(worker);
  // Without this the first run would wait a whole interval, which for the organisation
  // configuration is a day.
  cfg.runOnStart = true;
  cfg.startDelay = opts.startDelay.value_or(startDelay);
  cfg.interval = opts.interval.value_or(interval);
  cfg.systemService = std::move(systemService);
  cfg.wakePause = opts.wakePause;
  return New(std::move(cfg));
}

}  // namespace

// ---- features report ----

void featuresTask(const context::Context& ctx, config::TokenManager& tokenManager,
                  config::AdminConfigManager& adminConfig, features::Service& featuresService) {
  auto log = logger::ServerLogger();
  // Either missing condition ends the run here, so an empty helm deck URL takes this path even
  // with a valid token.
  if (!canReport(tokenManager, adminConfig)) {
    log->Debug(ctx,
               "No reporting token, failed to recalculate features. If this issue persists, ensure the device is "
               "actively registered.");
    return;
  }
  if (auto err = featuresService.Sync(ctx)) log->Error(ctx, "error sending features", {logger::Error(err)});
}

std::shared_ptr<Scheduler> NewFeaturesScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                                std::shared_ptr<config::AdminConfigManager> adminConfig,
                                                std::shared_ptr<config::MDMConfigManager> mdmConfig,
                                                std::shared_ptr<features::Service> featuresService,
                                                std::shared_ptr<system::Service> systemService, Options opts) {
  // Read once, when the scheduler is built; the worker does not keep mdmConfig, so a later change
  // of the setting does not reach this scheduler by itself. A value of 60 gives one run an hour,
  // unless opts.interval overrides it.
  nanoseconds interval = std::chrono::minutes(mdmConfig->GetReportingIntervalMinutes());
  // The worker holds its own shared pointers, which keep the services alive as long as the
  // scheduler keeps the worker. They are dereferenced on each run, so none may be null.
  return build("features", interval, nanoseconds::zero(), opts, std::move(systemService),
               [tokenManager, adminConfig, featuresService](const context::Context& ctx, Scheduler&) {
                 featuresTask(ctx, *tokenManager, *adminConfig, *featuresService);
               });
}

// ---- trust tick ----

void trustTickTask(const context::Context& ctx, config::TokenManager& tokenManager,
                   config::AdminConfigManager& adminConfig, const cache::AppCache& appCache,
                   features::Service& featuresService, velmora::FeaturesAPI& featuresAPI) {
  auto log = logger::ServerLogger();
  if (!canReport(tokenManager, adminConfig)) {
    log->Debug(ctx, "No reporting token or helm deck URL, skipping trust tick.");
    return;
  }
  // One absent entry out of the three is enough to refresh. If the refresh fails the run ends, and
  // no features are collected or sent.
  if (!appCache.Integration->Get() || !appCache.ExtendedFactor->Get() || !appCache.PreferredApp->Get()) {
    log->Warn(ctx, "Missing features in cache, refreshing from API.");
    if (auto err = featuresService.RefreshCache(ctx, false)) {
      log->Error(ctx, "error refreshing features cache", {logger::Error(err)});
      return;
    }
  }
  auto features = featuresService.Get(ctx, false);
  if (!features) {
    log->Error(ctx, "error collecting features", {logger::Error(features.error())});
    return;
  }
  // The checksum stands for the whole feature set, and the Factor entry holds the one this task
  // last sent successfully. An absent entry counts as a change and leads to a send.
  std::string checksum = features->Checksum(ctx);
  if (auto sent = appCache.Factor->Get(); sent && *sent == checksum) {
    log->Debug(ctx, "Features have not changed, skipping send.");
    return;
  }
  log->Debug(ctx, "Device features have changed, score will update soon.");
  // Only the presence of the entry matters here, not its value. Returning leaves Factor alone, so
  // the change is not lost: with A sent and B current, B is skipped now and still differs from A
  // at the next tick.
  if (appCache.API->Get()) {
    log->Debug(ctx, "API rate-limit window active, skipping send.");
    return;
  }
  log->Debug(ctx, "Features changed, sending new features.");
  // A failed send returns before both cache writes, so the next run finds the same difference. A
  // rate-limit answer is expected now and then and is logged as a warning, other failures as
  // errors.
  if (auto err = featuresAPI.SendFeatures(ctx, *features)) {
    if (err.Is(customerror::ErrTooManyRequests)) {
      log->Warn(ctx, "SendFeatures rate-limited (429), will retry after cache window.");
    } else {
      log->Error(ctx, "error sending features", {logger::Error(err)});
    }
    return;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Written only after a successful send, as wall-clock nanoseconds since the epoch; while the
  // entry exists, later ticks hold back their sends.
  appCache.API->Set(std::chrono::duration_cast<nanoseconds>(now).count());
  // Must stay behind the send: stored earlier, a failed send would make the next tick take these
  // features for already delivered.
  appCache.Factor->Set(checksum);
  log->Info(ctx, "Trust tick features sent successfully.");
}

// The one scheduler here with a start delay of its own: without overrides its first run comes two
// minutes after Start, while the others pass zero.
std::shared_ptr<Scheduler> NewTrustTickScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                                 std::shared_ptr<config::AdminConfigManager> adminConfig,
                                                 cache::AppCache appCache,
                                                 std::shared_ptr<features::Service> featuresService,
                                                 std::shared_ptr<velmora::FeaturesAPI> featuresAPI,
                                                 std::shared_ptr<system::Service> systemService, Options opts) {
  return build("trustTick", kTrustTickInterval, kTrustTickStartDelay, opts, std::move(systemService),
               [tokenManager, adminConfig, appCache, featuresService, featuresAPI](const context::Context& ctx,
                                                                                     Scheduler&) {
                 trustTickTask(ctx, *tokenManager, *adminConfig, appCache, *featuresService, *featuresAPI);
               });
}

// ---- inbox ----

Result<velmora::InboxResMessage> getMessageByType(const std::string& messageType, const velmora::InboxRes& inbox) {
  // A reply without a message list is treated like an empty one, and both end in the error below.
  if (inbox.messages) {
    for (const auto& m : *inbox.messages) {
      // Returns a copy of the first match. With two messages of the same type in one reply, the
      // second is neither handled nor answered in this run.
      if (m.message_type == messageType) return m;
    }
  }
  return Fail(errors::New("message not found"));
}

// Each step goes on after a failure of the one before, so the cloud gets an answer even when the
// diagnostics or the upload failed.
void handleDeviceDiagnosticsMessage(const context::Context& ctx, const velmora::InboxResMessage& message,
                                    velmora::InboxAPI& inboxAPI, diagnostics::Service& diagnosticsService,
                                    archive::Service& archiveService) {
  auto log = logger::ServerLogger();
  if (auto err = diagnosticsService.Run(ctx)) log->Error(ctx, "failed to run diagnostics", {logger::Error(err)});

  std::string url;
  // The URL stays empty when there is no payload, no endpoint in it, or the script request fails;
  // the upload is called in all three cases.
  if (message.payload && !message.payload->diagnostics_script_endpoint.empty()) {
    auto script = inboxAPI.GetScript(ctx, message.payload->diagnostics_script_endpoint);
    if (script) {
      url = script->url_to_upload;
    } else {
      log->Error(ctx, "failed to get script", {logger::Error(script.error())});
    }
  }

  // Kept beyond the log line because it decides the answer below.
  auto uploadErr = archiveService.Upload(ctx, url);
  if (uploadErr) log->Error(ctx, "failed to upload script", {logger::Error(uploadErr)});

  velmora::InboxResponse answer;
  answer.message_id = message.message_id;
  // Reports the upload alone: diagnostics that failed, followed by an upload that worked, still
  // answer true.
  answer.message_response.diagnostics_upload_success = !uploadErr;
  if (auto err = inboxAPI.PostResponse(ctx, answer)) log->Error(ctx, "failed to post response", {logger::Error(err)});
}

void messageTask(const context::Context& ctx, Scheduler& self, const MessageTaskDeps& deps) {
  auto log = logger::ServerLogger();
  // Tests only that a token is present, not that it is valid as the other tasks do.
  if (deps.tokenManager->GetTokens().reporting.empty()) {
    log->Warn(ctx, "reporting token is not set");
    return;
  }
  auto inbox = deps.inboxAPI->GetInbox(ctx);
  if (!inbox) {
    log->Warn(ctx, "failed to get inbox", {logger::Error(inbox.error())});
    return;
  }

  // Zero (or a missing key) keeps the interval; so does a negative value,
  // which could only mean polling without pause.
  if (inbox->next_polling_interval_seconds > 0) {
    nanoseconds received = std::chrono::seconds(inbox->next_polling_interval_seconds);
    nanoseconds applied = received;
    // With the default minimum of 30 seconds, a received 10 becomes 30 and a received 45 stays 45.
    if (applied < deps.minInterval) {
      applied = deps.minInterval;
      log->Warn(ctx, "inbox polling interval too short, using the minimum",
                {logger::Duration("received", received), logger::Duration("applied", applied)});
    }
    // Done before the messages are looked at, so the new interval holds even when the inbox is
    // empty or the handling below returns early. It is called for each positive value, also when
    // the interval has not changed.
    self.UpdateInterval(ctx, applied);
  }

  if (!inbox->messages || inbox->messages->empty()) {
    log->Debug(ctx, "no messages found");
    return;
  }

  // A missing threat profile is no reason to stop: the run goes on to look for a diagnostics
  // message.
  if (auto threat = getMessageByType(kThreatProfile, *inbox); !threat) {
    log->Warn(ctx, "failed to get threat profile message", {logger::Error(threat.error())});
  } else {
    // Both flags are false: this is neither the new-version case nor a registration, which
    // checkForConfigChanges passes in the same places. On failure the run ends with the message
    // unanswered, and a diagnostics message in the same reply is not handled either.
    if (auto res = deps.itpService->Configure(ctx, itp::ConfigureRequest{false, false}); !res) {
      log->Error(ctx, "failed to configure itp", {logger::Error(res.error())});
      return;
    }
    log->Debug(ctx, "itp configured successfully");
    velmora::InboxResponse answer;
    answer.message_id = threat->message_id;
    // Reached only after Configure succeeded, so the constant true matches the outcome.
    answer.message_response.dns_filter_applied = true;
    if (auto err = deps.inboxAPI->PostResponse(ctx, answer)) {
      log->Error(ctx, "failed to post response", {logger::Error(err)});
      return;
    }
    log->Debug(ctx, "inbox response posted successfully");
  }

  // A diagnostics message found while the ping state has not expired is left without action,
  // answer or log line.
  if (auto diag = getMessageByType(kDeviceDiagnostic, *inbox); !diag) {
    log->Warn(ctx, "failed to get device diagnostics message", {logger::Error(diag.error())});
  } else if (deps.pingState->Expired()) {
    handleDeviceDiagnosticsMessage(ctx, *diag, *deps.inboxAPI, *deps.diagnosticsService, *deps.archiveService);
  }
}

std::shared_ptr<Scheduler> NewMessageScheduler(std::shared_ptr<config::TokenManager> tokenManager,
                                               std::shared_ptr<velmora::InboxAPI> inboxAPI,
                                               std::shared_ptr<itp::Service> itpService,
                                               std::shared_ptr<state::PingState> pingState,
                                               std::shared_ptr<diagnostics::Service> diagnosticsService,
                                               std::shared_ptr<archive::Service> archiveService,
                                               std::shared_ptr<system::Service> systemService, Options opts) {
  // Filled by position, so the order must follow the fields of MessageTaskDeps, with the minimum
  // interval last.
  MessageTaskDeps deps{std::move(tokenManager),       std::move(inboxAPI),       std::move(itpService),
                       std::move(pingState),          std::move(diagnosticsService), std::move(archiveService),
                       opts.minInboxInterval};
  // The fifteen minutes, or the override in opts, are only the starting interval; messageTask
  // replaces them once a reply names a positive one.
  return build("Inbox", kInboxInterval, nanoseconds::zero(), opts, std::move(systemService),
               [deps = std::move(deps)](const context::Context& ctx, Scheduler& self) { messageTask(ctx, self, deps); });
}

// ---- organisation configuration ----

void checkForConfigChanges(const context::Context& ctx, config::ITpOrgConfigManager& orgConfigStore,
                           version::Service& versionService, org::Service& orgService,
                           config::TokenManager& tokenManager, itp::Service& itpService, wgs::ConfigureAPI* wgs) {
  auto log = logger::ServerLogger();
  // Called right before each Configure and nowhere else, so a run that has nothing to configure
  // does not wait for the tunnel service. Without wgs there is no wait.
  auto waitForTunnelService = [&] {
    if (!wgs) return;
    if (auto err = wgs->WaitUntilReady(ctx))
      log->Warn(ctx, "tunnel service not ready for the ITP config", {logger::Error(err)});
  };
  if (!tokenManager.IsReportingTokenValid()) {
    log->Warn(ctx, "reporting token is not valid");
    return;
  }
  auto fetched = orgService.GetConfigDetails(ctx, true);
  if (!fetched) {
    log->Error(ctx, "error getting org config details", {logger::Error(fetched.error())});
    return;
  }
  auto stored = orgConfigStore.Get();
  // Taken from the stored configuration before anything is applied, and passed on by both branches
  // below, so an upgrade that coincides with switching the filter on still registers the device.
  bool isRegistration = turnsDNSFilterOn(stored, *fetched);

  // Checked ahead of the comparison, because a new version is configured even when the
  // organisation's configuration has not changed.
  if (versionService.IsNewVersion(ctx)) {
    log->Info(ctx, "new version detected, running ITP config");
    waitForTunnelService();
    if (auto res = itpService.Configure(ctx, itp::ConfigureRequest{true, isRegistration}); !res) {
      log->Error(ctx, "error configuring ITP", {logger::Error(res.error())});
      return;
    }
    // Follows a successful Configure only; a failed one returns above without recording the
    // version. An error here does not keep the fetched configuration from being stored.
    if (auto err = versionService.Sync(ctx)) log->Error(ctx, "error syncing version", {logger::Error(err)});
    if (auto err = orgConfigStore.Update(*fetched)) {
      log->Error(ctx, "error updating ITP org config", {logger::Error(err)});
    }
    // Ends the run so that a configuration change arriving together with a new version is not
    // applied a second time below.
    return;
  }

  // Compares the whole configuration, not just the DNS filter switch.
  if (stored == *fetched) return;

  log->Info(ctx, "config change detected, running ITP config");
  waitForTunnelService();
  if (auto res = itpService.Configure(ctx, itp::ConfigureRequest{false, isRegistration}); !res) {
    log->Error(ctx, "error configuring ITP", {logger::Error(res.error())});
    return;
  }
  // Stored last: if this were done before Configure, a failed attempt would look applied and the
  // next daily check would find no difference.
  if (auto err = orgConfigStore.Update(*fetched)) {
    log->Error(ctx, "error updating ITP org config", {logger::Error(err)});
  }
}

// wgsConfigureAPI may be null and then reaches the check as a null pointer, which skips the wait.
// The other services are dereferenced on each run and must be set.
std::shared_ptr<Scheduler> NewITPOrgConfigScheduler(std::shared_ptr<config::ITpOrgConfigManager> orgConfigStore,
                                                    std::shared_ptr<version::Service> versionService,
                                                    std::shared_ptr<org::Service> orgService,
                                                    std::shared_ptr<config::TokenManager> tokenManager,
                                                    std::shared_ptr<itp::Service> itpService,
                                                    std::shared_ptr<wgs::ConfigureAPI> wgsConfigureAPI,
                                                    std::shared_ptr<system::Service> systemService, Options opts) {
  return build("ITPOrgConfig", kITPOrgConfigInterval, nanoseconds::zero(), opts, std::move(systemService),
               [orgConfigStore, versionService, orgService, tokenManager, itpService,
                wgsConfigureAPI](const context::Context& ctx, Scheduler&) {
                 checkForConfigChanges(ctx, *orgConfigStore, *versionService, *orgService, *tokenManager,
                                       *itpService, wgsConfigureAPI.get());
               });
}

// ---- vantors and exclude domains ----

void vantorTask(const context::Context& ctx, itp::Service& itpService) {
  itpService.ForwardVantorsAndExcludeDomains(ctx);
}

// The worker needs only itpService, as this task checks no token before it forwards.
std::shared_ptr<Scheduler> NewVantorScheduler(std::shared_ptr<itp::Service> itpService,
                                              std::shared_ptr<system::Service> systemService, Options opts) {
  return build("Vantors", kVantorInterval, nanoseconds::zero(), opts, std::move(systemService),
               [itpService](const context::Context& ctx, Scheduler&) { vantorTask(ctx, *itpService); });
}

}  // namespace vek::scheduler
