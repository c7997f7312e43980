// The updater's serving loop over a socket in a temporary directory: the
// lines of one connection and their replies, its connection caps, its
// deadlines and its line memory budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io/fd.h"
#include "cmd/korvath-vek-updater/rpc.h"
#include "tests/unit/eventually.h"
#include "tests/unit/test_util.h"

namespace vek::updater {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "Kq7!zP2#mX9";
constexpr const char* kVersionReply = R"({"id":"v","result":{"updater":"4.5.0"}})";

// A signed request line without its line feed.
std::string Request(const std::string& id, const std::string& method, const std::string& params = "") {
  int64_t ts = static_cast<int64_t>(std::time(nullptr));
  rpcRequest r{.id = id, .method = method, .params = std::nullopt, .ts = ts, .mac = ""};
  if (!params.empty()) r.params = params;
  std::string line = R"({"id":")" + id + R"(","method":")" + method + "\"";
  if (!params.empty()) line += R"(,"params":)" + params;
  return line + R"(,"ts":)" + std::to_string(ts) + R"(,"mac":")" + computeMAC(kKey, signedText(r)) + "\"}";
}

std::string VersionRequest() { return Request("v", "version") + "\n"; }

// serve on its own thread with the given options, until the test ends.
class Served {
 public:
  explicit Served(const ServeOptions& opts) : dir_("updater-serve") {
    setRequestKey(kKey);
    path_ = (dir_.path() / "sock").string();
    auto l = listenUnix(path_);
    if (!l) throw std::runtime_error(l.error().Message());
    l_ = std::move(*l);
    thread_ = std::thread([this, opts] { serve(*l_, opts); });
  }
  ~Served() {
    l_->Close();
    thread_.join();
  }

  io::Fd Dial() const {
    io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
    return fd;
  }

 private:
  ::testutil::TempDir dir_;
  std::string path_;
  std::unique_ptr<Listener> l_;
  std::thread thread_;
};

// Sends all of p (blocking).
bool SendAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    p.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The first reply line, or "EOF" when the connection ends without one.
std::string ReplyLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return "EOF";
}

// Whether the updater closes the connection within the bound (a generous
// one: the deadlines under test are far shorter).
bool ClosedByPeer(int fd, std::chrono::milliseconds bound = 20s) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST(UpdaterServe, ConnectionsPastTheCapsAreClosedAtOnce) {
  struct Case {
    const char* name;
    size_t all, perUser;
  };
  for (const Case& c : std::vector<Case>{{"in all", 2, 10}, {"of one user", 10, 2}}) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.maxConnections = c.all;
    o.maxConnectionsPerUser = c.perUser;
    Served s(o);
    std::vector<io::Fd> open;
    for (int i = 0; i < 2; ++i) {
      open.push_back(s.Dial());
      ASSERT_TRUE(SendAll(open.back().get(), VersionRequest()));
      EXPECT_EQ(ReplyLine(open.back().get()), kVersionReply);
    }
    io::Fd over = s.Dial();
    ASSERT_TRUE(over);
    EXPECT_TRUE(ClosedByPeer(over.get()));
    EXPECT_EQ(ReplyLine(over.get()), "EOF");
    // Once one goes, a new one is served again; the open ones still are.
    open.pop_back();
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          io::Fd again = s.Dial();
          return again && SendAll(again.get(), VersionRequest()) && ReplyLine(again.get()) == kVersionReply;
        },
        20s));
    ASSERT_TRUE(SendAll(open.front().get(), VersionRequest()));
    EXPECT_EQ(ReplyLine(open.front().get()), kVersionReply);
  }
}

// A connection with nothing begun and nothing to send has no deadline: one
// kept through the deadlines of the others is answered on the same
// connection.
TEST(UpdaterServe, IdleConnectionsStayWhileUnfinishedAndUnreadOnesMeetTheirDeadlines) {
  ServeOptions o;
  o.lineTimeout = 300ms;
  o.writeTimeout = 300ms;
  o.maxPendingOutput = 4096;
  Served s(o);
  io::Fd idle = s.Dial();
  ASSERT_TRUE(idle);
  struct Case {
    const char* name;
    std::string send;  // sent without reading a reply
  };
  const std::vector<Case> cases = {
      {"unfinished line", R"({"id":"v","method":)"},
      // Replies pile up past what the socket takes.
      {"never reads", std::string(size_t{4} << 20, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::Fd fd = s.Dial();
    ASSERT_TRUE(fd);
    std::thread sender([&] { SendAll(fd.get(), c.send); });
    EXPECT_TRUE(ClosedByPeer(fd.get()));
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
  }
  // Idle past both deadlines, twice over.
  EXPECT_FALSE(ClosedByPeer(idle.get(), 0ms));
  ASSERT_TRUE(SendAll(idle.get(), Request("s", "status") + "\n"));
  EXPECT_TRUE(ReplyLine(idle.get()).starts_with(R"({"id":"s","result":{"phase":)"));
  ASSERT_TRUE(SendAll(idle.get(), VersionRequest()));
  EXPECT_EQ(ReplyLine(idle.get()), kVersionReply);
}

TEST(UpdaterServe, LinesLongerThanTheBudgetAllowsAreNotRead) {
  struct Case {
    const char* name;
    size_t budget;
    bool served;
  };
  const std::vector<Case> cases = {
      {"budget for it", size_t{1} << 20, true},
      {"no budget beyond the first 64 KiB", 0, false},
  };
  // 100 KiB of white space before the closing brace: more than the
  // buffer's first size.
  std::string line = VersionRequest();
  line.insert(line.size() - 2, std::string(size_t{100} << 10, ' '));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions o;
    o.lineMemory = c.budget;
    o.lineMemoryPerUser = c.budget;
    o.lineTimeout = 300ms;
    Served s(o);
    io::Fd fd = s.Dial();
    std::thread sender([&] { SendAll(fd.get(), line); });
    // Only a line that was read gets a reply.
    EXPECT_EQ(ReplyLine(fd.get()), c.served ? kVersionReply : "EOF");
    ::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
    // A short request still fits in the first 64 KiB.
    io::Fd next = s.Dial();
    ASSERT_TRUE(SendAll(next.get(), VersionRequest()));
    EXPECT_EQ(ReplyLine(next.get()), kVersionReply);
  }
}

// Without a worker thread (none could be started) the lines are handled on
// the serving thread; an unfinished line of one connection holds no other up
// either way.
TEST(UpdaterServe, LinesAreServedWithoutWorkersAndPastAnUnfinishedLine) {
  for (size_t workers : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(workers);
    ServeOptions o;
    o.workers = workers;
    Served s(o);
    io::Fd slow = s.Dial();
    ASSERT_TRUE(SendAll(slow.get(), R"({"id":"v",)"));
    io::Fd fast = s.Dial();
    ASSERT_TRUE(SendAll(fast.get(), VersionRequest() + VersionRequest()));
    EXPECT_EQ(ReplyLine(fast.get()), kVersionReply);
    EXPECT_EQ(ReplyLine(fast.get()), kVersionReply);
    ASSERT_TRUE(SendAll(slow.get(), "\n"));
    EXPECT_EQ(ReplyLine(slow.get()), R"({"error":{"code":400,"message":"bad json"}})");
  }
}

// One connection of serve with the program's own options.
class UpdaterConn : public ::testing::Test {
 protected:
  UpdaterConn() : served_(ServeOptions{}), client_(served_.Dial()) {}

  void Send(std::string_view p) { ASSERT_TRUE(SendAll(client_.get(), p)); }
  std::string Line() { return ReplyLine(client_.get()); }

  Served served_;
  io::Fd client_;
};

TEST_F(UpdaterConn, AnswersEachLineInOrder) {
  Send("\n");
  EXPECT_EQ(Line(), R"({"error":{"code":400,"message":"bad json"}})");
  Send(R"({"id":7,"method":"version","ts":1,"mac":"x"})" "\n");
  EXPECT_EQ(Line(), R"({"error":{"code":400,"message":"bad json"}})");
  Send(R"({"id":"u","method":"version","ts":1,"mac":"x"})" "\n");
  EXPECT_EQ(Line(), R"({"id":"u","error":{"code":401,"message":"unauthorized"}})");
  // Two requests in one write, the first ended by CR LF.
  Send(Request("a", "version") + "\r\n" + Request("b", "Status") + "\n");
  EXPECT_EQ(Line(), R"({"id":"a","result":{"updater":"4.5.0"}})");
  EXPECT_EQ(Line(), R"({"id":"b","error":{"code":404,"message":"unknown method"}})");
  // A last line without a line feed counts at the end of input.
  Send(Request("c", "version", R"({ "ignored" : true })"));
  ::shutdown(client_.get(), SHUT_WR);
  EXPECT_EQ(Line(), R"({"id":"c","result":{"updater":"4.5.0"}})");
  EXPECT_EQ(Line(), "EOF");
}

TEST_F(UpdaterConn, LineFillingTheLargestBufferIsServed) {
  // Line and line feed together fill the 2 MiB buffer exactly.
  std::string head = Request("big", "version", "\"PAD\"");
  std::string pad(kMaxLineBuffer - 1 - (head.size() - 3), 'p');
  std::string line = Request("big", "version", "\"" + pad + "\"");
  ASSERT_EQ(line.size() + 1, kMaxLineBuffer);
  std::thread sender([&] { SendAll(client_.get(), line + "\n"); });
  EXPECT_EQ(Line(), R"({"id":"big","result":{"updater":"4.5.0"}})");
  sender.join();
  Send(Request("next", "version") + "\n");
  EXPECT_EQ(Line(), R"({"id":"next","result":{"updater":"4.5.0"}})");
}

TEST_F(UpdaterConn, OverlongLineEndsTheConnectionWithoutReply) {
  Send(Request("first", "version") + "\n");
  EXPECT_EQ(Line(), R"({"id":"first","result":{"updater":"4.5.0"}})");
  // 2 MiB without a line feed: no room is left for one.
  std::thread sender([&] { SendAll(client_.get(), std::string(kMaxLineBuffer, 'x')); });
  EXPECT_EQ(Line(), "EOF");
  sender.join();
  // The others are served on.
  io::Fd next = served_.Dial();
  ASSERT_TRUE(SendAll(next.get(), VersionRequest()));
  EXPECT_EQ(ReplyLine(next.get()), kVersionReply);
}

}  // namespace
}  // namespace vek::updater
