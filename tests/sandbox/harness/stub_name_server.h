// A name server on 127.0.0.1 port 53 (the sandbox's only one) for the
// vantors' names: it answers A queries for its names with their addresses,
// and keeps the queries for held names unanswered until they are released.
// Other queries get no records (NXDOMAIN for a name it does not know), or,
// with onlyA, no answer at all.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class StubNameServer {
 public:
  explicit StubNameServer(std::map<std::string, std::string> names, bool onlyA = false);
  ~StubNameServer();
  StubNameServer(const StubNameServer&) = delete;
  StubNameServer& operator=(const StubNameServer&) = delete;

  bool Ok() const { return ok_; }
  void Hold(const std::vector<std::string>& names);
  // Answers what was kept for these names, and later queries at once.
  void Release(const std::vector<std::string>& names);
  // Queries received for name (any type).
  int Seen(const std::string& name);
  // Queries left unanswered for good (onlyA).
  int Dropped() const { return dropped_; }

 private:
  struct Query {
    std::string name;
    int type = 0;
    std::vector<unsigned char> question;  // header and question, as received
    sockaddr_in from{};
  };
  void Serve();
  void Answer(const Query& q);

  std::map<std::string, std::string> names_;
  bool onlyA_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::mutex mu_;
  std::set<std::string> held_;
  std::vector<Query> kept_;
  std::map<std::string, int> seen_;
  std::thread thread_;
};

}  // namespace sandbox
