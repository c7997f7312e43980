// Upstream queries: one query sent to several servers at once with a retry
// after a short random pause, and the pool of DNS-over-TLS connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/textlog/textlog.h"
#include "common/dns/client.h"
#include "common/dns/exchange_loops.h"
#include "common/dns/message.h"
#include "common/servicetunnel/servicetunnel.h"

namespace vek::dns {

// Fallback name servers of a proxy; one type with the service-tunnel
// configuration's.
using NameResolutionInfo = vek::servicetunnel::NameResolutionInfo;

// The result of one server.
struct ExchangeResult {
  std::string NameServerAddress;
  std::optional<Message> Response;
  Duration Rtt{};
  errors::Error Err;
};

// The failure of a server after its attempts; Err is its last error.
struct MaxRetriesReached : errors::Payload {
  explicit MaxRetriesReached(errors::Error err) : Err(std::move(err)) {}
  errors::Error Err;
  std::string Message() const override;  // "reached max retries (2) with error: ..."
};

// Sends query to every server at once and returns the first NOERROR reply;
// otherwise the last non-success reply; otherwise the servers' failures
// joined ("name server:%s err:%s, ..."). log is the DNS activity log.
// To servers named by address (over UDP, TCP or DNS over TLS), the
// exchanges, their time-outs, the pauses and the race run on an upstream
// loop (exchange_loops.h) while the caller waits; otherwise, and when the
// caller is a loop itself, each server has a task of the shared pool (one
// server: the calling thread).
ExchangeReply QueryUpstreamInParallel(textlog::Logger& log, const Message& query,
                                      const std::vector<std::string>& servers, const Client& client,
                                      bool tryOnce);

// The same without waiting: done gets the result once, on an upstream
// loop's thread (servers named by address) or on a task of the shared pool,
// or within this call when servers is empty. log must outlive the query.
void QueryUpstreamInParallelAsync(textlog::Logger& log, Message query, std::vector<std::string> servers,
                                  Client client, bool tryOnce, std::function<void(ExchangeReply)> done);
// The same on a given loop (servers named by address).
void QueryUpstreamInParallelAsync(UpstreamLoop& loop, textlog::Logger& log, Message query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done);
// The same with a query that the caller keeps, unchanged, until done has run
// (nothing of it is copied).
void QueryUpstreamInParallelAsync(textlog::Logger& log, std::shared_ptr<const Message> query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done);
void QueryUpstreamInParallelAsync(UpstreamLoop& loop, textlog::Logger& log, std::shared_ptr<const Message> query,
                                  std::vector<std::string> servers, Client client, bool tryOnce,
                                  std::function<void(ExchangeReply)> done);

// One exchange with server: pooled for "tcp-tls", a fresh socket bound to
// ctx otherwise.
ExchangeReply ExchangeWithConn(const context::Context& ctx, const Client& client, const Message& query,
                               const std::string& server);

// True when a failure is not worth a second attempt: an NXDOMAIN reply, or
// an error whose text has "overflow unpacking SVCB".
bool skipRetry(const Message* reply, const errors::Error& err);

// Go-style duration text, as the upstream log lines show an RTT: "1.5s",
// "200ms", "12.345µs", "0s".
std::string DurationText(Duration d);

// The address of the text form of a record (its last field), or "no ip found".
Result<std::string> FindIP(std::string_view text);

// Idle DNS-over-TLS connections, per server and network.
class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Duration reapInterval = std::chrono::seconds(120);
    std::function<Clock::time_point()> now;  // steady clock when empty
    // Dials one connection; DialConn with a 6 s time-out and keep-alive
    // every 12 s when empty.
    std::function<Result<std::unique_ptr<Conn>>(const context::Context&, const std::string& addr,
                                                const std::string& net, const std::optional<TlsConfig>&)>
        dial;
  };

  ConnPool(Duration maxAge, int maxConns, Options opts);
  ~ConnPool();  // Stop()
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle connection to addr that is young enough and still open, or a
  // new one; *reused (when given) tells which.
  Result<std::unique_ptr<Conn>> Get(const context::Context& ctx, const std::string& addr, const std::string& net,
                                    const std::optional<TlsConfig>& tls, bool* reused = nullptr);
  // A new connection, never an idle one.
  Result<std::unique_ptr<Conn>> Dial(const context::Context& ctx, const std::string& addr, const std::string& net,
                                     const std::optional<TlsConfig>& tls);
  // Gives a connection back (closed in the background when its key already
  // holds maxConns idle ones).
  void Put(std::unique_ptr<Conn> c, const std::string& net);
  // Ends the reaper and closes every idle connection.
  void Stop();

  // One reaper cycle (also run every reap interval).
  void reapIdleConns();
  // Idle connections held for a key and still open, in the queues and (for
  // the process's pool) on the upstream loops; for tests and diagnostics.
  size_t IdleCount(const std::string& addr, const std::string& net);
  // The upstream loops keep their own connections: one of them to addr
  // became idle (+1) or busy or closed (-1).
  void NoteLoopIdle(const std::string& addr, const std::string& net, int delta);
  Duration maxAge() const { return maxAge_; }
  int maxConns() const { return maxConns_; }

 private:
  struct connKey {
    std::string addr;
    std::string net;
    auto operator<=>(const connKey&) const = default;
  };
  struct conn {
    std::unique_ptr<dns::Conn> c;
    Clock::time_point lastUsed;
  };
  using Queue = std::shared_ptr<std::deque<conn>>;

  Clock::time_point now() const;
  void reaper();

  std::map<connKey, Queue> conns_;
  std::map<connKey, size_t> loopIdle_;
  std::mutex mu_;
  Duration maxAge_;
  int maxConns_;
  Options opts_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread reaper_;
};

// A pool with its reaper running; maxConns of 0 or less becomes 10.
std::shared_ptr<ConnPool> NewConnPool(Duration maxAge, int maxConns, ConnPool::Options opts = {});

// The process's pool: 60 s maximum age, 10 idle connections per key.
ConnPool& defaultConnPool();

// Closes c on a task of its own.
void safeClose(std::unique_ptr<Conn> c);

}  // namespace vek::dns
