#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/sandbox/harness/command.h"

namespace {

// A command that leaves a child behind holding its output must not keep Run
// waiting for end of file; one that runs too long is killed with its group.
TEST(Command, RunEndsWithTheCommandNotWithItsOutput) {
  auto r = sandbox::Run({"sh", "-c", "sleep 86396 & echo started; echo warning >&2"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Ok()) << r->Describe();
  EXPECT_EQ(r->out, "started\n");
  EXPECT_EQ(r->err, "warning\n");

  sandbox::RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto slow = sandbox::Run({"sh", "-c", "sleep 86395 & exec sleep 86394"}, options);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("timed out"), std::string::npos) << slow.error().Message();
  // SIGKILL is delivered asynchronously: give the group a moment to go.
  std::string alive;
  for (int i = 0; i < 100; ++i) {
    auto left = sandbox::Run({"pgrep", "-f", "^sleep 8639[45]$"});
    ASSERT_TRUE(left) << left.error().Message();
    alive = left->out;
    if (alive.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(alive, "") << "the timed-out command's group lives on";
}

TEST(Command, CheckReportsCommandStatusAndErrorOutput) {
  auto missing = sandbox::Check({"no-such-tool-here"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found"), std::string::npos) << missing.error().Message();

  auto failed = sandbox::Check({"sh", "-c", "echo bad input >&2; exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sh -c 'echo bad input >&2; exit 4': exit status 4: bad input");

  sandbox::RunOptions options;
  options.input = std::string(1 << 20, 'x');  // more than a pipe holds
  auto counted = sandbox::Check({"wc", "-c"}, options);
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(*counted, "1048576\n");
}

}  // namespace
