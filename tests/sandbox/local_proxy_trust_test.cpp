// The proxies' TLS settings for the agent and the hosted sites follow the
// system trust store while the service runs: roots installed after the
// first connection are trusted at the next one, and roots taken away are no
// longer trusted, although the parsed store is shared between connections.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gopkg/local_proxy/conn.h"
#include "gopkg/local_proxy/local_proxy.h"
#include "tests/sandbox/harness/agent_standin.h"
#include "tests/sandbox/harness/command.h"
#include "tests/sandbox/harness/test_certs.h"

namespace {

namespace lp = vek::local_proxy;
using namespace std::chrono_literals;

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(ProxyTrustStore, FollowsTheSystemStoreWhileRunning) {
  sandbox::Certs mine, other;
  ASSERT_FALSE(sandbox::MakeCerts(mine, "localhost"));
  ASSERT_FALSE(sandbox::MakeCerts(other, "localhost"));
  sandbox::AgentStandinOptions o;
  o.certFile = mine.serverCert;
  o.keyFile = mine.serverKey;
  o.expectedToken = "unused";
  auto agent = sandbox::AgentStandin::Start(std::move(o));
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string port = std::to_string((*agent)->Port());

  // A TLS connection to the stand-in with settings made just now: "" when the
  // handshake succeeded, else its error.
  auto handshake = [&]() -> std::string {
    auto cfg = lp::NewTLSConfig("localhost");
    if (!cfg) return cfg.error().Message();
    auto tcp = lp::DialTCP("127.0.0.1", port, 15s);
    if (!tcp) return tcp.error().Message();
    auto tls = lp::TLSConn::Client(std::move(*tcp), *cfg);
    return tls ? "" : tls.error().Message();
  };

  struct Step {
    const char* what;
    std::vector<std::string> command;  // changes the store first, when not empty
    bool trusted;
  };
  const Step steps[] = {
      {"a store without the stand-in's root", {"mount", "--bind", other.ca, kBundle}, false},
      {"the same store again (shared settings)", {}, false},
      {"its root installed while running", {"mount", "--bind", mine.ca, kBundle}, true},
      {"the same store again (shared settings)", {}, true},
      {"its root taken away again", {"umount", kBundle}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.command.empty()) {
      ASSERT_TRUE(sandbox::Check(step.command));
    }
    std::string err = handshake();
    if (step.trusted) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err, "") << "a root that the store does not hold was trusted";
    }
  }
  EXPECT_TRUE(sandbox::Check({"umount", kBundle}));
}

}  // namespace
