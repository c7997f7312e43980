/*
 * Translates method requests from the desktop application into calls on the services held in Deps,
 * and turns their results into replies. NewHandlers pairs each method name with a handler, and
 * RegisterHandlers puts the pairs on a server, which has to happen before that server's Start. A
 * handler that takes a payload decodes it first and answers with an error, without calling a
 * service, when that fails. The server runs requests on several worker threads, so handlers can
 * overlap; they keep no state of their own between requests and share one const Deps, whose
 * services hold everything that lasts.
 */
#include "cmd/vek-admind/ipcmethods/ipcmethods.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "cmd/common/customerror/customerror.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::ipcmethods {

namespace {

using context::Context;
using ipc::ErrorResponse;
using ipc::Fd;
using ipc::HandlerResponse;
using ipc::PeerUID;
using ipc::Request;
using ipc::SuccessResponse;

// Also the reply when the login state refuses an entry, so a client cannot tell a malformed
// payload from a refused one.
constexpr const char* kInvalidPayload = "invalid payload";

// Decodes the request's data into out; an absent data fails.
template <class T>
errors::Error decodePayload(const Request& req, T& out) {
  // Checked before the dereference below, which needs a value. The text reaches a client only
  // through createLoginCertSymlink; the other handlers drop it.
  if (!req.data) return errors::New("unexpected end of JSON input");
  return json::FromValue(*req.data, out);
}

// An Error converts to true when it holds a failure, so the negation yields true on success. The
// cause is lost; use decodePayload where the reply should name it.
template <class T>
bool parsePayload(const Request& req, T& out) {
  return !decodePayload(req, out);
}

HandlerResponse ok() { return SuccessResponse("ok"); }

// The prefix brings its own separator: "failed to disable ITP: " and the message "x" give "failed
// to disable ITP: x".
HandlerResponse failf(std::string_view prefix, const errors::Error& err) {
  return ErrorResponse(fmt::format("{}{}", prefix, err.Message()));
}

void warn(const Context& ctx, logger::Msg msg, const errors::Error& err) {
  logger::ServerLogger()->Warn(ctx, msg, {logger::Error(err)});
}

void logError(const Context& ctx, logger::Msg msg, const errors::Error& err) {
  logger::ServerLogger()->Error(ctx, msg, {logger::Error(err)});
}

// ---- Presence and settings ----

HandlerResponse ping(const Deps& d, const Context& ctx, const Request& req) {
  ProxyRequest p;
  if (!parsePayload(req, p)) return ErrorResponse(kInvalidPayload);
  // A ping that does not decode has returned by now, so it neither changes the proxy nor counts as
  // a sign of life.
  d.adminConfig->SetProxy(ctx, p.proxy);
  d.pingState->MarkPing();
  return SuccessResponse("pong");
}

HandlerResponse setAppResourceBinPath(const Deps& d, const Context&, const Request& req) {
  std::string path;
  if (!parsePayload(req, path)) return ErrorResponse(kInvalidPayload);
  d.adminConfig->SetResourceBin(path);
  return ok();
}

// Stores a new configuration; one with an empty helmDeckUrl also unregisters the device, which
// removes ITP and blanks both tokens. Only a failure to store the configuration is reported to the
// client.
HandlerResponse setConfiguration(const Deps& d, const Context& ctx, const Request& req) {
  config::AdminConfig cfg;
  if (!parsePayload(req, cfg)) return ErrorResponse("unable to set admin config");
  // Read before cfg is moved into SetConfig; afterwards the string's content is unspecified.
  const bool unregister = cfg.helmDeckUrl.empty();
  if (auto err = d.adminConfig->SetConfig(std::move(cfg))) {
    warn(ctx, "failed to set admin config", err);
    return ErrorResponse("unable to set admin config");
  }
  // Flushed only once the new configuration is stored, so a failed SetConfig leaves the cache as
  // it was.
  d.appCache.FlushAll();
  if (unregister) {
    // The three clean-up steps do not depend on each other: a failed one is logged, the next still
    // runs, and the reply stays "ok" because the configuration is already in place.
    if (auto err = d.itp->Remove(ctx, itp::RemoveRequest{.UserRequested = false, .IsUnregister = true, .UserCode = ""}))
      warn(ctx, "error setting configuration", err);
    if (auto err = d.tokens->SetReportingToken(ctx, "")) warn(ctx, "failed to set reporting token", err);
    if (auto err = d.tokens->SetAccessToken(ctx, "")) warn(ctx, "failed to set access token", err);
  }
  return ok();
}

// ---- Device and identity ----

HandlerResponse deviceInfo(const Deps& d, const Context& ctx, const Request& req) {
  DeviceInfoRequest r;
  if (!parsePayload(req, r)) return ErrorResponse(kInvalidPayload);
  auto dev = d.device->Get(ctx, r.orgName);
  if (!dev) {
    // The cause goes to the log only; the client gets a fixed text.
    logError(ctx, "error while getting device info", dev.error());
    return ErrorResponse("DeviceInfo: System Commands Failed to fetch DeviceInfo");
  }
  return SuccessResponse(json::ToValue(*dev));
}

HandlerResponse userAgentID(const Deps& d, const Context& ctx, const Request&) {
  auto hw = d.hardwareID->Get(ctx);
  if (!hw) {
    warn(ctx, "unable to read user agent id", hw.error());
    return ErrorResponse("unable to read user agent id");
  }
  return SuccessResponse(hw->UserAgentID);
}

// ---- Certificates ----

HandlerResponse installSystemCertificates(const Deps& d, const Context& ctx, const Request& req) {
  SystemCertificateProps p;
  if (!parsePayload(req, p)) return ErrorResponse(kInvalidPayload);
  // Set before the installation so that the configuration already holds this proxy while it runs.
  // It stays set when the installation fails.
  d.adminConfig->SetProxy(ctx, p.proxy);
  auto certs = d.certificate->InstallSystemCertificates(ctx, p.hdUrl, p.orgId);
  if (!certs) return failf("error while installing certificate, error: ", certs.error());
  return SuccessResponse(json::ToValue(*certs));
}

HandlerResponse removeSystemCertificate(const Deps& d, const Context& ctx, const Request& req) {
  certificate::Config cert;
  if (!parsePayload(req, cert)) return ErrorResponse(kInvalidPayload);
  if (auto err = d.certificate->RemoveSystemCertificate(ctx, cert))
    return failf("error while removing certificate, error: ", err);
  return SuccessResponse("successfully removed certificates");
}

HandlerResponse setCertificateSuppression(const Deps& d, const Context& ctx, const Request& req) {
  std::vector<certificate::SuppressionConfig> configs;
  if (!parsePayload(req, configs)) return ErrorResponse(kInvalidPayload);
  if (auto err = d.certificate->SetCertificateSuppression(ctx, configs))
    return failf("error while setting certificate suppression, error: ", err);
  return SuccessResponse("successfully configured certificate suppression");
}

// Links one of the user's login-certificate files into the product
// directory. The target is opened once (O_PATH: nothing is read, a FIFO or
// device is not touched) and its type and owner are checked on that open
// file; after linking, the link must lead to that same file, so a target
// swapped meanwhile is not left linked.
HandlerResponse createLoginCertSymlink(const Deps& d, const Context& ctx, const Request& req) {
  std::string target;
  // Uses decodePayload to pass the cause on: a request without data gets "invalid payload:
  // unexpected end of JSON input".
  if (auto err = decodePayload(req, target)) return failf("invalid payload: ", err);
  // Has to precede the front() call below, which is undefined on an empty string.
  if (target.empty()) return ErrorResponse("filepath is empty");

  // Only the last path component is matched against the list, so the directory is free. The same
  // name becomes the link's name, which limits the links made here to the names in
  // kLoginCertFiles.
  const std::string name = filepath::Base(target);
  if (std::find(std::begin(kLoginCertFiles), std::end(kLoginCertFiles), name) == std::end(kLoginCertFiles))
    return ErrorResponse(fmt::format("invalid login certificate file name: {}", name));
  // A relative target would mean two different files: open resolves it against the working
  // directory, the symlink against the directory the link is in.
  if (target.front() != '/') return ErrorResponse("filepath is not absolute");
  // The server puts the user id into the context; without one the owner check below has nothing to
  // compare with.
  auto peer = PeerUID(ctx);
  if (!peer) return ErrorResponse("unknown requesting user");

  // The open follows symbolic links, so the type and owner checked below are those of the file
  // finally reached, not of a link on the way.
  Fd fd(::open(target.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return failf("failed to open file: ", fileutil::SysError("open", target, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failf("failed to open file: ", fileutil::SysError("fstat", target, errno));
  if (!S_ISREG(st.st_mode)) return ErrorResponse("not a regular file");
  // The match is exact: for a peer with uid 1000, a file owned by uid 0 is refused too.
  if (st.st_uid != *peer) return ErrorResponse("file is not owned by the requesting user");

  const std::string link = filepath::Join({d.globalConfigDir, name});
  // symlink fails with EEXIST on a taken name, so the old entry goes first; ENOENT just means
  // there was none. remove acts on the link itself, not on the file it leads to. The old link is
  // not restored when a later step fails.
  if (::remove(link.c_str()) != 0 && errno != ENOENT)
    return failf("failed to remove existing file: ", fileutil::SysError("remove", link, errno));
  // The link stores the path as text, not the file opened above, which is why the path is looked
  // up again below.
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return failf("failed to create symlink: ", fileutil::SysError("symlink", target + " " + link, errno));

  struct stat now {};
  // stat follows the new link. Device and inode are compared together because inode numbers are
  // unique only within one filesystem: 8/100 before and 8/200 now is another file, and the link is
  // taken away again.
  if (::stat(link.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::unlink(link.c_str());
    return ErrorResponse("file changed while linking");
  }
  return SuccessResponse(true);
}

// ---- Tunnel service and ITP ----

HandlerResponse wireguardStart(const Deps& d, const Context& ctx, const Request&) {
  if (auto err = d.wireguard->Start(ctx)) return failf("failed to start wireguard service: ", err);
  return ok();
}

// LogDiagnostics hands back no result that is looked at, so "ok" says only that it was called.
HandlerResponse wireguardLogDiagnostics(const Deps& d, const Context& ctx, const Request&) {
  d.wireguard->LogDiagnostics(ctx);
  return ok();
}

HandlerResponse wireguardConfigure(const Deps& d, const Context& ctx, const Request& req) {
  itp::ConfigureRequest r;
  if (!parsePayload(req, r)) return ErrorResponse(kInvalidPayload);
  auto resp = d.itp->Configure(ctx, r);
  if (!resp) {
    // A structured error is answered with its Data instead of its message, so the client receives
    // the details as the service built them.
    if (auto* se = resp.error().As<customerror::StructuredError>()) return ErrorResponse(se->Data);
    return ErrorResponse(resp.error().Message());
  }
  return SuccessResponse(json::ToValue(*resp));
}

HandlerResponse disableITP(const Deps& d, const Context& ctx, const Request& req) {
  DisableITPRequest r;
  // The payload is optional here: without data r keeps its defaults and the removal goes ahead,
  // while data that does not decode is refused.
  if (req.data) {
    if (auto err = json::FromValue(*req.data, r)) {
      warn(ctx, "failed to unmarshal disable ITP payload", err);
      return ErrorResponse("invalid ITP disable payload");
    }
  }
  // Marked as the user's wish and carrying the user's code, unlike the removal in
  // setConfiguration, which is marked as an unregistration.
  if (auto err = d.itp->RemoveITP(
          ctx, itp::RemoveRequest{.UserRequested = true, .IsUnregister = false, .UserCode = r.userCode}))
    return failf("failed to disable ITP: ", err);
  return ok();
}

HandlerResponse proxyIsEnabled(const Deps& d, const Context&, const Request&) {
  // Inverted: true means that the user has not switched the proxy off. It does not tell whether
  // the proxy is running.
  return SuccessResponse(!d.enforceProxy->IsDisabledByUser());
}

// ---- Hosted-website proxy ----

HandlerResponse vekproxyRefresh(const Deps& d, const Context& ctx, const Request& req) {
  itp::VEKProxyConfig cfg;
  if (!parsePayload(req, cfg)) return ErrorResponse(kInvalidPayload);
  auto status = d.itp->ConfigureVEKProxy(ctx, cfg);
  if (!status) return failf("failed running VEK proxy configure refresh: ", status.error());
  return SuccessResponse(json::ToValue(*status));
}

HandlerResponse vekproxyDisable(const Deps& d, const Context& ctx, const Request&) {
  if (auto err = d.itp->RemoveVEKProxy(ctx)) return failf("failed to disable VEK proxy: ", err);
  return ok();
}

HandlerResponse vekproxyEnable(const Deps& d, const Context& ctx, const Request&) {
  if (auto err = d.itp->EnableVEKProxy(ctx)) return failf("failed to enable VEK proxy: ", err);
  return ok();
}

// ---- Session utility ----

HandlerResponse serviceTunnelSignal(const Deps& d, const Context& ctx, const Request& req, const std::string& method,
                                    std::string_view failure) {
  SignalRequest r;
  if (!parsePayload(req, r)) return ErrorResponse(kInvalidPayload);
  // Counts bytes, not characters, and a name of exactly kMaxTunnelNameBytes still passes. The
  // check comes before anything is sent to the utility.
  if (r.tunnelName.size() > kMaxTunnelNameBytes) {
    return failf(failure, errors::Errorf("tunnel name longer than {} bytes", kMaxTunnelNameBytes));
  }
  // Built anew with the one known field, so anything else in the client's payload is not
  // forwarded.
  json::Value params = json::Value::object();
  params["tunnelName"] = r.tunnelName;
  if (auto err = d.utilityClient->Send(ctx, method, params)) return failf(failure, err);
  return ok();
}

// ---- Cloud features and migration ----

HandlerResponse featuresSend(const Deps& d, const Context& ctx, const Request& req) {
  ProxyRequest p;
  if (!parsePayload(req, p)) return ErrorResponse(kInvalidPayload);
  // Stored before Sync runs, and kept even when Sync fails.
  d.adminConfig->SetProxy(ctx, p.proxy);
  if (auto err = d.features->Sync(ctx)) {
    // Inputs that are not cached yet count as nothing to send, not as a failure: the client gets
    // "ok" and only the log shows the skip.
    if (err.Is(features::ErrFeatureInputsNotCached)) {
      warn(ctx, "skipped sending features", err);
      return ok();
    }
    logError(ctx, "error sending features", err);
    return ErrorResponse("Error sending device features");
  }
  return ok();
}

HandlerResponse doTransfer(const Deps& d, const Context& ctx, const Request&) {
  // The message is passed on without a prefix and is not logged here.
  if (auto err = d.transfer->DoTransfer(ctx)) return ErrorResponse(err.Message());
  return ok();
}

// ---- Authentication ----

HandlerResponse setRegistrationTrustProvider(const Deps& d, const Context&, const Request& req) {
  std::string url;
  if (!parsePayload(req, url)) return ErrorResponse(kInvalidPayload);
  d.adminConfig->SetRegistrationTrustProviderURL(url);
  return ok();
}

HandlerResponse setReportingToken(const Deps& d, const Context& ctx, const Request& req) {
  std::string token;
  if (!parsePayload(req, token)) return ErrorResponse(kInvalidPayload);
  // An empty string is passed on like any other token; it is the same call setConfiguration makes
  // to blank the token.
  if (auto err = d.tokens->SetReportingToken(ctx, token)) {
    logError(ctx, "Unable to set reporting token", err);
    return ErrorResponse("Unable to set reporting token");
  }
  return ok();
}

HandlerResponse setAccessToken(const Deps& d, const Context& ctx, const Request& req) {
  std::string token;
  if (!parsePayload(req, token)) return ErrorResponse(kInvalidPayload);
  if (auto err = d.tokens->SetAccessToken(ctx, token)) {
    logError(ctx, "Unable to set access token", err);
    return ErrorResponse("Unable to set access token");
  }
  return ok();
}

// Ties the login state to the instance that sent it. The client id comes from the request's
// context, not from the payload, so an instance can name only itself.
HandlerResponse saveState(const Deps& d, const Context& ctx, const Request& req) {
  std::string state;
  if (!parsePayload(req, state)) return ErrorResponse(kInvalidPayload);
  // An entry too large for the login state is refused like a bad payload.
  if (!d.authState->SaveIPCClient(state, ctxutil::GetIPCClientID(ctx))) return ErrorResponse(kInvalidPayload);
  return ok();
}

HandlerResponse saveDoubleAuth(const Deps& d, const Context& ctx, const Request& req) {
  state::DoubleAuthData data;
  if (!parsePayload(req, data)) return ErrorResponse(kInvalidPayload);
  // As in saveState, the id is taken from the context and a false result is answered like a bad
  // payload.
  if (!d.authState->SaveDoubleAuth(std::move(data), ctxutil::GetIPCClientID(ctx))) return ErrorResponse(kInvalidPayload);
  return ok();
}

}  // namespace

// Copies deps once into a shared object that every closure using it holds on to, so the caller's
// Deps may go away while the handlers live on.
std::vector<std::pair<std::string, Handler>> NewHandlers(const Deps& deps) {
  auto d = std::make_shared<const Deps>(deps);
  // Taken once, when the handlers are built. settings.disableDebugLogging returns to this value:
  // if it was false here and a later configuration turns debug logging on, the method still passes
  // false.
  const bool debugAtStart = d->adminConfig->Get().enableDebugLogging;

  using Fn = HandlerResponse (*)(const Deps&, const Context&, const Request&);
  // Adapts a plain function to Handler by supplying the shared Deps as its first argument.
  auto bind = [d](Fn fn) -> Handler {
    return [d, fn](const Context& ctx, const Request& req) { return fn(*d, ctx, req); };
  };
  // Both strings are moved into the closure because it runs long after this call returns;
  // serviceTunnelSignal sees the failure text only as a view into that copy.
  auto signal = [d](std::string method, std::string failure) -> Handler {
    return [d, method = std::move(method), failure = std::move(failure)](const Context& ctx, const Request& req) {
      return serviceTunnelSignal(*d, ctx, req, method, failure);
    };
  };

  // The names are what clients send as the method, so renaming one breaks its callers. They must
  // stay distinct, since registering a name again replaces its earlier handler.
  return {
      {"ping", bind(ping)},
      {"settings.enableDebugLogging",
       [](const Context& ctx, const Request&) {
         // Changes the running loggers only; the stored configuration is left alone.
         logger::SetAllLoggersLevel(ctx, logger::Level::kDebug);
         return ok();
       }},
      {"settings.disableDebugLogging",
       [debugAtStart](const Context& ctx, const Request&) {
         logger::SetAllLoggersToDefaultLevel(ctx, debugAtStart);
         return ok();
       }},
      {"settings.setAppResourceBinPath", bind(setAppResourceBinPath)},
      {"settings.setConfiguration", bind(setConfiguration)},
      {"deviceInfo.get", bind(deviceInfo)},
      {"hardware.getUserAgentId", bind(userAgentID)},
      {"certificate.installSystemCertificates", bind(installSystemCertificates)},
      {"certificate.removeSystemCertificate", bind(removeSystemCertificate)},
      {"certificate.setCertificateSuppression", bind(setCertificateSuppression)},
      {"certificate.createLoginCertSymlink", bind(createLoginCertSymlink)},
      {"wireguard.start", bind(wireguardStart)},
      {"wireguard.logDiagnostics", bind(wireguardLogDiagnostics)},
      {"wireguard.configure", bind(wireguardConfigure)},
      {"itpAbility.disable", bind(disableITP)},
      {"proxyAbility.is_enabled", bind(proxyIsEnabled)},
      {"vekproxy.refresh", bind(vekproxyRefresh)},
      {"vekproxy.disable", bind(vekproxyDisable)},
      {"vekproxy.enable", bind(vekproxyEnable)},
      {"servicetunnel.connected", signal("servicetunnel.connected", "failed to send service tunnel connected: ")},
      {"servicetunnel.disconnected",
       signal("servicetunnel.disconnected", "failed to send service tunnel disconnected: ")},
      {"features.send", bind(featuresSend)},
      {"v3Transfer.doTransfer", bind(doTransfer)},
      {"authentication.setRegistrationTrustProvider", bind(setRegistrationTrustProvider)},
      {"authentication.setReportingToken", bind(setReportingToken)},
      {"authentication.setAccessToken", bind(setAccessToken)},
      {"authentication.saveState", bind(saveState)},
      {"authentication.saveDoubleAuth", bind(saveDoubleAuth)},
  };
}

void RegisterHandlers(Server& server, const Deps& deps) {
  // The loop keeps the returned vector alive until it ends, and the non-const reference lets each
  // handler be moved out instead of copied.
  for (auto& [name, handler] : NewHandlers(deps)) server.RegisterHandler(name, std::move(handler));
}

}  // namespace vek::ipcmethods
