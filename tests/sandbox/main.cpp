// Entry of the sandbox tests: refuses to run outside vek-sandbox.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/sandbox/harness/remote_host.h"
#include "tests/sandbox/harness/sandbox.h"

namespace {

// Namespaces that a test left behind go at the end of the run (the sandbox's
// own namespaces take them with them anyway).
class RemoteHostCleanup : public testing::Environment {
 public:
  void TearDown() override {
    if (auto err = sandbox::RemoveAllRemoteHosts()) ADD_FAILURE() << err.Message();
  }
};

}  // namespace

int main(int argc, char** argv) {
  sandbox::RequireSandbox();
  // The services run here in-process ignore SIGPIPE as their programs do
  // (and so do the peers the tests start in-process), so a peer that closes
  // mid-write fails that write instead of ending the whole run.
  ::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new RemoteHostCleanup);
  return RUN_ALL_TESTS();
}
