#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/common/system/system.h"
#include "cmd/vek-admind/ipc/ipc.h"
#include "tests/unit/test_util.h"

namespace {

using vek::ipc::Fd;

// A connected pair: a connection object on one end, the raw peer on the other.
struct Pair {
  std::shared_ptr<vek::ipc::Client> client;
  Fd peer;
};

Pair MakePair(vek::ipc::ClientOptions options = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto c = vek::ipc::NewClient(Fd(sv[0]), std::move(options));
  EXPECT_TRUE(c) << c.error().Message();
  return {c ? *c : nullptr, Fd(sv[1])};
}

void SendRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the peer receives until the other end shuts down.
std::string ReadToEOF(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(IPCFraming, ParseRequest) {
  struct Case {
    std::string frame;
    std::string type;
    std::optional<std::string> data;  // compact JSON of data; nullopt when absent
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"ping\"}\f", "ping", std::nullopt},
      {"\n{\"type\":\"ping\",\"data\":null}\f", "ping", "null"},
      {" \t\r\n\v{\"TYPE\":\"ping\",\"Data\":{\"proxy\":\"p\"},\"x\":1}\n\f", "ping", "{\"proxy\":\"p\"}"},
      // U+00A0 and U+3000 are white space too.
      {"\xC2\xA0{\"type\":\"a\",\"data\":[1,\"<\"]}\xE3\x80\x80\f", "a", "[1,\"\\u003c\"]"},
      {"null\f", "", std::nullopt},
      {"{\"type\":null,\"data\":\"x\"}", "", "\"x\""},
  };
  for (const auto& c : cases) {
    auto r = vek::ipc::ParseRequest(c.frame);
    ASSERT_TRUE(r) << c.frame << ": " << r.error().Message();
    EXPECT_EQ(r->type, c.type) << c.frame;
    ASSERT_EQ(r->data.has_value(), c.data.has_value()) << c.frame;
    if (c.data) {
      EXPECT_EQ(json::Dump(*r->data), *c.data) << c.frame;
    }
  }

  for (std::string bad :
       {"\f", " \n\f", "[1]\f", "\"ping\"\f", "{\"type\":1}\f", "{\"type\":\"a\"} {}\f", "{\"type\":\f"}) {
    auto r = vek::ipc::ParseRequest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("error unmarshaling: ")) << r.error().Message();
  }
}

TEST(IPCFraming, EncodeResponse) {
  struct Case {
    vek::ipc::Response r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"ping", vek::ipc::SuccessResponse("pong").data, nullptr}, "{\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\f"},
      {{"x", vek::ipc::ErrorResponse("a<b&c>").data, nullptr},
       "{\"type\":\"x\",\"data\":{\"error\":\"a\\u003cb\\u0026c\\u003e\"}}\f"},
      {{"user.change", nullptr, nullptr}, "{\"type\":\"user.change\"}\f"},
      {{"", vek::ipc::SuccessResponse(nullptr).data, nullptr}, "{\"data\":{}}\f"},
      {{"", nullptr, nullptr}, "{}\f"},
  };
  for (const auto& c : cases) {
    auto got = vek::ipc::EncodeResponse(c.r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(IPCFraming, TrimSpaceAndAddress) {
  EXPECT_EQ(vek::ipc::TrimSpace("\f\v \t\r\n x y \xE2\x80\xA8\xC2\x85"), "x y");
  EXPECT_EQ(vek::ipc::TrimSpace("\xE2\x80"), "\xE2\x80");  // a cut sequence is not white space
  EXPECT_EQ(vek::ipc::TrimSpace(" \n "), "");
  auto platform = vek::system::NewService();
  EXPECT_EQ(vek::ipc::ResolveIPCAddress(" /tmp/app.sock\n", *platform), "/tmp/app.sock");
  vek::ipc::Config cfg{"vekadmind", "vek.", "/etc/korvathvek/tmp/"};
  EXPECT_EQ(cfg.Address(*platform), "/etc/korvathvek/tmp/vek.vekadmind");
}

// Frames split and joined arbitrarily by the stream arrive whole and in order;
// a frame far longer than one read is read whole.
TEST(IPCFraming, ReaderDeliversFramesInOrder) {
  auto [client, peer] = MakePair();
  std::string big(100'000, 'b');
  std::thread writer([fd = peer.get(), &big] {
    SendRaw(fd, "{\"type\":\"one\"}\f\n{\"type\":\"two\",\"data\":1}\f");
    SendRaw(fd, "{\"type\":\"big\",\"data\":\"" + big.substr(0, 50'000));
    SendRaw(fd, big.substr(50'000) + "\"}\f");
    SendRaw(fd, "{\"type\":\"partial\"}");  // no 0x0C before the end of the stream
    ::shutdown(fd, SHUT_WR);
  });
  auto q = client->Reader(context::Background());
  std::vector<std::string> types;
  while (auto r = q->Next()) {
    types.push_back(r->type);
    if (r->type == "big") {
      EXPECT_EQ(r->data->get<std::string>(), big);
    }
  }
  writer.join();
  EXPECT_EQ(types, (std::vector<std::string>{"one", "two", "big"}));
  // The end of the reading closed the connection.
  EXPECT_EQ(client->Write({"late", nullptr, nullptr}).Message(), "client is closed");
}

TEST(IPCFraming, BadFramesEndTheConnection) {
  for (std::string bad : {"\f", "[1,2]\f", "{\"type\":true}\f"}) {
    auto [client, peer] = MakePair();
    SendRaw(peer.get(), bad + "{\"type\":\"after\"}\f");
    auto q = client->Reader(context::Background());
    EXPECT_FALSE(q->Next()) << bad;
    EXPECT_FALSE(q->Next()) << bad;
    EXPECT_EQ(ReadToEOF(peer.get()), "") << "the peer sees the connection end";
  }
}

TEST(IPCFraming, FrameSizeIsCapped) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // 63 bytes and the 0x0C fit a 64-byte limit; one more byte does not.
  std::string fits = "\"" + std::string(61, 'x') + "\"\f";
  SendRaw(b.get(), fits + "\"" + std::string(62, 'x') + "\"\f");
  vek::ipc::BufferedReader r(a.get(), 64);
  auto first = r.ReadFrame();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, fits);
  auto second = r.ReadFrame();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "error reading bytes: frame too large");

  // The real limit: a peer that sends more than 16 MiB without a 0x0C is
  // cut off instead of filling the service's memory.
  auto [client, peer] = MakePair();
  std::thread writer([fd = peer.get()] {
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 20; ++i) SendRaw(fd, chunk);  // stops once the reader is gone
  });
  auto q = client->Reader(context::Background());
  EXPECT_FALSE(q->Next());
  ::shutdown(peer.get(), SHUT_RDWR);
  writer.join();
  EXPECT_EQ(client->Write({"x", nullptr, nullptr}).Message(), "client is closed");
}

TEST(IPCFraming, ReaderStopsOnDoneContextBetweenFrames) {
  auto [client, peer] = MakePair();
  SendRaw(peer.get(), "{\"type\":\"queued\"}\f");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto q = client->Reader(ctx);
  EXPECT_FALSE(q->Next());
  EXPECT_EQ(ReadToEOF(peer.get()), "");
}

TEST(IPCFraming, WriteAndClose) {
  auto [client, peer] = MakePair();
  EXPECT_EQ(client->ID().size(), 36u);
  EXPECT_FALSE(client->Write({"ping", vek::ipc::SuccessResponse("pong").data, nullptr}));
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_EQ(client->Write({"x", nullptr, nullptr}).Message(), "client is closed");
  EXPECT_EQ(ReadToEOF(peer.get()), "{\"type\":\"ping\",\"data\":{\"data\":\"pong\"}}\f");

  // A write to a peer that has gone fails and leaves the connection open.
  auto [c2, p2] = MakePair();
  p2.reset();
  auto err = c2->Write({"x", nullptr, nullptr});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error writing to connection: ")) << err.Message();
  EXPECT_TRUE(c2->Write({"x", nullptr, nullptr}).Message().starts_with("error writing to connection: "));
}

// Frames of concurrent writers never interleave.
TEST(IPCFraming, ConcurrentWritesStayWhole) {
  auto [client, peer] = MakePair();
  const int kThreads = 8, kFrames = 200;
  std::thread reader_side([&, fd = peer.get()] {
    vek::ipc::BufferedReader r(fd);
    for (int i = 0; i < kThreads * kFrames; ++i) {
      auto req = vek::ipc::readRequest(r);
      ASSERT_TRUE(req) << req.error().Message();
      ASSERT_EQ(req->data->get<std::string>().size(), 3000u);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) EXPECT_FALSE(client->Write({"w", payload, nullptr}));
    });
  }
  for (auto& w : writers) w.join();
  reader_side.join();
}

// Writes frames of payload, named w0, w1, ..., until one fails or count
// went out; the error of the last write. A writer that waits for the peer
// fails the test, and the peer is then shut so that it can go on.
errors::Error WriteWithoutWaiting(vek::ipc::Client& client, int peer, int count, const std::string& payload) {
  auto done = std::async(std::launch::async, [&] {
    errors::Error err;
    for (int i = 0; i < count && !err; ++i) err = client.Write({"w" + std::to_string(i), payload, nullptr});
    return err;
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Write waited for a peer that does not read";
    ::shutdown(peer, SHUT_RDWR);
  }
  return done.get();
}

// Writers never wait for a peer that does not read; once it reads again it
// gets every frame whole and in order.
TEST(IPCFraming, SlowPeerGetsEveryFrameInOrder) {
  vek::ipc::ClientOptions opts;
  opts.write_timeout = std::chrono::seconds(60);
  auto [client, peer] = MakePair(opts);
  const int kFrames = 200;
  const std::string payload(20'000, 'p');  // 4 MB in all, far beyond the socket's buffer
  ASSERT_FALSE(WriteWithoutWaiting(*client, peer.get(), kFrames, payload));
  vek::ipc::BufferedReader r(peer.get());
  for (int i = 0; i < kFrames; ++i) {
    auto req = vek::ipc::readRequest(r);
    ASSERT_TRUE(req) << i << ": " << req.error().Message();
    EXPECT_EQ(req->type, "w" + std::to_string(i));
    EXPECT_EQ(req->data->get<std::string>(), payload) << i;
  }
}

// A peer that stops reading is dropped: after the write time-out while the
// send queue has room (reported through on_send_failure), at once when the
// queue would outgrow its bound (the failing Write says so). Either way the
// peer sees the stream end and later writes find the connection closed.
TEST(IPCFraming, StuckPeerIsDropped) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    size_t max_queued;
    int frames;                 // of 64 KiB each
    std::string write_error;    // of the last Write; "" when all succeed
    std::string failure_error;  // reported by on_send_failure; "" when never called
  };
  const std::vector<Case> cases = {
      // 512 KiB: beyond what the socket buffers, well within the queue.
      {"time limit", std::chrono::milliseconds(500), vek::ipc::kMaxQueuedBytes, 8, "",
       "error writing to connection: write: i/o timeout"},
      {"queue bound", std::chrono::seconds(60), 256 << 10, 64, "error writing to connection: send queue full", ""},
  };
  for (const auto& c : cases) {
    auto failure = std::make_shared<std::promise<std::string>>();
    vek::ipc::ClientOptions opts;
    opts.write_timeout = c.timeout;
    opts.max_queued_bytes = c.max_queued;
    opts.on_send_failure = [failure](const std::string& id, const std::string& type, const errors::Error& err) {
      failure->set_value(id + " " + type + " " + err.Message());
    };
    auto [client, peer] = MakePair(opts);
    auto reported = failure->get_future();
    auto err = WriteWithoutWaiting(*client, peer.get(), c.frames, std::string(64 << 10, 'q'));
    EXPECT_EQ(err.Message(), c.write_error) << c.name;
    if (!c.failure_error.empty()) {
      ASSERT_EQ(reported.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
      std::string got = reported.get();
      EXPECT_TRUE(got.starts_with(client->ID() + " w")) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with(" " + c.failure_error)) << c.name << ": " << got;
    }
    EXPECT_EQ(client->Write({"late", nullptr, nullptr}).Message(), "client is closed") << c.name;
    std::string got = ReadToEOF(peer.get());
    EXPECT_LT(got.size(), size_t(c.frames) * (64 << 10)) << c.name << ": the stuck peer got everything";
    if (c.failure_error.empty()) {
      EXPECT_NE(reported.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
          << c.name << ": a drop by Write is not reported again";
    }
  }
}

TEST(IPCFraming, ListenAndDial) {
  testutil::TempDir dir("ipc");
  std::string path = (dir.path() / "app.sock").string();

  auto missing = vek::ipc::DialIPC(path, std::chrono::milliseconds(500));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to dial unix socket: connect: No such file or directory");

  auto ln = vek::ipc::ListenIPC(path);
  ASSERT_TRUE(ln) << ln.error().Message();
  auto again = vek::ipc::ListenIPC(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "failed to listen on unix socket: bind: Address already in use");

  auto conn = vek::ipc::DialIPC(path, std::chrono::milliseconds(500));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto cred = vek::ipc::PeerCredentials(conn->get());
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
}

}  // namespace
