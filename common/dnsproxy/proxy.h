// The DNS proxy of the tunnel service: UDP and TCP servers on one address
// (127.0.0.5:53) that resolve nothing themselves. For each query the hooks
// choose the upstream servers, the query goes to all of them at once, the
// reply is rewritten where a CNAME chain leads to A records, handed to the
// post-resolve hook and written back. A proxy is used for one run only:
// build it, Listen, run Start on a task of its own, cancel ctx to stop it.
//
// UDP queries take no thread each: one of the upstream loops reads them in
// batches, runs the cheap steps (flow control, name-server choice, IPv6 rule)
// and the upstream exchanges, and writes the reply; the steps that may wait
// (the pre-DNS handler, the part of the post-resolve hook that needs to wait)
// run on the bounded hook pool. Most replies are handed to the post-resolve
// hook and written on the loop itself. TCP connections take no thread either:
// accepted and read on a loop, each query goes the same way as a UDP one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "common/dns/client.h"
#include "common/dns/flowcontrol.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "common/dns/message.h"
#include "common/dns/taskpool.h"
#include "common/dnsproxy/hooks.h"
#include "common/dnsproxy/server.h"

namespace vek::dnsproxy {

extern const errors::Error ErrUDPBindFailed;  // "dns proxy: bind to listen address (udp) failed"
extern const errors::Error ErrTCPBindFailed;  // "dns proxy: bind to listen address (tcp) failed"

// The UDP payload size of the proxy's server: its read buffer, and what its
// EDNS refusals advertise.
inline constexpr uint16_t kUdpSize = 1232;

class DnsProxy;

// Handler object of the TCP server: passes each query to the TCP path.
class TcpHandler {
 public:
  explicit TcpHandler(std::weak_ptr<DnsProxy> p) : proxy_(std::move(p)) {}
  void ServeDNS(ResponseWriter& w, std::vector<uint8_t> query);
  // Without waiting: done runs once the query has been answered.
  void ServeDNSAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> query, std::function<void()> done);

 private:
  std::weak_ptr<DnsProxy> proxy_;
};

// Pauses and limits; the defaults are the service's, tests shorten them.
struct ProxyTiming {
  std::chrono::milliseconds bindRetryPause{1000};
  std::chrono::milliseconds serveRetryUnit{1000};  // attempt k waits k units
  std::chrono::milliseconds shutdownDeadline{5000};
  ServerOptions udp = [] {
    ServerOptions o;
    o.network = "udp";
    return o;
  }();
  ServerOptions tcp = [] {
    ServerOptions o;
    o.network = "tcp";
    o.reusePort = true;
    return o;
  }();
};

class DnsProxy : public std::enable_shared_from_this<DnsProxy> {
 public:
  textlog::Logger* dlog = &textlog::Global();
  dns::Client client;     // queries that came in over UDP
  dns::Client tcpClient;  // queries that came in over TCP
  context::Context ctx;   // its cancellation stops the proxy
  std::string listenAddress;
  std::optional<NameResolutionInfo> nameResolution;
  std::shared_ptr<ConnectorService> connectorService;
  std::shared_ptr<Ipv6Service> ipv6Handler;  // required
  std::shared_ptr<PostDnsHandler> postDnsHandler;
  std::shared_ptr<PreDnsHandler> preDnsHandler;
  std::shared_ptr<PreDnsFilterNameServerProvider> preDnsFilterNameServerProvider;
  int retryCounter = 5;
  bool tryOnce = false;
  std::shared_ptr<dns::DuplicateRequestFlowControl> flowControl;
  std::shared_ptr<Server> serverUDP;
  std::shared_ptr<TcpHandler> tcpHandler;
  std::shared_ptr<Server> serverTCP;

  ProxyTiming timing;
  std::string soaPrimaryNameServer = constant::kSOAPrimaryNameServer;

  // Stores fc and logs its settings; returns this proxy.
  std::shared_ptr<DnsProxy> WithFlowControl(std::shared_ptr<dns::DuplicateRequestFlowControl> fc);

  // Binds both servers (retryCounter attempts each); serves nothing. From
  // here on, cancelling ctx closes both sockets at once, on the cancelling
  // thread, so a new proxy can bind the address as soon as cancel returns.
  errors::Error Listen();
  // Serves until ctx is cancelled (then both servers stop within the
  // shutdown deadline) or both serve loops give up; then stops the pre-DNS
  // handler and the flow control.
  void Start();

  // The UDP and TCP paths.
  void udpPath(ResponseWriter& w, std::vector<uint8_t> wire);
  void tcpPath(ResponseWriter& w, std::vector<uint8_t> wire);
  // The TCP path without waiting: done runs once the query has been answered.
  void tcpPathAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> wire, std::function<void()> done);

  // NOERROR-style reply without answers and one SOA record (TTL 10, serial 1,
  // refresh 3600, retry as given, expire 86400, minimum 3600).
  dns::Message GenEmptyMsg(const dns::Message& query, int rcode, uint32_t retry) const;

 private:
  struct Run;
  // The query pipeline; done runs once the query has been answered. The
  // waiting form returns only then.
  void queryPipelineAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> wire, const dns::Client& c,
                          bool isTCP, std::function<void()> done);
  void queryPipeline(ResponseWriter& w, std::vector<uint8_t> wire, const dns::Client& c, bool isTCP);
  void serveLoop(const std::shared_ptr<Server>& server, const std::string& net,
                 const std::shared_ptr<void>& shutdownQueue, const std::shared_ptr<void>& doneQueue);

  context::Registration closeOnCancel_;
};

// The bounded pool on which the hooks that may wait run: the pre-DNS
// handler's exchanges and what the post-resolve hook leaves for a thread
// that may wait (64 threads at most).
dns::TaskPool& HookPool();

// The reply rewrite of the proxy: for a single A question whose answers hold
// CNAMEs and A records, the answers become the non-CNAME records (AAAA
// dropped unless ipv6) and each A record on the question's CNAME chain is
// owned by the question name. True when the reply changed.
bool modifyDNSResponse(dns::Message& reply, bool ipv6);

// The owner names on the question's CNAME chain within the answers, lower
// case with their trailing dots, the question name first.
std::vector<std::string> cnameChain(const dns::Message& reply);

// A copy of reply whose answer section holds only the records owned by a
// name on the question's CNAME chain: what the post-resolve hook receives.
dns::Message chainOnly(const dns::Message& reply);

// True when every answer record is owned by the question name (letters in
// either case): chainOnly would then keep every answer.
bool answersOwnedByQuestion(const dns::Message& reply);

// The address that dns::FindIP finds in the text form of r, read from the
// record's data: an A or AAAA record's address, and for other types
// whatever their last data field's text gives.
std::optional<std::string> recordIP(const dns::Record& r);

// The EDNS rule for a query as received (RFC 6891): the reply that refuses
// it, FORMERR when it holds more than one OPT record, else BADVERS when its
// OPT record's version is above 0; each with the question and an OPT record
// of version 0 advertising udpSize. Nothing for any other query.
std::optional<dns::Message> ednsRefusal(const dns::Message& query, std::span<const uint8_t> wire, uint16_t udpSize);

// Shapes a reply for the client that sent query: the query's id, OPT only
// when the query had one; over UDP at most max(512, the query's advertised
// size) bytes (512 without OPT), cutting records from the end and setting
// TC when it does not fit. clientEdns / clientSize: the query as received.
Result<std::vector<uint8_t>> fitReply(dns::Message reply, uint16_t id, bool clientEdns, uint16_t clientSize,
                                      bool isTCP);

}  // namespace vek::dnsproxy
