#include "common/dnsproxy/proxy.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/chan/chan.h"
#include "common/dns/upstream.h"
#include "common/dnsproxy/devicetag.h"
#include "common/dnsproxy/wire.h"
#include "common/utils/panic.h"

namespace vek::dnsproxy {

const errors::Error ErrUDPBindFailed = errors::New("dns proxy: bind to listen address (udp) failed");
const errors::Error ErrTCPBindFailed = errors::New("dns proxy: bind to listen address (tcp) failed");

namespace {

using Signal = chan::Chan<bool>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string withDot(std::string s) {
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

std::string durationText(dns::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return fmt::format("{}ms", ms);
}

std::string joinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string questionsText(const dns::Message& m) {
  std::string out;
  for (const auto& q : m.Questions()) out += fmt::format("{} {} {}; ", q.Name, q.Class, q.Type);
  return out;
}

}  // namespace

void TcpHandler::ServeDNS(ResponseWriter& w, std::vector<uint8_t> query) {
  if (auto p = proxy_.lock()) p->tcpPath(w, std::move(query));
}

std::shared_ptr<DnsProxy> DnsProxy::WithFlowControl(std::shared_ptr<dns::DuplicateRequestFlowControl> fc) {
  flowControl = std::move(fc);
  if (flowControl)
    dlog->Info("using flow control, threshold:%d, expiration period:%s, check interval:%s", flowControl->Threshold(),
               durationText(flowControl->ExpirationPeriod()), durationText(flowControl->CheckInterval()));
  return shared_from_this();
}

errors::Error DnsProxy::Listen() {
  auto udpOpts = timing.udp;
  udpOpts.network = "udp";
  udpOpts.address = listenAddress;
  udpOpts.udpSize = 1232;
  auto tcpOpts = timing.tcp;
  tcpOpts.network = "tcp";
  tcpOpts.address = listenAddress;
  tcpOpts.reusePort = true;
  auto udp = Server::New(udpOpts);
  auto tcp = Server::New(tcpOpts);

  auto bind = [&](Server& s, const char* net) {
    for (int attempt = 1; attempt <= retryCounter; ++attempt) {
      auto err = s.Bind();
      if (!err) {
        dlog->Info("%s listen has succeeded in retry count: %d", net, attempt);
        return true;
      }
      dlog->Error("listen %s failed: %s", net, err.Message());
      std::this_thread::sleep_for(timing.bindRetryPause);
    }
    return false;
  };
  if (!bind(*udp, "udp")) return ErrUDPBindFailed;
  // The UDP socket is released when the TCP bind fails, so that the address
  // is free for the next proxy.
  if (!bind(*tcp, "tcp")) {
    udp->CloseListener();
    return ErrTCPBindFailed;
  }
  serverUDP = udp;
  serverTCP = tcp;
  tcpHandler = std::make_shared<TcpHandler>(weak_from_this());
  // Closing the sockets on the cancelling thread frees the address before
  // the cancel returns; Start drains the running queries afterwards.
  closeOnCancel_ = ctx.OnDone([udp, tcp] {
    udp->CloseListener();
    tcp->CloseListener();
  });
  return {};
}

void DnsProxy::serveLoop(const std::shared_ptr<Server>& server, const std::string& net,
                         const std::shared_ptr<void>& shutdownQueue, const std::shared_ptr<void>& doneQueue) {
  auto shutdown = std::static_pointer_cast<Signal>(shutdownQueue);
  auto done = std::static_pointer_cast<Signal>(doneQueue);
  utils::PanicCrash([&] {
    dlog->Info(net == "udp" ? textlog::FormatString<>("setting udp server")
                            : textlog::FormatString<>("setting up tcp server"));
    for (int k = 0; k <= retryCounter; ++k) {
      auto [wait, cancel] = context::WithTimeout(context::Background(), timing.serveRetryUnit * k);
      bool stop = k > 0 && shutdown->Recv(wait).has_value();
      cancel();
      if (stop) {
        dlog->Info("exiting the %s server setup, shutdown has been called", net);
        break;
      }
      auto err = server->Serve();
      if (!err) break;
      dlog->Warn("%s server failed to serve: %s", net, err.Message());
    }
  });
  done->TrySend(true);
}

void DnsProxy::Start() {
  auto self = shared_from_this();
  struct AtEnd {
    DnsProxy* p;
    ~AtEnd() {
      if (p->preDnsHandler && p->preDnsHandler->IsEnabled()) p->preDnsHandler->Stop();
      if (p->flowControl) p->flowControl->Stop();
    }
  } atEnd{this};
  if (!serverUDP || !serverTCP) return;

  // The servers hold their handlers, and the proxy holds its servers: the
  // handler refers to the proxy weakly, so that the two do not keep each
  // other alive after the run.
  serverUDP->SetHandler([weak = weak_from_this()](ResponseWriter& w, std::vector<uint8_t> q) {
    if (auto p = weak.lock()) p->udpPath(w, std::move(q));
  });
  auto tcpH = tcpHandler;
  serverTCP->SetHandler([tcpH](ResponseWriter& w, std::vector<uint8_t> q) { tcpH->ServeDNS(w, std::move(q)); });

  auto done = std::make_shared<Signal>(2);
  auto udpShutdown = std::make_shared<Signal>(1);
  auto tcpShutdown = std::make_shared<Signal>(1);
  // The serve loops log through the caller's logger and reach the handlers:
  // Start returns only after both have ended, so nothing of the run is left
  // behind the caller's back.
  struct Loops {
    std::thread udp, tcp;
    ~Loops() {
      if (udp.joinable()) udp.join();
      if (tcp.joinable()) tcp.join();
    }
  } loops;
  loops.udp = std::thread([self, done, udpShutdown] { self->serveLoop(self->serverUDP, "udp", udpShutdown, done); });
  loops.tcp = std::thread([self, done, tcpShutdown] { self->serveLoop(self->serverTCP, "tcp", tcpShutdown, done); });

  for (int i = 0; i < 2; ++i) {
    auto got = done->Recv(ctx);
    if (got) {
      dlog->Debug("done channel");
      continue;
    }
    dlog->Info("dns proxy server <- d.ctx.Done()");
    auto deadline = std::chrono::steady_clock::now() + timing.shutdownDeadline;
    auto stopOne = [this, deadline](const std::shared_ptr<Server>& s, const std::shared_ptr<Signal>& q,
                                    const char* net) {
      utils::PanicCrash([&] {
        dlog->Info("stopping %s proxy server", net);
        if (auto err = s->Shutdown(deadline)) dlog->Warn("%s proxy server: %s", net, err.Message());
        q->TrySend(true);
      });
    };
    std::thread u([&] { stopOne(serverUDP, udpShutdown, "udp"); });
    std::thread t([&] { stopOne(serverTCP, tcpShutdown, "tcp"); });
    u.join();
    t.join();
    dlog->Info("dns proxy server has stopped");
    return;
  }
}

void DnsProxy::udpPath(ResponseWriter& w, std::vector<uint8_t> wire) {
  queryPipeline(w, std::move(wire), client, false);
}

void DnsProxy::tcpPath(ResponseWriter& w, std::vector<uint8_t> wire) {
  queryPipeline(w, std::move(wire), tcpClient, true);
}

dns::Message DnsProxy::GenEmptyMsg(const dns::Message& query, int rcode, uint32_t retry) const {
  dns::Message m = dns::NewReply(query, rcode);
  m.SetRecursionAvailable(true);
  std::string name = query.FirstQuestion() ? query.FirstQuestion()->Name : std::string(".");
  if (name.empty()) name = ".";
  std::string mbox = (name.empty() || name[0] == '.') ? "hostmaster." : "hostmaster." + name;
  auto soa = dns::Record::FromString(fmt::format("{} 10 IN SOA {} {} 1 3600 {} 86400 3600", name,
                                                 soaPrimaryNameServer, mbox, retry));
  if (soa) m.AddRecord(dns::Section::Authority, std::move(*soa));
  return m;
}

std::vector<std::string> cnameChain(const dns::Message& reply) {
  std::vector<std::string> chain;
  auto q = reply.FirstQuestion();
  if (!q) return chain;
  chain.push_back(lower(withDot(q->Name)));
  auto answers = reply.Answer();
  // Follows CNAMEs from the question name, in any order of the records, at
  // most once per record (a loop ends there).
  std::vector<bool> used(answers.size(), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < answers.size(); ++i) {
      if (used[i] || answers[i].Type() != dns::TypeCNAME) continue;
      if (lower(answers[i].Owner()) != chain.back()) continue;
      used[i] = true;
      // The target is the last field of the text form.
      std::string text = answers[i].String();
      auto pos = text.find_last_of(" \t");
      std::string target = lower(withDot(text.substr(pos == std::string::npos ? 0 : pos + 1)));
      if (std::find(chain.begin(), chain.end(), target) != chain.end()) break;
      chain.push_back(target);
      grew = true;
      break;
    }
  }
  return chain;
}

bool modifyDNSResponse(dns::Message& reply, bool ipv6) {
  if (reply.QuestionCount() != 1) return false;
  auto q = reply.FirstQuestion();
  if (!q || q->Type != dns::TypeA || reply.IsTsig()) return false;
  auto answers = reply.Answer();
  if (answers.size() < 2) return false;
  bool hasCname = false, hasA = false;
  for (const auto& r : answers) {
    hasCname |= r.Type() == dns::TypeCNAME;
    hasA |= r.Type() == dns::TypeA;
  }
  if (!hasCname || !hasA) return false;
  auto chain = cnameChain(reply);
  std::vector<dns::Record> out;
  for (auto& r : answers) {
    if (r.Type() == dns::TypeCNAME) continue;
    if (r.Type() == dns::TypeAAAA && !ipv6) continue;
    // Only an A record on the chain speaks for the question name; one of
    // another owner keeps its own name.
    if (r.Type() == dns::TypeA && std::find(chain.begin(), chain.end(), lower(r.Owner())) != chain.end())
      (void)r.SetOwner(q->Name);
    out.push_back(std::move(r));
  }
  reply.SetRecords(dns::Section::Answer, std::move(out));
  return true;
}

dns::Message chainOnly(const dns::Message& reply) {
  dns::Message copy = reply;
  auto chain = cnameChain(reply);
  std::vector<dns::Record> keep;
  for (auto& r : reply.Answer())
    if (std::find(chain.begin(), chain.end(), lower(r.Owner())) != chain.end()) keep.push_back(std::move(r));
  copy.SetRecords(dns::Section::Answer, std::move(keep));
  return copy;
}

Result<std::vector<uint8_t>> fitReply(dns::Message reply, uint16_t id, bool clientEdns, uint16_t clientSize,
                                      bool isTCP) {
  reply.SetId(id);
  if (!clientEdns) reply.RemoveEdns();
  auto wire = reply.Pack();
  if (!wire) return wire;
  size_t limit = isTCP ? 65535 : (clientEdns ? std::max<size_t>(512, clientSize) : 512);
  if (wire->size() <= limit) return wire;
  // Cut from the end: additional records, then authority, then answers.
  reply.SetTruncated(true);
  for (auto s : {dns::Section::Additional, dns::Section::Authority, dns::Section::Answer}) {
    auto recs = reply.Records(s);
    while (!recs.empty()) {
      recs.pop_back();
      reply.SetRecords(s, recs);
      wire = reply.Pack();
      if (!wire) return wire;
      if (wire->size() <= limit) return wire;
    }
  }
  wire = reply.Pack();
  if (wire && wire->size() > limit) return Fail(errors::New("reply does not fit"));
  return wire;
}

void DnsProxy::queryPipeline(ResponseWriter& w, std::vector<uint8_t> wire, const dns::Client& c, bool isTCP) {
  utils::PanicCrash([&] {
    auto parsed = dns::Message::Parse(wire);
    if (!parsed) {
      if (auto h = ParseHeader(wire)) (void)w.Write(HeaderReply(*h, dns::RcodeFormatError));
      return;
    }
    dns::Message query = std::move(*parsed);
    const uint16_t id = query.Id();
    const bool clientEdns = query.HasEdns();
    const uint16_t clientSize = clientEdns ? query.EdnsUdpSize() : 0;
    dlog->Debug("dns query, requestID:%d, questions:%d, %s", id, query.QuestionCount(), questionsText(query));

    std::optional<dns::Message> reply;
    errors::Error err;
    dns::Duration rtt{};
    bool ipv6 = false, local = false, release = false;
    std::string domain, qname;
    uint16_t qtype = 0;

    auto writer = [&] {
      if (release && flowControl) {
        // A failure counts against the name (when only failures count); an
        // answer ends its entry.
        if (err) flowControl->FailFQDN(domain, qtype);
        else flowControl->RemoveFQDN(domain, qtype);
      }
      dns::Message out;
      if (err) {
        dlog->Error("dns resolve failed, request:%s, err:%s", questionsText(query), err.Message());
        out = dns::NewReply(query, dns::RcodeServerFailure);
      } else {
        out = reply ? std::move(*reply) : dns::NewReply(query, query.Rcode());
        dlog->Info("dns resolve success, requestID:%d, rtt:%s", id, durationText(rtt));
        std::vector<std::string> ips;
        for (const auto& r : out.Answer())
          if (auto ip = dns::FindIP(r.String())) ips.push_back(*ip);
        dlog->Info("requestID:%d, Source IP:%s, Host:%s, Question Type:%d, IP Addresses:%s", id, w.RemoteHost(),
                   qname, qtype, joinList(ips));
        if (modifyDNSResponse(out, ipv6)) {
          std::string text;
          for (const auto& r : out.Answer()) text += r.String() + "; ";
          dlog->Debug("DNS updated answer records:%s", text);
        }
        if (postDnsHandler && !local && reply.has_value()) postDnsHandler->PostDnsResolveHandler(chainOnly(out));
      }
      auto bytes = fitReply(std::move(out), id, clientEdns, clientSize, isTCP);
      errors::Error werr = bytes ? w.Write(*bytes) : bytes.error();
      if (werr) dlog->Error("write message failed, requestID:%d, err:%s", id, werr.Message());
    };

    auto q = query.FirstQuestion();
    qname = q ? q->Name : "";
    qtype = q ? q->Type : 0;
    domain = (!qname.empty() && qname.back() == '.') ? qname.substr(0, qname.size() - 1) : qname;

    auto run = [&]() {
      if (!isTCP && query.HasEdns() && query.EdnsUdpSize() >= 1232) query.SetEdnsUdpSize(client.UDPSize);
      // Whichever upstream the query goes to, a device tag of the client's
      // own goes nowhere; only the filter path tags, with the device's own.
      if (auto forged = StripDeviceTag(query); forged.strippedCopies > 0 || forged.strayOptRecords > 0)
        dlog->Warn("dropped %d device tag option(s) and %d stray OPT record(s) sent by the client, requestID:%d",
                   forged.strippedCopies, forged.strayOptRecords, id);
      if (flowControl) {
        flowControl->AddFQDN(domain, qtype);
        if (flowControl->IsFQDNBlocking(domain, qtype)) {
          dlog->Warn("duplicate request flow control is blocking, requestID:%d, domain:%s", id, domain);
          reply = GenEmptyMsg(query, dns::RcodeSuccess, 600);
          return;
        }
        release = true;
      }
      auto ask = [&](const std::vector<std::string>& servers) {
        auto r = dns::QueryUpstreamInParallel(*dlog, query, servers, c, tryOnce);
        reply = std::move(r.Reply);
        rtt = r.Rtt;
        err = r.Err;
      };
      if (preDnsFilterNameServerProvider) {
        auto skip = preDnsFilterNameServerProvider->GetNameServersToSkipDnsFilter(domain);
        if (!skip) {
          err = skip.error();
          return;
        }
        if (!skip->empty()) return ask(*skip);
        auto localServers = preDnsFilterNameServerProvider->GetLocalNameServers(domain);
        if (!localServers) {
          err = localServers.error();
          return;
        }
        if (!localServers->empty()) {
          local = true;
          return ask(*localServers);
        }
      }
      std::string host = w.RemoteHost();
      ipv6 = ipv6Handler ? ipv6Handler->IsEnabled(domain) : false;
      if (qtype == dns::TypeAAAA && !ipv6) {
        reply = GenEmptyMsg(query, dns::RcodeSuccess, 600);
        dlog->Info("ipv6 is not enabled, returning SOA response: requestID:%d, domain:%s", id, domain);
        return;
      }
      if (preDnsHandler && preDnsHandler->IsEnabled()) {
        dlog->Info("pre-dns handler is handling the request, requestID:%d, domain:%s", id, domain);
        auto r = preDnsHandler->Handle(query, c);
        reply = std::move(r.Reply);
        rtt = r.Rtt;
        err = r.Err;
        return;
      }
      if (connectorService) {
        auto servers = connectorService->ConnectorAddresses(host, domain);
        if (!servers) {
          err = servers.error();
          return;
        }
        if (!servers->empty()) return ask(*servers);
      }
      if (nameResolution && !nameResolution->NameServers.empty()) {
        dlog->Info("sending DNS Request, requestID:%d, name server:%s, domain:%s", id,
                   joinList(nameResolution->NameServers), domain);
        return ask(nameResolution->NameServers);
      }
      dlog->Warn("name server not set, failed to resolve, requestID:%d, domain:%s", id, domain);
    };
    // The writer answers however the steps end; an exception still ends the
    // process through PanicCrash once the client has its answer.
    try {
      run();
    } catch (...) {
      if (!err) err = errors::New("internal failure");
      writer();
      throw;
    }
    writer();
  });
}

}  // namespace vek::dnsproxy
