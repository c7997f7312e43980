/*
 * Sends one DNS query to several upstream servers at once and gives the caller a single answer,
 * and keeps a pool of idle TLS connections for the blocking exchanges. Servers named by address
 * run as a Race of callbacks and timers on one upstream loop; the others run as blocking tasks
 * that post to queues shared with the waiting thread. Both ways apply the same retry rules and
 * feed their results one by one to a Collector, which decides when the query is over. It counts
 * results, so each server must deliver exactly one until then. Blocking TLS exchanges borrow a
 * connection with Get and hand it back with Put, while a reaper thread closes those idle for too
 * long.
 */
#include "common/dns/upstream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <random>
#include <sstream>

#include "common/dns/exchange_loops.h"
#include "common/dns/taskpool.h"

namespace vek::dns {

using namespace std::chrono_literals;

std::string MaxRetriesReached::Message() const {
  return fmt::format("reached max retries ({}) with error: {}", 2, Err.Message());
}

// The largest of ns, µs, ms and s that gives at least one whole unit is used, with up to nine
// decimals and no trailing zeros: 1500000 ns becomes "1.5ms", 999 ns "999ns", and zero "0s".
std::string DurationText(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  double a = std::abs(static_cast<double>(ns));
  if (a < 1e3) return fmt::format("{}ns", ns);
  const int64_t unitNs = a < 1e6 ? 1000 : a < 1e9 ? 1000000 : 1000000000;
  const char* unit = a < 1e6 ? "µs" : a < 1e9 ? "ms" : "s";
  // A positive duration whose quotient is below 2^20 units: the quotient
  // in double lies within 2^-33 of the exact decimal (at most nine places),
  // so rounding it to nine places gives that decimal, made here from the
  // integer itself.
  if (ns > 0 && ns / unitNs < (int64_t{1} << 20)) {
    // At most seven digits before the point (the quotient is below 1048576), the point and nine
    // digits after it: 17 characters.
    char buf[48];
    char* end = std::to_chars(buf, buf + 20, ns / unitNs).ptr;
    // The remainder scaled to billionths of the unit, so that nine digits always suffice. For
    // 1500000 ns the unit is 1000000 ns: the whole part is 1, the remainder 500000 times 1000
    // gives 500000000, and dropping the zeros leaves ".5".
    int64_t frac = (ns % unitNs) * (1000000000 / unitNs);
    if (frac != 0) {
      *end++ = '.';
      char digits[9];
      for (int i = 8; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
      // frac was not zero, so at least one digit is not '0' and the loop below stops before n
      // reaches 0.
      int n = 9;
      while (digits[n - 1] == '0') --n;
      end = std::copy(digits, digits + n, end);
    }
    return std::string(buf, end) + unit;
  }
  // Reached by negative durations and by those of 1048576 seconds or more. The fixed nine decimals
  // guarantee a point in the text, so stripping zeros cannot eat into the whole part:
  // "-300.000000000" becomes "-300." and then "-300".
  std::string s = fmt::format("{:.9f}", static_cast<double>(ns) / static_cast<double>(unitNs));
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + unit;
}

namespace {

std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// Gives each question as name, type and class in braces, for example "[{example.com. 1 1}]" for
// one address query; a message without questions gives "[]".
std::string questionText(const Message& m) {
  std::string s = "[";
  auto qs = m.Questions();
  for (size_t i = 0; i < qs.size(); ++i)
    s += fmt::format("{}{{{} {} {}}}", i ? " " : "", qs[i].Name, qs[i].Type, qs[i].Class);
  return s + "]";
}

// Takes the first question's name without its trailing dot, for the log. Both the root name "."
// and a message without a question give an empty string.
std::string domainOf(const Message& m) {
  auto q = m.FirstQuestion();
  if (!q) return {};
  std::string d = q->Name;
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

// Each thread has its own generator, seeded at its first call, so concurrent callers need no lock.
double uniform01() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

struct Outcome {
  std::string server;
  std::optional<Message> reply;
  Duration rtt{};
  errors::Error err;
};

// The queues of one parallel query; shared with its server tasks, which may
// outlive the call.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ExchangeResult> replies;
  std::deque<ExchangeResult> failures;
};

// A result that comes after the context is cancelled is dropped, since the waiting thread has its
// answer by then and takes no more from the queues.
void post(Shared& s, const context::Context& ctx, ExchangeResult r, bool failure) {
  std::lock_guard l(s.mu);
  if (ctx.Done()) return;
  (failure ? s.failures : s.replies).push_back(std::move(r));
  s.cv.notify_all();
}

// Runs one server's attempts on the current thread, blocking through the exchanges and the pause
// between them. It posts one result, a reply or the last failure, unless the context ends first.
void doWithBackoff(const context::Context& ctx, const Client& client, const std::string& server, const Message& query,
                   Shared& s, bool tryOnce) {
  int attempts = tryOnce ? 1 : 2;
  ExchangeReply last;
  for (int a = 0; a < attempts; ++a) {
    last = ExchangeWithConn(ctx, client, query, server);
    if (!last.Err) {
      post(s, ctx, ExchangeResult{server, std::move(last.Reply), last.Rtt, {}}, false);
      return;
    }
    // A retry is skipped where a second attempt is expected to end the same way. The break still
    // leads to the post below, so the server is counted as failed.
    if (skipRetry(last.Reply ? &*last.Reply : nullptr, last.Err)) {
      textlog::Warn("dns request failed w/ question: %s, code: %d, error: %s, skip retry", questionText(query),
                    last.Reply ? last.Reply->Rcode() : 0, last.Err.Message());
      break;
    }
    // Leaving without a post is allowed only because the context is done: queryOnTasks waits for
    // one result per server and would otherwise wait for good.
    if (ctx.Done()) return;
    if (a == attempts - 1) break;
    // Random jitter around an exponential term. Only a = 0 gets here, because the last attempt
    // breaks out above, so the exponential term is 0 and the pause lies between 0 and 1000 ms: a
    // draw of 0.25 gives |500 - 1000| = 500 ms.
    double pause = std::abs(1000.0 * (std::pow(2.0, a) - 1) + 2000.0 * uniform01() - 1000.0);
    if (ctx.WaitFor(std::chrono::milliseconds(static_cast<int64_t>(pause)))) return;
    textlog::Warn("dns request failed w/ question: %s, err: %s, attempt: %d, backoff: %f ms, once: %s",
                  questionText(query), last.Err.Message(), a + 1, pause, tryOnce ? "true" : "false");
  }
  post(s, ctx,
       ExchangeResult{server, std::move(last.Reply), last.Rtt, errors::Make<MaxRetriesReached>(last.Err)}, true);
}

}  // namespace

// Looks at both the reply and the error, either of which may be absent. The second test matches
// the error's wording, so changing that text where the error is made would silently turn the retry
// back on.
bool skipRetry(const Message* reply, const errors::Error& err) {
  if (reply && reply->Rcode() == RcodeNameError) return true;
  return err && err.Message().find("overflow unpacking SVCB") != std::string::npos;
}

Result<std::string> FindIP(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string field, last;
  while (in >> field) last = field;
  if (!last.empty()) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, last.c_str(), buf) == 1 || inet_pton(AF_INET6, last.c_str(), buf) == 1) return last;
  }
  return Fail(errors::New("no ip found"));
}

namespace {

// Takes the servers' results one at a time, in the order they come, and says
// when the query has its answer: the first NOERROR reply, else (once every
// server has spoken) the last non-success reply, else the joined failures.
class Collector {
 public:
  // Keeps references to all four arguments, so they must outlive the collector. The number of
  // servers must not change either, as it tells which result is the last.
  Collector(textlog::Logger& log, const Message& query, const std::vector<std::string>& servers,
            const Client& client)
      : log_(log), query_(query), servers_(servers), client_(client) {}

  // Returns nothing while the query is still open. By the last server's result at the latest it
  // returns a value, which is what ends the loop in queryOnTasks. With three servers giving
  // SERVFAIL, a failure and NXDOMAIN, the third call returns the NXDOMAIN reply with no error set.
  std::optional<ExchangeReply> take(ExchangeResult r, bool failure) {
    ExchangeReply out;
    ++got_;
    const bool lastOne = got_ == servers_.size();
    if (!failure) {
      // Precondition: a result passed as a non-failure carries a reply. The reference m must not
      // be used once r.Response has been moved out below.
      const Message& m = *r.Response;
      std::string code = RcodeName(m.Rcode());
      if (m.Count(Section::Answer) > 0 || m.Count(Section::Additional) > 0 || m.HasEdns()) {
        log_.Info("received response, requestID:%d, name server:%s, protocol:%s, rtt:%s, code:%s, answers:%d, extra:%d",
                  query_.Id(), r.NameServerAddress, client_.Net, DurationText(r.Rtt), code, m.Count(Section::Answer),
                  m.Count(Section::Additional) + (m.HasEdns() ? 1 : 0));
      } else {
        log_.Info("received response with no answers, requestID:%d,  name server:%s, protocol:%s, rtt:%s, code:%s",
                  query_.Id(), r.NameServerAddress, client_.Net, DurationText(r.Rtt), code);
      }
      if (m.Rcode() == RcodeSuccess) {
        out.Reply = std::move(r.Response);
        out.Rtt = r.Rtt;
        return out;
      }
      // A later non-success reply replaces an earlier one, so the last to arrive is what the
      // caller gets if no server answers with success.
      saved_ = std::move(r.Response);
      savedRtt_ = r.Rtt;
      if (lastOne) {
        log_.Info("returning saved non-success response, requestID:%d", query_.Id());
        out.Reply = std::move(saved_);
        out.Rtt = savedRtt_;
        return out;
      }
      return std::nullopt;
    }
    std::string text = fmt::format("name server:{} err:{}", r.NameServerAddress, r.Err.Message());
    // Failures are joined in order of arrival, as "name server:A err:x, name server:B err:y". The
    // text reaches the caller only if no server sent a reply at all.
    failText_ = failText_.empty() ? text : failText_ + ", " + text;
    if (!lastOne) return std::nullopt;
    if (saved_) {
      log_.Info("returning saved non-success response, requestID:%d", query_.Id());
      out.Reply = std::move(saved_);
      out.Rtt = savedRtt_;
      return out;
    }
    log_.Error("all upstream name servers failed, requestID:%d, name servers:%s, domain:%s, err:%s", query_.Id(),
               listText(servers_), domainOf(query_), failText_);
    out.Err = errors::New(failText_);
    return out;
  }

 private:
  textlog::Logger& log_;
  const Message& query_;
  const std::vector<std::string>& servers_;
  const Client& client_;
  std::optional<Message> saved_;
  Duration savedRtt_{};
  std::string failText_;
  size_t got_ = 0;
};

// The pause before the next attempt after attempt a failed, in milliseconds
// (before truncation).
double backoffMs(int a) { return std::abs(1000.0 * (std::pow(2.0, a) - 1) + 2000.0 * uniform01() - 1000.0); }

// One parallel query on an upstream loop: every server's attempts,
// pauses and the race among them as callbacks and timers of that loop; the
// first answer cancels what is still in flight.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(UpstreamLoop& loop, textlog::Logger& log, std::shared_ptr<const Message> query,
       std::vector<std::string> servers, Client client, bool tryOnce, std::function<void(ExchangeReply)> done)
      : loop_(loop),
        query_(std::move(query)),
        servers_(std::move(servers)),
        client_(std::move(client)),
        tryOnce_(tryOnce),
        done_(std::move(done)),
        collector_(log, *query_, servers_, client_),
        state_(servers_.size()) {}

  // On the loop's thread.
  void Start() {
    // over_ is tested on each turn so that no further server is asked once the race has ended.
    for (size_t i = 0; i < servers_.size() && !over_; ++i) attempt(i);
  }

  // On the loop's thread: ends the race without an answer.
  void Cancel() {
    // Ending twice, or after an answer, does nothing. The done callback is not called for a
    // cancelled race, so a caller that cancels must not wait for it.
    if (over_) return;
    over_ = true;
    stopAll();
  }

 private:
  // One server's progress: attempt counts from 0, and exchange and pause hold the ids of what is
  // pending on the loop, with 0 for none. last keeps the latest failed result, for the log and the
  // final error.
  struct Server {
    int attempt = 0;
    uint64_t exchange = 0;
    uint64_t pause = 0;
    ExchangeReply last;
  };

  void attempt(size_t i) {
    auto self = shared_from_this();
    state_[i].exchange = loop_.Exchange(client_, *query_, servers_[i],
                                        [self, i](ExchangeReply r) { self->onExchange(i, std::move(r)); });
  }

  void onExchange(size_t i, ExchangeReply r) {
    Server& s = state_[i];
    // The exchange has ended, so its id is cleared before anything else; otherwise stopAll would
    // try to cancel it.
    s.exchange = 0;
    if (over_) return;
    if (!r.Err) {
      result(ExchangeResult{servers_[i], std::move(r.Reply), r.Rtt, {}}, false);
      return;
    }
    s.last = std::move(r);
    const int attempts = tryOnce_ ? 1 : 2;
    if (skipRetry(s.last.Reply ? &*s.last.Reply : nullptr, s.last.Err)) {
      textlog::Warn("dns request failed w/ question: %s, code: %d, error: %s, skip retry", questionText(*query_),
                    s.last.Reply ? s.last.Reply->Rcode() : 0, s.last.Err.Message());
      fail(i);
      return;
    }
    // With two attempts, attempt 0 goes on to the pause and attempt 1 fails here; with tryOnce,
    // attempt 0 already does.
    if (s.attempt == attempts - 1) {
      fail(i);
      return;
    }
    double pause = backoffMs(s.attempt);
    auto self = shared_from_this();
    s.pause = loop_.After(std::chrono::milliseconds(static_cast<int64_t>(pause)), [self, i, pause] {
      Server& s = self->state_[i];
      s.pause = 0;
      if (self->over_) return;
      textlog::Warn("dns request failed w/ question: %s, err: %s, attempt: %d, backoff: %f ms, once: %s",
                    questionText(*self->query_), s.last.Err.Message(), s.attempt + 1, pause,
                    self->tryOnce_ ? "true" : "false");
      ++s.attempt;
      self->attempt(i);
    });
  }

  void fail(size_t i) {
    Server& s = state_[i];
    result(ExchangeResult{servers_[i], std::move(s.last.Reply), s.last.Rtt, errors::Make<MaxRetriesReached>(s.last.Err)},
           true);
  }

  // Every server's outcome passes through here once. When the collector has an answer, over_ is
  // set before the cancelling, so a callback that still fires during it returns without effect.
  void result(ExchangeResult r, bool failure) {
    auto out = collector_.take(std::move(r), failure);
    if (!out) return;
    over_ = true;
    stopAll();
    // Moved out before the call, so that the race no longer holds the callback or what it captured
    // while it runs.
    auto done = std::move(done_);
    done(std::move(*out));
  }

  void stopAll() {
    for (auto& s : state_) {
      // The id is set to 0 before the loop is called, so that no id is cancelled twice.
      if (s.exchange) loop_.CancelExchange(std::exchange(s.exchange, 0));
      if (s.pause) loop_.CancelTimer(std::exchange(s.pause, 0));
    }
  }

  UpstreamLoop& loop_;
  // The caller's, unchanged until the race is over.
  std::shared_ptr<const Message> query_;
  std::vector<std::string> servers_;
  Client client_;
  bool tryOnce_;
  std::function<void(ExchangeReply)> done_;
  // Refers to query_, servers_ and client_, so it must stay declared after them: members are
  // initialised in order of declaration.
  Collector collector_;
  std::vector<Server> state_;
  bool over_ = false;
};

// Whether a query goes to the upstream loops: servers named by address.
bool onLoops(const std::vector<std::string>& servers, const Client& client) {
  // An empty server list would pass the test below, so callers deal with that case first.
  if (client.Net != "udp" && client.Net != "tcp" && client.Net != "tcp-tls") return false;
  return std::ranges::all_of(servers, [](const std::string& s) { return IsIpHostPort(s); });
}

// The parallel query with one task per server on the shared pool (one server:
// on the calling thread): for servers named by host name, and for a caller
// that is an upstream loop itself.
ExchangeReply queryOnTasks(textlog::Logger& log, const Message& query, const std::vector<std::string>& servers,
                           const Client& client, bool tryOnce) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto shared = std::make_shared<Shared>();
  if (servers.size() == 1) {
    // Nothing to race against: the exchange runs here.
    doWithBackoff(ctx, client, servers.front(), query, *shared, tryOnce);
  } else {
    // A server whose task cannot be started still gets a failure posted for it. Without that the
    // collector would wait for a result that never comes.
    for (const auto& server : servers) {
      // The tasks may outlive the call (the first good reply ends it): each
      // holds its own copies and the queues.
      bool started = SharedTaskPool().Submit([ctx = ctx, client, server, query, shared, tryOnce] {
        doWithBackoff(ctx, client, server, query, *shared, tryOnce);
      });
      if (!started)
        post(*shared, ctx,
             ExchangeResult{server, std::nullopt, {}, errors::Make<MaxRetriesReached>(errors::New("no thread for the query"))},
             true);
    }
  }
  Collector collector(log, query, servers, client);
  for (;;) {
    ExchangeResult r;
    bool failure = false;
    {
      std::unique_lock l(shared->mu);
      // The predicate also covers results posted before the wait began, as with a single server,
      // whose exchange has already finished on this thread.
      shared->cv.wait(l, [&] { return !shared->replies.empty() || !shared->failures.empty(); });
      if (!shared->replies.empty()) {
        r = std::move(shared->replies.front());
        shared->replies.pop_front();
      } else {
        r = std::move(shared->failures.front());
        shared->failures.pop_front();
        failure = true;
      }
    }
    if (auto out = collector.take(std::move(r), failure)) {
      // Makes the remaining tasks give up their pauses and drop their results. They are not waited
      // for; the queues live on through the shared pointer each task holds.
      cancel();
      return std::move(*out);
    }
  }
}

}  // namespace

void QueryUpstreamInParallelAsync(textlog::Logger& log, Message query, std::vector<std::string> servers,
                                  Client client, bool tryOnce, std::function<void(ExchangeReply)> done) {
  QueryUpstreamInParallelAsync(log, std::make_shared<const Message>(std::move(query)), std::move(servers),
                               std::move(client), tryOnce, std::move(done));
}

void QueryUpstreamInParallelAsync(textlog::Logger& log, std::shared_ptr<const Message> query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done) {
  // A query started on a loop stays on it: no hand-over between threads.
  UpstreamLoop* here = UpstreamLoop::Current();
  QueryUpstreamInParallelAsync(here ? *here : UpstreamLoops::Shared().Pick(), log, std::move(query),
                               std::move(servers), std::move(client), tryOnce, std::move(done));
}

void QueryUpstreamInParallelAsync(UpstreamLoop& loop, textlog::Logger& log, Message query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done) {
  QueryUpstreamInParallelAsync(loop, log, std::make_shared<const Message>(std::move(query)), std::move(servers),
                               std::move(client), tryOnce, std::move(done));
}

// The overload that the others end in. done may run on the calling thread before the return (no
// servers, or no task to be had), on a pool thread, or on the loop's thread. The logger is held by
// reference and must outlive the query.
void QueryUpstreamInParallelAsync(UpstreamLoop& loop, textlog::Logger& log, std::shared_ptr<const Message> query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done) {
  if (servers.empty()) {
    log.Warn("skip query to upstream, name servers are empty");
    ExchangeReply out;
    out.Err = errors::New("skip query to upstream, nameservers are empty");
    done(std::move(out));
    return;
  }
  log.Info("querying upstreams, requestID:%d, name servers:%s", query->Id(), listText(servers));
  if (!onLoops(servers, client)) {
    // Blocking exchanges: on a task of the shared pool.
    auto task = [&log, query = std::move(query), servers = std::move(servers), client = std::move(client), tryOnce,
                 done]() mutable { done(queryOnTasks(log, *query, servers, client, tryOnce)); };
    if (!SharedTaskPool().Submit(task)) {
      ExchangeReply out;
      out.Err = errors::New("no thread for the query");
      done(std::move(out));
    }
    return;
  }
  auto race = std::make_shared<Race>(loop, log, std::move(query), std::move(servers), std::move(client), tryOnce,
                                     std::move(done));
  if (loop.OnLoop())
    race->Start();
  else
    loop.Post([race] { race->Start(); });
}

// Blocks until the answer is there. With servers named by address the race runs on a loop's thread
// while this one waits; otherwise queryOnTasks does the work.
ExchangeReply QueryUpstreamInParallel(textlog::Logger& log, const Message& query,
                                      const std::vector<std::string>& servers, const Client& client,
                                      bool tryOnce) {
  if (servers.empty() || !onLoops(servers, client)) {
    if (servers.empty()) {
      log.Warn("skip query to upstream, name servers are empty");
      ExchangeReply out;
      out.Err = errors::New("skip query to upstream, nameservers are empty");
      return out;
    }
    log.Info("querying upstreams, requestID:%d, name servers:%s", query.Id(), listText(servers));
    return queryOnTasks(log, query, servers, client, tryOnce);
  }
  auto& loop = UpstreamLoops::Shared().Pick();
  if (UpstreamLoop::Current()) {
    // A loop never waits on itself: the blocking form runs on tasks instead.
    log.Info("querying upstreams, requestID:%d, name servers:%s", query.Id(), listText(servers));
    return queryOnTasks(log, query, servers, client, tryOnce);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ExchangeReply> got;
  log.Info("querying upstreams, requestID:%d, name servers:%s", query.Id(), listText(servers));
  auto race = std::make_shared<Race>(loop, log, std::make_shared<const Message>(query), servers, client, tryOnce,
                                     [&](ExchangeReply r) {
    // mu, cv and got live on the waiting thread's stack. Notifying with the lock held keeps that
    // thread from returning, and so destroying them, before notify_all is done.
    std::lock_guard l(mu);
    got = std::move(r);
    cv.notify_all();
  });
  loop.Post([race] { race->Start(); });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return got.has_value(); });
  return std::move(*got);
}

// Only "tcp-tls" goes through the pool; other networks use the client's own exchange. A connection
// goes back to the pool only after an exchange without error, and is closed otherwise.
ExchangeReply ExchangeWithConn(const context::Context& ctx, const Client& client, const Message& query,
                               const std::string& server) {
  if (client.Net != "tcp-tls") return client.ExchangeContext(ctx, query, server);
  ExchangeReply out;
  auto& pool = defaultConnPool();
  bool reused = false;
  auto c = pool.Get(ctx, server, "tcp-tls", client.TLSConfig, &reused);
  if (!c) {
    out.Err = c.error();
    return out;
  }
  out = client.ExchangeWithConn(query, **c);
  // A pooled connection that the server has closed since it was put back
  // fails at once; ask again on a new one instead of failing the attempt.
  if (out.Err && reused && !out.Err.Is(ErrTimeout) && !ctx.Done()) {
    textlog::Debug("closing connection to %s due to error: %s", server, out.Err.Message());
    safeClose(std::move(*c));
    // Dials directly instead of calling Get, which could hand out another idle connection that the
    // server has closed as well.
    c = pool.Dial(ctx, server, "tcp-tls", client.TLSConfig);
    if (!c) {
      out = ExchangeReply{};
      out.Err = c.error();
      return out;
    }
    out = client.ExchangeWithConn(query, **c);
  }
  if (out.Err) {
    textlog::Debug("closing connection to %s due to error: %s", server, out.Err.Message());
    safeClose(std::move(*c));
    // No reply accompanies an error on this path, so skipRetry has only the error text to go by.
    out.Reply.reset();
    return out;
  }
  pool.Put(std::move(*c), client.Net);
  return out;
}

// ---- ConnPool ----

void safeClose(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::thread([c = std::move(c)]() mutable {
    c->Close();
    c.reset();
  }).detach();
}

ConnPool::ConnPool(Duration maxAge, int maxConns, Options opts)
    : maxAge_(maxAge), maxConns_(maxConns <= 0 ? 10 : maxConns), opts_(std::move(opts)) {
  // Started in the body, when all members are initialised, since the thread uses them at once.
  reaper_ = std::thread([this] { reaper(); });
}

ConnPool::~ConnPool() { Stop(); }

// Only the first call does the work; a later one returns at once. The reaper is joined before the
// map is emptied, so it cannot be in the middle of putting connections back, and stopMu_ is
// released before the join because the reaper needs it to wake up.
void ConnPool::Stop() {
  {
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  std::map<connKey, Queue> all;
  {
    std::lock_guard l(mu_);
    all.swap(conns_);
  }
  for (auto& [k, q] : all)
    for (auto& c : *q) safeClose(std::move(c.c));
}

ConnPool::Clock::time_point ConnPool::now() const { return opts_.now ? opts_.now() : Clock::now(); }

void ConnPool::reaper() {
  std::unique_lock l(stopMu_);
  while (!stopped_) {
    if (stopCv_.wait_for(l, opts_.reapInterval, [&] { return stopped_; })) break;
    // Unlocked during the pass so that Stop can set the flag meanwhile; the loop condition sees it
    // once the lock is held again.
    l.unlock();
    reapIdleConns();
    l.lock();
  }
}

Result<std::unique_ptr<Conn>> ConnPool::Dial(const context::Context& ctx, const std::string& addr,
                                             const std::string& net, const std::optional<TlsConfig>& tls) {
  Result<std::unique_ptr<Conn>> c = Fail(errors::New("no dialer"));
  if (opts_.dial) {
    c = opts_.dial(ctx, addr, net, tls);
  } else {
    std::string n = net;
    if (net != "tcp-tls") textlog::Warn("unexpected proto %s", net);
    c = DialConn(ctx, n, addr, tls, 6s, 12s);
  }
  if (!c) {
    textlog::Warn("failed to dial connection to %s: %s", addr, c.error().Message());
    return c;
  }
  return c;
}

// Idle connections are taken from the front, the end opposite to where Put adds. What is returned
// has left the pool: the caller owns it and must pass it to Put or close it.
Result<std::unique_ptr<Conn>> ConnPool::Get(const context::Context& ctx, const std::string& addr,
                                            const std::string& net, const std::optional<TlsConfig>& tls,
                                            bool* reused) {
  if (reused) *reused = false;
  connKey key{CanonicalAddress(addr), net};
  Queue q;
  {
    std::lock_guard l(mu_);
    auto& slot = conns_[key];
    if (!slot) slot = std::make_shared<std::deque<conn>>();
    // A copy of the shared pointer, because the lock is released between steps. If the reaper
    // swaps in a new queue meanwhile, this one is at worst found empty and a new connection is
    // dialed.
    q = slot;
  }
  for (;;) {
    std::optional<conn> idle;
    {
      std::lock_guard l(mu_);
      if (!q->empty()) {
        idle = std::move(q->front());
        q->pop_front();
      }
    }
    if (!idle) {
      textlog::Debug("no existing connection to %s available, dialing new one", addr);
      break;
    }
    // Measured from the last Put. With a maximum of 60 s, a connection idle for exactly 60 s is
    // still used and one idle for 61 s is closed.
    if (now() - idle->lastUsed > maxAge_) {
      textlog::Info("connection to %s too old, dialing new one", addr);
      safeClose(std::move(idle->c));
      break;
    }
    if (idle->c->Dead()) {
      // Closed by the server after its idle time: try the next idle one.
      textlog::Info("connection to %s closed by the server, dropping it", addr);
      safeClose(std::move(idle->c));
      continue;
    }
    textlog::Debug("reusing existing connection to %s", addr);
    if (reused) *reused = true;
    return std::move(idle->c);
  }
  return Dial(ctx, addr, net, tls);
}

void ConnPool::Put(std::unique_ptr<Conn> c, const std::string& net) {
  if (!c) return;
  // Read before c is moved into the queue, as the log line needs it afterwards. Get builds its key
  // from the address it was asked for, so both must have the same canonical form for the
  // connection to be found again.
  std::string addr = c->RemoteAddress();
  connKey key{CanonicalAddress(addr), net};
  std::unique_lock l(mu_);
  auto& slot = conns_[key];
  if (!slot) slot = std::make_shared<std::deque<conn>>();
  // The limit applies to idle connections per address and network; those in use are not counted.
  // With a limit of 10, an eleventh is closed instead of kept.
  if (slot->size() < static_cast<size_t>(maxConns_)) {
    slot->push_back(conn{std::move(c), now()});
    l.unlock();
    textlog::Debug("connection to %s successfully returned to pool", addr);
    return;
  }
  l.unlock();
  textlog::Info("close connection, max conn count reached");
  safeClose(std::move(c));
}

size_t ConnPool::IdleCount(const std::string& addr, const std::string& net) {
  std::lock_guard l(mu_);
  connKey key{CanonicalAddress(addr), net};
  size_t n = 0;
  // One the server has closed meanwhile is not counted (Get drops it).
  if (auto it = conns_.find(key); it != conns_.end() && it->second)
    n = static_cast<size_t>(std::ranges::count_if(*it->second, [](const conn& c) { return !c.c->Dead(); }));
  // Adds the idle connections that the upstream loops hold themselves and report through
  // NoteLoopIdle.
  if (auto lit = loopIdle_.find(key); lit != loopIdle_.end()) n += lit->second;
  return n;
}

void ConnPool::NoteLoopIdle(const std::string& addr, const std::string& net, int delta) {
  std::lock_guard l(mu_);
  connKey key{CanonicalAddress(addr), net};
  auto& n = loopIdle_[key];
  // The count stops at zero instead of wrapping round, as it is unsigned: a count of 1 with a
  // delta of -2 becomes 0, and the entry is then erased.
  if (delta < 0 && n < static_cast<size_t>(-delta))
    n = 0;
  else
    n = static_cast<size_t>(static_cast<int64_t>(n) + delta);
  if (n == 0) loopIdle_.erase(key);
}

// Works key by key: an empty queue replaces the current one, and the connections still young
// enough move over to it. The lock is taken only for short steps, so Get and Put go on during a
// pass.
void ConnPool::reapIdleConns() {
  std::vector<connKey> keys;
  {
    std::lock_guard l(mu_);
    for (auto& [k, q] : conns_) keys.push_back(k);
  }
  for (const auto& k : keys) {
    Queue old, fresh;
    {
      std::lock_guard l(mu_);
      auto it = conns_.find(k);
      if (it == conns_.end()) continue;
      old = it->second;
      fresh = std::make_shared<std::deque<conn>>();
      // From here on Put adds to the fresh queue, as it looks the queue up in the map under the
      // lock. The old one can only shrink, so draining it in a separate step loses nothing.
      it->second = fresh;
    }
    std::deque<conn> drained;
    {
      std::lock_guard l(mu_);
      drained.swap(*old);
    }
    for (auto& c : drained) {
      if (now() - c.lastUsed > maxAge_) {
        textlog::Info("unused connection to %s, closing", k.addr);
        safeClose(std::move(c.c));
        continue;
      }
      std::unique_lock l(mu_);
      // Put may have filled the fresh queue in the meantime, so the limit is checked again for
      // each connection moved over.
      if (fresh->size() < static_cast<size_t>(maxConns_)) {
        fresh->push_back(std::move(c));
      } else {
        l.unlock();
        textlog::Info("closing old connection to %s while reaping, as max connection time reached", k.addr);
        safeClose(std::move(c.c));
      }
    }
    std::lock_guard l(mu_);
    auto it = conns_.find(k);
    // The entry goes only if it still holds this very queue and nothing was put into it. A Get
    // that holds a copy of the queue just finds it empty.
    if (fresh->empty() && it != conns_.end() && it->second == fresh) {
      conns_.erase(it);
      textlog::Info("removed empty connection pool for key: %s", fmt::format("{{addr:{} net:{}}}", k.addr, k.net));
    }
  }
  textlog::Info("finished reapIdleConns cycle");
}

std::shared_ptr<ConnPool> NewConnPool(Duration maxAge, int maxConns, ConnPool::Options opts) {
  return std::make_shared<ConnPool>(maxAge, maxConns, std::move(opts));
}

// Created at the first call, once even if several threads make it together. Stop is not called
// here, so its reaper runs until the process ends.
ConnPool& defaultConnPool() {
  // Lives as long as the process: server tasks may still use it while the
  // process exits.
  static ConnPool* pool = new ConnPool(60s, 10, {});
  return *pool;
}

TaskPool& SharedTaskPool() {
  // Never destroyed: tasks may still run while the process exits.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace vek::dns
