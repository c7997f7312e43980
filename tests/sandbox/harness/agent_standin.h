// A stand-in for the secure web gateway agent: a TLS listener that answers a
// CONNECT with 407 unless it carries "Proxy-Authorization: Bearer <token>",
// then dials the target and relays bytes both ways. It records the head of
// every CONNECT it saw. In status mode it answers every CONNECT with the given
// status instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/taskpool/taskpool.h"

namespace sandbox {

struct AgentStandinOptions {
  std::string certFile, keyFile;  // a server certificate for the name clients use
  std::string listenHost = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string expectedToken;
  unsigned status = 0;  // when not 0, every CONNECT gets this status (body "agent says <status>")
  bool echoHead = false;  // with status: the body also carries the CONNECT head as received
  std::string afterHead;  // sent right behind the 200 head, before any relayed byte
  // Where to dial instead of the CONNECT target ("host:port"), empty for the
  // target itself.
  std::string dialOverride;
  // CONNECT targets ("host:port") served without a token, as an agent lets
  // its reachability checks through.
  std::vector<std::string> openTargets;
  // When either is set, a CONNECT needs "X-Proxy-Authorization: <idToken>" and
  // "X-Proxy-Authorization-Access: <accessToken>" (and no bearer token).
  std::string expectedIDToken, expectedAccessToken;
};

struct AgentRequest {
  std::string requestLine;    // "CONNECT host:443 HTTP/1.1"
  std::string head;           // the whole head as received
  std::string authorization;  // the Proxy-Authorization value, empty when absent
  std::string idToken;        // X-Proxy-Authorization
  std::string accessToken;    // X-Proxy-Authorization-Access
  std::string requestId;      // X-VLM-Request-ID
  bool resumed = false;       // the TLS handshake resumed an earlier session
};

class AgentStandin {
 public:
  static Result<std::unique_ptr<AgentStandin>> Start(AgentStandinOptions opts);
  ~AgentStandin();  // Stop()
  AgentStandin(const AgentStandin&) = delete;
  AgentStandin& operator=(const AgentStandin&) = delete;

  uint16_t Port() const { return port_; }
  // "host:port" of the listener.
  std::string Address() const;
  std::vector<AgentRequest> Requests() const;
  // TLS handshakes completed so far: full ones and resumed sessions.
  struct Handshakes {
    uint64_t full = 0, resumed = 0;
  };
  Handshakes HandshakeCounts() const { return {full_.load(), resumed_.load()}; }
  // Closes the listener; relays already running go on until their ends close.
  void Stop();

 private:
  explicit AgentStandin(AgentStandinOptions opts) : opts_(std::move(opts)) {}
  void Serve();
  void Handle(int fd);

  AgentStandinOptions opts_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> full_{0}, resumed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<AgentRequest> requests_;
  // Connections are served on reused threads, so that the stand-in keeps up
  // with a proxy that opens many short ones; the destructor waits for every
  // connection's end.
  vek::TaskPool pool_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace sandbox
