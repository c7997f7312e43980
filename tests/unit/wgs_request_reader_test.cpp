// The control API's request reader: the head comes back before any of the
// body is taken, limits and field sizes are refused with a status instead of
// failing, and the outcome never depends on how the bytes were split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vekwgs/server.h"

namespace {

using vek::wgs::RequestReader;
using Step = RequestReader::Step;

// What one run of Read shows from outside, so that runs over the same text in different pieces can
// be compared. refusal is filled when the run ends in kRefuse and body when it ends in kDone;
// otherwise they keep their defaults.
struct Outcome {
  std::vector<Step> steps;  // kMore left out
  int refusal = 0;
  std::string body;
  size_t left = 0;  // bytes after the request that were not taken
  bool operator==(const Outcome&) const = default;
};

// Feeds text in pieces of at most piece bytes, keeping what the reader left
// (as the server's buffer does).
Outcome Read(const std::string& text, size_t piece, size_t maxHeader = 1 << 20, size_t maxBody = 1 << 20) {
  RequestReader r(maxHeader, maxBody);
  Outcome o;
  std::string pending;
  size_t pos = 0;
  for (;;) {
    size_t used = 0;
    // The first call hands over an empty buffer, so the reader must answer kMore to no input.
    // After kHead the loop also calls again without adding text, which is how a request without a
    // body reaches kDone.
    Step s = r.Put(pending, used);
    // The bytes taken are dropped before the step is looked at; what stays is offered again in
    // front of the next piece.
    pending.erase(0, used);
    if (s == Step::kMore) {
      // Text that ends while the reader still wants more stops the run, so an incomplete request
      // shows up as a missing kDone.
      if (pos >= text.size()) break;
      pending += text.substr(pos, piece);
      pos += piece;
      continue;
    }
    o.steps.push_back(s);
    if (s == Step::kRefuse) {
      o.refusal = r.RefusalStatus();
      break;
    }
    if (s == Step::kDone) {
      o.body = r.TakeBody();
      break;
    }
  }
  // pos moves on by whole pieces and can pass the end, so the difference is guarded against
  // unsigned wrap. With two 19-byte requests in pieces of 7, the first is complete at pos 21: 2
  // bytes pending plus 17 not yet fed give 19.
  o.left = pending.size() + (pos < text.size() ? text.size() - pos : 0);
  return o;
}

// There is no blank line at the end, so that a case can add its own fields before closing the
// head.
const std::string kHead = "POST /tun/baseconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n";

TEST(WgsRequestReader, TableOfRequests) {
  struct Case {
    std::string name, text;
    Outcome want;
  };
  const std::string big65534(65534, 'v'), big70000(70000, 'n');
  // A length over the limit is refused with 413 before kHead. A chunked body has no announced
  // length, so kHead comes first: its chunk of hex 100000 bytes fills the limit of 1048576 exactly
  // and the next byte breaks it. The 65534-byte value and the 70000-byte name are far below the
  // head limit, so their 431 comes from the field size.
  const std::vector<Case> cases = {
      {"no body", "GET /tun/testme HTTP/1.1\r\nHost: x\r\n\r\n", {{Step::kHead, Step::kDone}, 0, "", 0}},
      {"length body", kHead + "Content-Length: 5\r\n\r\nhello", {{Step::kHead, Step::kDone}, 0, "hello", 0}},
      {"chunked body with trailer", kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       {{Step::kHead, Step::kDone}, 0, "abcde", 0}},
      {"pipelined rest is left", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", {{Step::kHead, Step::kDone}, 0, "", 19}},
      {"value just below the field store's limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(65532, 'v') + "\r\n\r\n",
       {{Step::kHead, Step::kDone}, 0, "", 0}},
      {"value of 65534 bytes", "GET / HTTP/1.1\r\nX-Big: " + big65534 + "\r\n\r\n", {{Step::kRefuse}, 431, "", 0}},
      {"name of 70000 bytes", "GET / HTTP/1.1\r\n" + big70000 + ": v\r\n\r\n", {{Step::kRefuse}, 431, "", 0}},
      {"trailer value of 70000 bytes",
       kHead + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big70000 + "\r\n\r\n",
       {{Step::kHead, Step::kRefuse}, 431, "", 0}},
      {"head over the limit", "GET / HTTP/1.1\r\nX-A: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       {{Step::kRefuse}, 431, "", 0}},
      {"body over the limit, announced", kHead + "Content-Length: 2000000\r\n\r\n", {{Step::kRefuse}, 413, "", 0}},
      {"chunked body over the limit",
       kHead + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
       {{Step::kHead, Step::kRefuse}, 413, "", 0}},
      {"bad request line", "GET\r\n\r\n", {{Step::kRefuse}, 400, "", 0}},
      {"bad version", "GET / HTTP/9.9x\r\n\r\n", {{Step::kRefuse}, 400, "", 0}},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", {{Step::kRefuse}, 400, "", 0}},
      {"bad content length", kHead + "Content-Length: 5x\r\n\r\n", {{Step::kRefuse}, 400, "", 0}},
      {"two content lengths", kHead + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {{Step::kRefuse}, 400, "", 0}},
      {"bad chunk size", kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {{Step::kHead, Step::kRefuse}, 400, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {c.text.size(), size_t{1}, size_t{7}, size_t{4096}}) {
      // Read advances by piece, so it needs at least one byte.
      if (piece == 0) continue;
      SCOPED_TRACE(piece);
      Outcome o = Read(c.text, piece);
      EXPECT_EQ(o.steps, c.want.steps);
      EXPECT_EQ(o.refusal, c.want.refusal);
      EXPECT_EQ(o.body, c.want.body);
      // A 0 in the table means that left is not compared. Read stops at a refusal, possibly with
      // text not yet fed.
      if (c.want.left != 0) {
        EXPECT_EQ(o.left, c.want.left);
      }
    }
  }
}

// The bound on the head is exact, whether the head arrives whole or in
// pieces.
TEST(WgsRequestReader, HeadBoundHoldsHoweverTheHeadArrives) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const size_t limit = 2048;
    // The 4 stands for the closing two CRLFs. start has 23 bytes, so 2021 bytes of padding make
    // exactly 2048, and one more makes 2049.
    std::string text = start + std::string(limit - start.size() - 4 + extra, 'p') + "\r\n\r\n";
    ASSERT_EQ(text.size(), limit + extra);
    Outcome want = extra == 0 ? Outcome{{Step::kHead, Step::kDone}, 0, "", 0} : Outcome{{Step::kRefuse}, 431, "", 0};
    // 2047 cuts one byte before the limit, so a head that just fits gets its last line feed in a
    // piece of its own.
    for (size_t piece : {text.size(), size_t{1}, size_t{7}, size_t{2047}}) {
      SCOPED_TRACE(piece);
      Outcome o = Read(text, piece, limit);
      EXPECT_EQ(o.steps, want.steps);
      EXPECT_EQ(o.refusal, want.refusal);
    }
  }
}

TEST(WgsRequestReader, HeadComesBeforeAnyOfTheBodyIsTaken) {
  // The body limit of 16 MiB lies above the announced 15000000 bytes, so the head is accepted
  // although hardly any body is there.
  RequestReader r(1 << 20, 16 << 20);
  const std::string text = kHead + "Content-Length: 15000000\r\nExpect: 100-continue\r\n\r\nabc";
  size_t used = 0;
  ASSERT_EQ(r.Put(text, used), Step::kHead);
  // Nothing of the body is taken, and none of it is held.
  EXPECT_EQ(used, text.size() - 3);
  EXPECT_EQ(r.BodySize(), 0u);
  EXPECT_TRUE(r.HasBody());
  EXPECT_EQ(r.ContentLength(), 15000000u);
  EXPECT_TRUE(r.ExpectsContinue());
  auto head = r.Head();
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/tun/baseconfig");
  // Host, Content-Length and Expect, in the order they were sent.
  ASSERT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers[1].first, "Content-Length");
  EXPECT_TRUE(head.body.empty());
  // Then the body, as it comes.
  ASSERT_EQ(r.Put(std::string_view(text).substr(used), used), Step::kMore);
  // used counts from the start of the view passed in, not from the start of text.
  EXPECT_EQ(used, 3u);
  EXPECT_EQ(r.BodySize(), 3u);
}

TEST(WgsRequestReader, HeadOfHTTP10AndKeepAlive) {
  struct Case {
    std::string text;
    // Ten times the major version plus the minor one, so HTTP/1.0 is 10.
    unsigned version;
    // keep follows the version's default unless Connection says otherwise. A Content-Length of 0
    // counts as no body, while a chunked request counts as having one before any chunk is seen.
    bool keep, isHead, hasBody;
  };
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.0\r\n\r\n", 10, false, false, false},
           {"HEAD / HTTP/1.1\r\n\r\n", 11, true, true, false},
           {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 11, false, false, false},
           {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 11, true, false, false},
           {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 11, true, false, true},
       }) {
    SCOPED_TRACE(c.text);
    RequestReader r(1 << 20, 1 << 20);
    size_t used = 0;
    ASSERT_EQ(r.Put(c.text, used), Step::kHead);
    EXPECT_EQ(r.Version(), c.version);
    EXPECT_EQ(r.KeepAlive(), c.keep);
    EXPECT_EQ(r.IsHead(), c.isHead);
    EXPECT_EQ(r.HasBody(), c.hasBody);
  }
}

}  // namespace
