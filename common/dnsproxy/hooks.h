// The hooks that the DNS proxy asks about every query: where a name is
// resolved, whether AAAA answers are allowed, which names bypass the DNS
// filter, and who receives the answered addresses. The tunnel service plugs
// its own implementations in; each guards its own state, since the proxy
// calls them from many query tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "common/dns/client.h"
#include "common/dns/message.h"
#include "common/dns/upstream.h"

namespace vek::dnsproxy {

// Fallback name servers of a proxy ("host:53" each); the same record the
// service-tunnel configuration carries.
using NameResolutionInfo = dns::NameResolutionInfo;

// Server addresses, host and port joined by a colon ("10.0.0.1:53").
using ServerList = std::vector<std::string>;

// Chooses the upstream servers of a name when the DNS filter does not
// handle it. An empty list lets the proxy fall back to its own name servers.
class ConnectorService {
 public:
  virtual ~ConnectorService() = default;
  // clientHost: the querying client's address without port; domain: the
  // question name without its trailing dot, letters as received.
  virtual Result<ServerList> ConnectorAddresses(const std::string& clientHost, const std::string& domain) = 0;
};

// Says whether AAAA answers may be given for a name.
class Ipv6Service {
 public:
  virtual ~Ipv6Service() = default;
  virtual bool IsEnabled(const std::string& domain) = 0;
};

// What is left of a step for a thread that may wait; empty when nothing is.
using DeferredStep = std::function<void()>;

// Receives each successful reply that did not come from local name servers.
// Only records on the question's CNAME chain reach it.
class PostDnsHandler {
 public:
  virtual ~PostDnsHandler() = default;
  // Runs on a thread that may wait.
  virtual void PostDnsResolveHandler(const dns::Message& reply) = 0;
  // The same work for a caller that must never wait (the proxy's event
  // loops): does here only what cannot wait for long (no lock that a long
  // operation may hold, no exchange, no file I/O but the log's), and returns
  // the rest, which the caller runs on a thread that may wait before it
  // writes the reply. Most replies leave nothing. reply stays valid until
  // the returned step has run. The default leaves all of it to
  // PostDnsResolveHandler.
  virtual DeferredStep PostDnsResolveWithoutWait(const dns::Message& reply) {
    return [this, &reply] { PostDnsResolveHandler(reply); };
  }
};

// Names that bypass the DNS filter, and where they go.
class PreDnsFilterNameServerProvider {
 public:
  virtual ~PreDnsFilterNameServerProvider() = default;
  // Local name servers of a name; their answers are not handed on.
  virtual Result<ServerList> GetLocalNameServers(const std::string& domain) = 0;
  // Servers that answer a name past the filter; their answers are handed on.
  virtual Result<ServerList> GetNameServersToSkipDnsFilter(const std::string& domain) = 0;
};

// What a resolving step answers: a reply or none, its round-trip time, and an
// error. Neither reply nor error means "nothing to say": the proxy answers
// with an empty reply.
using HandleResult = dns::ExchangeReply;

// Resolves every query while it reports itself enabled (the DNS filter).
class PreDnsHandler {
 public:
  virtual ~PreDnsHandler() = default;
  // query may be changed (the filter tags it); client is the proxy's client
  // of the path the query came in on.
  virtual HandleResult Handle(dns::Message& query, const dns::Client& client) = 0;
  virtual bool IsEnabled() = 0;
  // Ends the handler's background work; called once when the proxy stops.
  virtual void Stop() = 0;
  virtual errors::Error UpdateLocalNameServers(const ServerList& servers) = 0;
  virtual errors::Error UpdateNameServers(const ServerList& servers) = 0;
};

}  // namespace vek::dnsproxy
