#include "common/dnsproxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/chan/chan.h"
#include "common/dns/taskpool.h"
#include "common/dns/upstream.h"
#include "common/dnsproxy/devicetag.h"
#include "common/dnsproxy/wire.h"
#include "common/utils/panic.h"

// After the C++ headers: ldns defines a bool macro when it finds no
// <stdbool.h> definitions in place.
#include <ldns/ldns.h>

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

void TcpHandler::ServeDNSAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> query,
                               std::function<void()> done) {
  auto p = proxy_.lock();
  if (!p) return done();
  p->tcpPathAsync(std::move(w), std::move(query), std::move(done));
}

std::shared_ptr<DnsProxy> DnsProxy::WithFlowControl(std::shared_ptr<dns::DuplicateRequestFlowControl> fc) {
  flowControl = std::move(fc);
  if (flowControl)
    dlog->Info("using flow control, threshold:%d, expiration period:%s, check interval:%s", flowControl->Threshold(),
               dns::DurationText(flowControl->ExpirationPeriod()), dns::DurationText(flowControl->CheckInterval()));
  return shared_from_this();
}

errors::Error DnsProxy::Listen() {
  auto udpOpts = timing.udp;
  udpOpts.network = "udp";
  udpOpts.address = listenAddress;
  udpOpts.udpSize = kUdpSize;
  // A quarter of the queries in flight stays for clients other than the
  // busiest one.
  if (udpOpts.maxTasksPerClient == 0) udpOpts.maxTasksPerClient = std::max<size_t>(1, udpOpts.maxTasks - udpOpts.maxTasks / 4);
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
  // UDP queries go their way without a thread each: read in batches, sent
  // upstream from the upstream loops, answered from there.
  serverUDP->SetAsyncHandler([weak = weak_from_this()](std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> q,
                                                      std::function<void()> done) {
    auto p = weak.lock();
    if (!p) return done();
    p->queryPipelineAsync(std::move(w), std::move(q), p->client, false, std::move(done));
  });
  auto tcpH = tcpHandler;
  serverTCP->SetHandler([tcpH](ResponseWriter& w, std::vector<uint8_t> q) { tcpH->ServeDNS(w, std::move(q)); });
  // TCP connections are read on a loop too, and their queries go the same
  // way as UDP ones.
  serverTCP->SetAsyncHandler([tcpH](std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> q,
                                    std::function<void()> done) {
    tcpH->ServeDNSAsync(std::move(w), std::move(q), std::move(done));
  });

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

void DnsProxy::tcpPathAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> wire,
                            std::function<void()> done) {
  queryPipelineAsync(std::move(w), std::move(wire), tcpClient, true, std::move(done));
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
  // Looked at in place: most replies hold no CNAME and are left as they are,
  // and the question's name is made only for one that changes.
  if (ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(reply.raw()), 0)) != LDNS_RR_TYPE_A || reply.IsTsig())
    return false;
  const ldns_rr_list* list = ldns_pkt_answer(reply.raw());
  const size_t n = list ? ldns_rr_list_rr_count(list) : 0;
  if (n < 2) return false;
  bool hasCname = false, hasA = false;
  for (size_t i = 0; i < n; ++i) {
    auto t = ldns_rr_get_type(ldns_rr_list_rr(list, i));
    hasCname |= t == LDNS_RR_TYPE_CNAME;
    hasA |= t == LDNS_RR_TYPE_A;
  }
  if (!hasCname || !hasA) return false;
  auto q = reply.FirstQuestion();
  if (!q) return false;
  auto answers = reply.Answer();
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

bool answersOwnedByQuestion(const dns::Message& reply) {
  const ldns_rr_list* answers = ldns_pkt_answer(reply.raw());
  const size_t n = answers ? ldns_rr_list_rr_count(answers) : 0;
  if (n == 0) return true;
  const ldns_rr_list* questions = ldns_pkt_question(reply.raw());
  if (!questions || ldns_rr_list_rr_count(questions) == 0) return false;
  const ldns_rdf* name = ldns_rr_owner(ldns_rr_list_rr(questions, 0));
  if (!name) return false;
  const uint8_t* nameData = ldns_rdf_data(name);
  const size_t nameSize = ldns_rdf_size(name);
  for (size_t i = 0; i < n; ++i) {
    const ldns_rdf* owner = ldns_rr_owner(ldns_rr_list_rr(answers, i));
    if (!owner) return false;
    // The same bytes are the same name (the usual answer repeats the
    // question's); any other pair is compared label by label, letters in
    // either case.
    if (nameSize > 0 && ldns_rdf_size(owner) == nameSize &&
        std::memcmp(ldns_rdf_data(owner), nameData, nameSize) == 0)
      continue;
    if (ldns_dname_compare(owner, name) != 0) return false;
  }
  return true;
}

namespace {

// recordIP on the record itself.
std::optional<std::string> rrIP(const ldns_rr* rr) {
  const size_t n = ldns_rr_rd_count(rr);
  if (n == 0) return std::nullopt;
  const ldns_rdf* f = ldns_rr_rdf(rr, n - 1);
  if (!f) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  switch (ldns_rdf_get_type(f)) {
    case LDNS_RDF_TYPE_A:
      if (ldns_rdf_size(f) == 4) return IPv4Text(std::span<const uint8_t, 4>(ldns_rdf_data(f), 4));
      break;
    case LDNS_RDF_TYPE_AAAA:
      if (ldns_rdf_size(f) == 16 && inet_ntop(AF_INET6, ldns_rdf_data(f), buf, sizeof buf)) return std::string(buf);
      break;
    // A name ends with its dot, a number has no dot or colon: no address.
    case LDNS_RDF_TYPE_DNAME:
    case LDNS_RDF_TYPE_INT8:
    case LDNS_RDF_TYPE_INT16:
    case LDNS_RDF_TYPE_INT32:
      return std::nullopt;
    default:
      break;
  }
  // Any other field: its own text, which ends the record's.
  char* text = ldns_rdf2str(f);
  if (!text) return std::nullopt;
  auto ip = dns::FindIP(text);
  free(text);
  if (!ip) return std::nullopt;
  return std::move(*ip);
}

}  // namespace

std::optional<std::string> recordIP(const dns::Record& r) {
  if (!r) return std::nullopt;
  return rrIP(r.raw());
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

std::optional<dns::Message> ednsRefusal(const dns::Message& query, std::span<const uint8_t> wire,
                                        uint16_t udpSize) {
  int rcode = dns::RcodeSuccess;
  if (dns::HasSeveralOptRecords(wire)) rcode = dns::RcodeFormatError;
  else if (query.HasEdns() && query.EdnsVersion() > 0) rcode = dns::RcodeBadVersion;
  else return std::nullopt;
  // As a resolver answers them: the question, and an OPT record of the
  // version spoken here, with the client's DO bit; recursion available only
  // on the version's refusal.
  dns::Message r = dns::NewReply(query, dns::RcodeSuccess);
  r.SetRecursionAvailable(rcode == dns::RcodeBadVersion);
  r.SetEdnsUdpSize(udpSize);
  r.SetEdnsDo(query.EdnsDo());
  r.SetExtendedRcode(rcode);
  return r;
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

dns::TaskPool& HookPool() {
  // Lives as long as the process: hooks may still run while it exits.
  static dns::TaskPool* pool = [] {
    dns::TaskPool::Options o;
    o.idleTime = std::chrono::milliseconds(10000);
    o.maxThreads = 64;
    return new dns::TaskPool(o);
  }();
  return *pool;
}

namespace {

// A writer that answers through one the caller keeps alive until the query
// has ended (the TCP path and the waiting form of the pipeline).
class BorrowedWriter : public ResponseWriter {
 public:
  explicit BorrowedWriter(ResponseWriter& w) : w_(w) {}
  std::string RemoteHost() const override { return w_.RemoteHost(); }
  std::string RemoteAddr() const override { return w_.RemoteAddr(); }
  bool IsTCP() const override { return w_.IsTCP(); }
  errors::Error Write(std::span<const uint8_t> wire) override { return w_.Write(wire); }

 private:
  ResponseWriter& w_;
};

}  // namespace

// The state of one query on its way through the pipeline. The steps that
// may block (the pre-DNS handler's exchanges, what the post-resolve hook
// cannot do without waiting) run on the hook pool; the others on the thread
// that read the query or that received the upstream's answer.
struct DnsProxy::Run : std::enable_shared_from_this<DnsProxy::Run> {
  explicit Run(dns::Message q) : query(std::move(q)) {}

  std::shared_ptr<DnsProxy> p;
  std::shared_ptr<ResponseWriter> w;
  const dns::Client* c = nullptr;
  bool isTCP = false;
  std::function<void()> finished;

  dns::Message query;
  uint16_t id = 0;
  bool clientEdns = false;
  uint16_t clientSize = 0;
  std::optional<dns::Message> reply;
  errors::Error err;
  dns::Duration rtt{};
  bool ipv6 = false, local = false, release = false;
  std::string domain, qname;
  uint16_t qtype = 0;
  bool waiting = false;  // an asynchronous step has the query
  bool onHookPool = false;

  // The reply as it is written, and what the post-resolve hook receives when
  // that differs from it (records off the question's CNAME chain left out).
  std::optional<dns::Message> out;  // made by prepare
  std::optional<dns::Message> chain;
  bool hookDue = false;

  // The writer step up to the post-resolve hook: the release, the reply and
  // its log lines, the rewrite.
  void prepare() {
    auto& dlog = p->dlog;
    auto& flowControl = p->flowControl;
    if (release && flowControl) {
      // A failure counts against the name (when only failures count); an
      // answer ends its entry.
      if (err) flowControl->FailFQDN(domain, qtype);
      else flowControl->RemoveFQDN(domain, qtype);
    }
    if (err) {
      dlog->Error("dns resolve failed, request:%s, err:%s", questionsText(query), err.Message());
      out = dns::NewReply(query, dns::RcodeServerFailure);
      return;
    }
    const bool answered = reply.has_value();
    out = answered ? std::move(*reply) : dns::NewReply(query, query.Rcode());
    reply.reset();
    if (dlog->Enabled(textlog::Level::INFO)) {
      dlog->Info("dns resolve success, requestID:%d, rtt:%s", id, dns::DurationText(rtt));
      std::vector<std::string> ips;
      if (const ldns_rr_list* answers = ldns_pkt_answer(written().raw()))
        for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i)
          if (auto ip = rrIP(ldns_rr_list_rr(answers, i))) ips.push_back(std::move(*ip));
      dlog->Info("requestID:%d, Source IP:%s, Host:%s, Question Type:%d, IP Addresses:%s", id, w->RemoteHost(),
                 qname, qtype, joinList(ips));
    }
    if (modifyDNSResponse(written(), ipv6) && dlog->Enabled(textlog::Level::DEBG)) {
      std::string text;
      for (const auto& r : written().Answer()) text += r.String() + "; ";
      dlog->Debug("DNS updated answer records:%s", text);
    }
    hookDue = p->postDnsHandler && !local && answered;
    if (hookDue && !answersOwnedByQuestion(written())) chain = chainOnly(written());
  }
  const dns::Message& hookReply() { return chain ? *chain : written(); }

  // The reply as it stands (an empty message before prepare has made it).
  dns::Message& written() {
    if (!out) out.emplace();
    return *out;
  }

  // The reply written, then `then` run: once it has gone, which for a writer
  // that sends a turn's replies together is after this returns.
  void write(std::function<void()> then) {
    auto told = [p = p, id = id, then = std::move(then)](errors::Error werr) {
      if (werr) p->dlog->Error("write message failed, requestID:%d, err:%s", id, werr.Message());
      if (then) then();
    };
    auto bytes = fitReply(std::move(written()), id, clientEdns, clientSize, isTCP);
    if (!bytes) return told(bytes.error());
    w->WriteThen(*bytes, std::move(told));
  }

  // The end of the query: the reply written, then the caller told.
  void finish() {
    auto done = std::move(finished);
    utils::PanicCrash([&] { write(std::move(done)); });
  }

  // After an exception, while the process ends: the failure answered, so
  // that the client does not wait for nothing.
  void finishFailed() {
    if (!err) err = errors::New("internal failure");
    prepare();
    finish();
  }

  // The query has its result. On a thread that may wait the post-resolve
  // hook runs whole; on any other (the loop that read the query or received
  // the upstream's answer) it does what needs no wait, and what is left of
  // it goes to the hook pool, which writes the reply after it.
  void complete() {
    utils::PanicCrash([&] { prepare(); });
    if (!hookDue) return finish();
    if (onHookPool) {
      utils::PanicCrash([&] { p->postDnsHandler->PostDnsResolveHandler(hookReply()); });
      return finish();
    }
    DeferredStep rest;
    utils::PanicCrash([&] { rest = p->postDnsHandler->PostDnsResolveWithoutWait(hookReply()); });
    if (!rest) return finish();
    auto self = shared_from_this();
    auto onPool = [self, rest] {
      self->onHookPool = true;
      utils::PanicCrash([&] { rest(); });
      self->finish();
    };
    if (HookPool().Submit(onPool)) return;
    // No thread could be started for it: the rest runs here rather than the
    // reply going out before it.
    utils::PanicCrash([&] { rest(); });
    finish();
  }

  // Sends the query to servers; the answer completes the query.
  void ask(std::vector<std::string> servers) {
    waiting = true;
    auto self = shared_from_this();
    // The race reads the query in place: nothing changes it until the
    // answer has come.
    std::shared_ptr<const dns::Message> asked(self, &query);
    dns::QueryUpstreamInParallelAsync(*p->dlog, std::move(asked), std::move(servers), *c, p->tryOnce,
                                      [self](dns::ExchangeReply r) {
      self->reply = std::move(r.Reply);
      self->rtt = r.Rtt;
      self->err = r.Err;
      self->complete();
    });
  }

  // The steps up to the choice of servers.
  void steps() {
    auto& dlog = p->dlog;
    auto& flowControl = p->flowControl;
    if (!isTCP && query.HasEdns() && query.EdnsUdpSize() >= 1232) query.SetEdnsUdpSize(p->client.UDPSize);
    // Whichever upstream the query goes to, a device tag of the client's
    // own goes nowhere; only the filter path tags, with the device's own.
    if (auto forged = StripDeviceTag(query); forged.strippedCopies > 0 || forged.strayOptRecords > 0)
      dlog->Warn("dropped %d device tag option(s) and %d stray OPT record(s) sent by the client, requestID:%d",
                 forged.strippedCopies, forged.strayOptRecords, id);
    if (flowControl) {
      if (flowControl->AddFQDNAndCheck(domain, qtype)) {
        dlog->Warn("duplicate request flow control is blocking, requestID:%d, domain:%s", id, domain);
        reply = p->GenEmptyMsg(query, dns::RcodeSuccess, 600);
        return;
      }
      release = true;
    }
    if (auto& pre = p->preDnsFilterNameServerProvider) {
      auto skip = pre->GetNameServersToSkipDnsFilter(domain);
      if (!skip) {
        err = skip.error();
        return;
      }
      if (!skip->empty()) return ask(std::move(*skip));
      auto localServers = pre->GetLocalNameServers(domain);
      if (!localServers) {
        err = localServers.error();
        return;
      }
      if (!localServers->empty()) {
        local = true;
        return ask(std::move(*localServers));
      }
    }
    std::string host = w->RemoteHost();
    ipv6 = p->ipv6Handler ? p->ipv6Handler->IsEnabled(domain) : false;
    if (qtype == dns::TypeAAAA && !ipv6) {
      reply = p->GenEmptyMsg(query, dns::RcodeSuccess, 600);
      dlog->Info("ipv6 is not enabled, returning SOA response: requestID:%d, domain:%s", id, domain);
      return;
    }
    if (p->preDnsHandler && p->preDnsHandler->IsEnabled()) {
      dlog->Info("pre-dns handler is handling the request, requestID:%d, domain:%s", id, domain);
      // The filter's exchanges wait: on the hook pool.
      waiting = true;
      auto self = shared_from_this();
      auto handle = [self] {
        self->onHookPool = true;
        utils::PanicCrash([&] {
          try {
            auto r = self->p->preDnsHandler->Handle(self->query, *self->c);
            self->reply = std::move(r.Reply);
            self->rtt = r.Rtt;
            self->err = r.Err;
          } catch (...) {
            self->finishFailed();
            throw;
          }
        });
        self->complete();
      };
      if (!HookPool().Submit(handle)) {
        err = errors::New("no thread for the pre-dns handler");
        waiting = false;
      }
      return;
    }
    if (auto& conn = p->connectorService) {
      auto servers = conn->ConnectorAddresses(host, domain);
      if (!servers) {
        err = servers.error();
        return;
      }
      if (!servers->empty()) return ask(std::move(*servers));
    }
    if (p->nameResolution && !p->nameResolution->NameServers.empty()) {
      dlog->Info("sending DNS Request, requestID:%d, name server:%s, domain:%s", id,
                 joinList(p->nameResolution->NameServers), domain);
      return ask(p->nameResolution->NameServers);
    }
    dlog->Warn("name server not set, failed to resolve, requestID:%d, domain:%s", id, domain);
  }
};

void DnsProxy::queryPipelineAsync(std::shared_ptr<ResponseWriter> w, std::vector<uint8_t> wire, const dns::Client& c,
                                  bool isTCP, std::function<void()> finished) {
  std::shared_ptr<Run> st;
  utils::PanicCrash([&] {
    auto parsed = dns::Message::Parse(wire);
    if (!parsed) {
      if (auto h = ParseHeader(wire)) (void)w->Write(HeaderReply(*h, dns::RcodeFormatError));
      return;
    }
    // Refused before the pipeline, as the servers refuse what their
    // acceptance rule does not take.
    if (auto refusal = ednsRefusal(*parsed, wire, kUdpSize)) {
      if (auto bytes = refusal->Pack()) (void)w->Write(*bytes);
      return;
    }
    if (isTCP) dlog->Info("tcp handler is handling dns request, requestID:%d", parsed->Id());
    else dlog->Info("udp handler is handling dns request, requestID:%d", parsed->Id());
    st = std::make_shared<Run>(std::move(*parsed));
    st->p = shared_from_this();
    st->w = std::move(w);
    st->c = &c;
    st->isTCP = isTCP;
    st->finished = std::move(finished);
    st->id = st->query.Id();
    st->clientEdns = st->query.HasEdns();
    st->clientSize = st->clientEdns ? st->query.EdnsUdpSize() : 0;
    if (dlog->Enabled(textlog::Level::DEBG))
      dlog->Debug("dns query, requestID:%d, questions:%d, %s", st->id, st->query.QuestionCount(),
                  questionsText(st->query));
    auto q = st->query.FirstQuestion();
    if (q) st->qname = std::move(q->Name);
    st->qtype = q ? q->Type : 0;
    st->domain = (!st->qname.empty() && st->qname.back() == '.') ? st->qname.substr(0, st->qname.size() - 1)
                                                                   : st->qname;
    // The writer answers however the steps end; an exception still ends the
    // process through PanicCrash once the client has its answer.
    try {
      st->steps();
    } catch (...) {
      if (!st->waiting) st->finishFailed();
      throw;
    }
  });
  if (!st) {
    if (finished) finished();
    return;
  }
  if (!st->waiting) st->complete();
}

void DnsProxy::queryPipeline(ResponseWriter& w, std::vector<uint8_t> wire, const dns::Client& c, bool isTCP) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  queryPipelineAsync(std::make_shared<BorrowedWriter>(w), std::move(wire), c, isTCP, [&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

}  // namespace vek::dnsproxy
