// The gateway-agent and captive-portal watcher of the local proxies.
//
// One task per watcher checks, on a timer, that the secure web gateway agent
// completes TLS and answers a CONNECT with 200, and probes once a day whether
// the network answers the connectivity check with a redirect (a captive
// portal). Results go to a CPStatusHandler, always from the watcher's task;
// the handler's calls must not wait for anything the caller of Check may
// hold (they are meant to be atomic stores).
//
//   auto w = NewCPortal(log, handler, "swg.example.net:8443");
//   w->Run();
//   w->Check();  // a check within a millisecond
//   w->Stop();   // the loop ends at its next wait; destroying w joins it
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "cmd/common/constant/fixed_hosts.h"

namespace vek::captive_portal {

using Duration = std::chrono::steady_clock::duration;

class CPortal {
 public:
  virtual ~CPortal() = default;
  // Asks the loop for an agent check and returns once the loop has taken
  // the request (waiting while a check is in progress). Returns at once
  // without a handler, before Run, or once Stop has been called; Stop
  // releases a caller that waits here.
  virtual void Check() = 0;
  // Asks the loop for an agent check without waiting for it to take the
  // request: for callers that hold a lock which the check's own look-ups
  // may need. A request still pending covers this one.
  virtual void Trigger() = 0;
  // Set by Run and never cleared.
  virtual bool IsRunning() = 0;
  // Starts the loop on a task of its own; a second call does nothing.
  virtual void Run() = 0;
  // Ends the loop at its next wait without waiting for it; a check in
  // progress completes first. Harmless when repeated.
  virtual void Stop() = 0;
};

class CPStatusHandler {
 public:
  virtual ~CPStatusHandler() = default;
  // Captive-portal status: false after each probe answered with 2xx.
  virtual void CPStatusCB(bool status) = 0;
  // True once the agent failed two checks or more in a row; false after a
  // check that succeeded.
  virtual void SWGNotReachable(bool status) = 0;
};

struct Options {
  Duration swgInterval = std::chrono::seconds(10);   // agent check after a success
  Duration swgRetry = std::chrono::seconds(6);       // agent check after a failure
  Duration portalInterval = std::chrono::hours(24);  // captive-portal probes
  Duration triggerDelay = std::chrono::milliseconds(1);  // agent check after Check
  // Agent check: connect with TLS handshake, the write and the read each.
  Duration swgStepTimeout = std::chrono::seconds(3);
  // The whole captive-portal probe exchange.
  Duration probeTimeout = std::chrono::seconds(2);
  // The connectivity-check host: the target of the agent's CONNECT and the
  // host of the plain-HTTP probe.
  std::string connectivityHost = constant::kCaptivePortalProbeHost;
  std::string connectPort = "443";
  std::string probePort = "80";
  std::string probePath = "/generate_204";
  // Trust roots (PEM) for the agent's certificate; empty: the system store.
  std::string rootCAsPEM;
};

// A watcher for the agent at fwdProxyAddress (host:port; empty when there
// is none), logging to log (the global logger when null) and reporting to
// handler (may be null).
std::unique_ptr<CPortal> NewCPortal(std::shared_ptr<textlog::Logger> log, std::shared_ptr<CPStatusHandler> handler,
                                    std::string fwdProxyAddress, Options opts = {});

// Cuts short the network exchange of a check from another thread: the
// check then fails at once, and so do later ones.
class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  void Trigger();
  bool Triggered() const;

 private:
  friend class Exchange;
  struct State;
  std::unique_ptr<State> s_;
};

// One agent check: true when the agent is unreachable.
bool checkSwgNotReachable(textlog::Logger& log, const std::string& fwdProxyAddress, const Options& opts,
                          Cancel* cancel = nullptr);

// One captive-portal probe: true when the network answered with a redirect;
// an error when the probe failed or got an answer other than 2xx or 3xx.
struct ProbeResult {
  bool portal = false;
  errors::Error err;
};
ProbeResult checkForCPortal(textlog::Logger& log, const Options& opts, Cancel* cancel = nullptr);

}  // namespace vek::captive_portal
