// The PAC script that the hosted-website proxy serves (its sites go to the
// proxy, every other host to the upstream PAC carried inside it), and the
// parser that loads the upstream PAC and asks it which proxy serves a URL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "gopkg/vek_proxy/http/http.h"
#include "gopkg/vek_proxy/pac/evaluator.h"

namespace vek::vek_proxy::pac {

// The script used wherever an upstream script is missing or empty.
extern const std::string DefaultUpstreamPac;

// "invalid pac parser, unable to load pac content"
extern const errors::Error ErrInvalidPacParser;

class PacGenerator {
 public:
  virtual ~PacGenerator() = default;
  virtual Result<std::string> GeneratePac() = 0;
};

class pacGenerator : public PacGenerator {
 public:
  pacGenerator(std::vector<std::string> hostedWebSites, std::string upstreamPac, std::string proxyUrl)
      : hostedWebSites(std::move(hostedWebSites)), upstreamPac(std::move(upstreamPac)), proxyUrl(std::move(proxyUrl)) {}
  Result<std::string> GeneratePac() override;

 private:
  const std::vector<std::string> hostedWebSites;
  const std::string upstreamPac;
  const std::string proxyUrl;  // "%s:%d" of the listen address and port
  std::shared_mutex mu;
};

// proxyUrl is the proxy's own "address:port".
std::shared_ptr<PacGenerator> NewPacGenerator(std::vector<std::string> hostedWebSites, std::string upstreamPac,
                                              std::string proxyUrl);

// The lower-case host of a site URL ("https://h:8443/x") or bare host text
// ("h", "h:8443"), when it is a host name whose labels are letters, digits,
// "_", "-" or a whole-label "*", or an IP address; none otherwise.
std::optional<std::string> siteHost(const std::string& site);

// The regular-expression literal that matches the hosts of sites (with an
// optional trailing dot); one that matches nothing when none is usable.
std::string hostPattern(const std::vector<std::string>& sites);

class PacParser {
 public:
  virtual ~PacParser() = default;
  // The proxy URL that the upstream PAC gives for url, or none.
  virtual Result<std::optional<std::string>> FindProxyForURL(const std::string& url) = 0;
  virtual Result<std::string> GetPac() = 0;
};

struct ParserOptions {
  EvalLimits limits;
  http::RetryOptions retry;
  http::TransportOptions transport;
  // Reachability probe of a proxy entry (replaceable in tests).
  std::function<Result<bool>(const std::string& hostPort, Duration timeout)> isHostReachable;
};

Result<std::shared_ptr<PacParser>> NewDefaultPacParser(const std::string& pacContent, textlog::Logger& logger);
Result<std::shared_ptr<PacParser>> NewDefaultPacParser(const std::string& pacContent, textlog::Logger& logger,
                                                       ParserOptions opts);

// Loads upstream text: none for empty text, a GET through client for an
// http:// or https:// URL, the text itself otherwise; the script is run once.
Result<std::unique_ptr<PacScript>> LoadPacContent(const std::string& pac, http::Client& client,
                                                  const EvalLimits& limits = {});

struct ProbeOptions {
  int attempts = 5;
  Duration pause = std::chrono::seconds(1);
};

// Up to five TCP connects to hostPort, each within timeout and each failure
// followed by a pause; "host %s is unreachable after 5 attempts" at the end.
Result<bool> IsHostReachable(const std::string& hostPort, Duration timeout, ProbeOptions opts = {});

}  // namespace vek::vek_proxy::pac
