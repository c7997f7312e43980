/*
 * Runs the token manager against a real file in a temporary directory and checks what ends up in
 * three places: the file, the manager's memory and the server log. Files are sealed and opened by
 * a separate Python AES-GCM process, so a mistake shared by the manager's own encrypting and
 * decrypting code would still show. Most tests prepare or store a file, call Load or a setter, and
 * compare the tokens in memory with the bytes on disk. Change callbacks run on other threads, so
 * their runs are gathered in a locked recorder that the tests wait on. The fixture points the
 * process's loggers at the temporary directory before each test.
 */
#include "cmd/vek-admind/config/token_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/exec/exec.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/ctxutil/ctxutil.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace lg = vek::logger;
using testutil::ReadAll;
using vek::config::NewTokenManager;
using vek::config::TokenManager;
using vek::config::Tokens;

// 64 hex digits, which decode to the 32 bytes of an AES-256 key. The manager and the Python peer
// both take the key in this hex form.
const std::string kKey = "8f3a5c0e1b2d4f6071829304a5b6c7d8e9f0112233445566778899aabbccddee";
// Also well-formed hex of the right length, so that opening a file with the wrong one of the two
// keys fails at authentication and not at key decoding.
const std::string kOtherKey = std::string(64, '1');

// An independent AES-GCM: Debian's python3-cryptography.
//   open KEY PATH          prints the plaintext of a standard-layout file
//   seal KEY PATH TEXT     writes TEXT in the standard layout
//   seal-v4 KEY PATH TEXT  writes TEXT in the older layout
constexpr const char* kPeer = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
op, key, path = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
gcm = AESGCM(key)
if op == "open":
    raw = base64.b64decode(open(path, "rb").read(), validate=True)
    sys.stdout.write(gcm.decrypt(raw[:12], raw[12:], None).decode())
else:
    nonce = os.urandom(12)
    sealed = gcm.encrypt(nonce, sys.argv[4].encode(), None)
    body = nonce + sealed if op == "seal" else nonce + sealed[-16:] + sealed[:-16]
    open(path, "w").write(base64.b64encode(body).decode())
)";

// Runs the script with the given arguments and returns its standard output. On failure the error
// carries the interpreter's stderr, so a Python traceback shows up in the test output.
Result<std::string> Peer(std::vector<std::string> args) {
  // With -c the script text is not part of the script's own arguments: sys.argv[1] is the
  // operation, sys.argv[2] the key and sys.argv[3] the path.
  args.insert(args.begin(), {"-c", kPeer});
  auto out = exec::Run(context::Background(), "/usr/bin/python3", args);
  if (!out) {
    auto* re = out.error().As<exec::RunError>();
    return Fail(errors::Errorf("python: {}: {}", out.error(), re ? re->output.stderr_data : ""));
  }
  return out->stdout_data;
}

// What the peer reads from the file at path (standard layout).
std::string PeerOpen(const std::string& path, const std::string& key = kKey) {
  // The operation "open" expects nonce, ciphertext, tag. A file in the older layout fails
  // authentication here, so a successful result also proves which layout is on disk.
  auto r = Peer({"open", key, path});
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<fail>");
}

// Writes plaintext to path in the layout "seal" or "seal-v4". Both start with the 12-byte nonce;
// "seal" then has ciphertext and 16-byte tag, "seal-v4" has the tag before the ciphertext. The
// directory must exist already, since the script only opens the file.
void PeerSeal(const std::string& layout, const std::string& path, const std::string& plaintext,
              const std::string& key = kKey) {
  auto r = Peer({layout, key, path, plaintext});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// Wraps payload in a three-part token. The first and last parts are the same for every payload, so
// a test that expects such a token to be valid relies on the signature not being checked.
std::string JWT(const std::string& payload) {
  return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + encoding::EncodeBase64(payload, encoding::Base64::kRawURL) +
         ".c2lnbmF0dXJl";
}

// A reporting token whose exp lies d from now.
std::string TokenExpiringIn(std::chrono::seconds d) {
  // The clock is cut to whole seconds before d is added: at 1000.9 s, an offset of 3600 s gives
  // exp 4600. With an offset of -1 s the result is therefore in the past.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) + d;
  return JWT(R"({"device_id":"dev-1","exp":)" + std::to_string(exp.count()) + "}");
}

// Builds the exact text the manager is expected to encrypt: reporting first, then access, without
// spaces. Nothing is escaped here, so a caller whose token needs JSON escapes passes it already
// escaped.
std::string TokensJSON(const std::string& reporting, const std::string& access) {
  return R"({"reporting":")" + reporting + R"(","access":")" + access + R"("})";
}

// Records the callbacks' runs: the request id of the context each saw.
class Calls {
 public:
  // Called from callback threads while the test thread may be waiting, hence the lock around the
  // list.
  void Add(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  // The first n runs; fails the test when they do not come.
  std::vector<std::string> WaitFor(size_t n) {
    // Returns everything recorded so far, which can be more than n. Comparing the whole list
    // therefore also catches surplus runs that have arrived by then.
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping, so runs recorded before this call count too and no
    // notification can be missed.
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; })) {
      ADD_FAILURE() << "only " << seen_.size() << " of " << n << " callback runs";
    }
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Gives a setter call a recognisable request id, which the callbacks and the log entries are then
// checked for.
context::Context Call(const std::string& id) { return vek::ctxutil::WithRequestID(context::Background(), id); }

class TokenStore : public testing::Test {
 protected:
  // The loggers are shared by the whole process, so each test has to point them at its own
  // directory before a manager logs anything.
  void SetUp() override {
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    lg::ServerLogger()->SetLevel(lg::Level::kInfo);
  }

  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }

  // Each call builds a new manager on the same file with empty memory. A second manager that loads
  // can therefore only show what really reached the disk.
  std::unique_ptr<TokenManager> Manager(const std::string& key = kKey) { return NewTokenManager(file_, key); }

  // The server log's entries.
  std::vector<json::Value> Log() {
    // Parses one JSON value per line. A missing log file counts as no entries, and a malformed
    // line fails the test but does not stop the reading.
    std::vector<json::Value> out;
    if (!fs::exists(Path("log/vek-admind.log"))) return out;
    std::istringstream in(ReadAll(Path("log/vek-admind.log")));
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (auto& e : Log()) out.push_back(e["msg"].get<std::string>());
    return out;
  }

  // Must stay declared before file_, whose initializer calls Path() and so reads this directory;
  // members are initialized in declaration order.
  testutil::TempDir tmp_{"tokens"};
  const std::string file_ = Path("etc/tokens.json");
};

// A missing file is a normal start and not an error, and loading must not even create the parent
// directory.
TEST_F(TokenStore, NoFileLoadsNothingAndCreatesNothing) {
  auto m = Manager();
  EXPECT_FALSE(m->Load());
  EXPECT_EQ(m->GetTokens(), Tokens{});
  EXPECT_FALSE(fs::exists(Path("etc")));
}

TEST_F(TokenStore, WrittenFileOpensWithTheIndependentImplementation) {
  // With a cleared umask and an existing file of mode 0666, the mode 0600 found later can only
  // come from the store itself.
  testutil::ScopedUmask um(0);
  fs::create_directories(Path("etc"));
  std::ofstream(file_) << "older content";
  fs::permissions(file_, fs::perms(0666));

  const std::string reporting = TokenExpiringIn(std::chrono::hours(1));
  auto m = Manager();
  ASSERT_FALSE(m->SetReportingToken(Call("r"), reporting));
  ASSERT_FALSE(m->SetAccessToken(Call("a"), "acc<&>\"ess"));

  EXPECT_EQ(PeerOpen(file_), TokensJSON(reporting, R"(acc\u003c\u0026\u003e\"ess)"));
  EXPECT_EQ(testutil::Mode(file_), 0600);
  // The base64 text has to be one line without a final line break.
  EXPECT_EQ(ReadAll(file_).find_first_of("\r\n"), std::string::npos);

  auto again = Manager();
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(again->GetTokens(), (Tokens{reporting, "acc<&>\"ess"}));
  EXPECT_TRUE(again->IsReportingTokenValid());
}

TEST_F(TokenStore, LoadsFilesMadeByTheIndependentImplementation) {
  const std::string valid = TokenExpiringIn(std::chrono::hours(1));
  const std::string expired = TokenExpiringIn(-std::chrono::hours(1));
  // Only the older layout with a still valid reporting token is rewritten on load. In the other
  // cases the tokens are loaded all the same and the file keeps its bytes.
  struct Case {
    const char* name;
    std::string layout;
    std::string reporting;
    bool rewritten;  // in the standard layout
    std::vector<std::string> log;
  } cases[] = {
      {"standard", "seal", valid, false, {}},
      {"standard, expired", "seal", expired, false, {}},
      {"older, valid",
       "seal-v4",
       valid,
       true,
       {"tokens file is legacy v4 format", "migrating legacy v4 tokens to standard format",
        "successfully migrated valid v4 tokens to new format"}},
      {"older, expired",
       "seal-v4",
       expired,
       false,
       {"tokens file is legacy v4 format", "migrating legacy v4 tokens to standard format"}},
      {"older, no reporting token",
       "seal-v4",
       "",
       false,
       {"tokens file is legacy v4 format", "migrating legacy v4 tokens to standard format"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared as a whole for each case, so the previous case's entries must go and the
    // loggers must be set up again.
    fs::remove_all(Path("log"));
    ASSERT_FALSE(lg::SetupLogger(false, Path("log/vek-admind.log"), Path("log/network.log"), Path("log/features.log"),
                                 Path("log/api.log")));
    lg::ServerLogger()->SetLevel(lg::Level::kInfo);
    fs::create_directories(Path("etc"));
    PeerSeal(c.layout, file_, TokensJSON(c.reporting, "the-access-token"));
    const std::string before = ReadAll(file_);

    auto m = Manager();
    auto err = m->Load();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m->GetTokens(), (Tokens{c.reporting, "the-access-token"}));

    const std::string after = ReadAll(file_);
    if (c.rewritten) {
      EXPECT_NE(after, before);
      // The peer opens only the standard layout, so this shows that the layout changed and not
      // just the bytes.
      EXPECT_EQ(PeerOpen(file_), TokensJSON(c.reporting, "the-access-token"));
      EXPECT_EQ(testutil::Mode(file_), 0600);
    } else {
      EXPECT_EQ(after, before);
    }

    auto log = Log();
    EXPECT_EQ(LogMessages(), c.log);
    for (auto& e : log) {
      // Load takes no context, so there is no request id to log.
      EXPECT_FALSE(e.contains("req_id"));
      if (e["msg"] != "successfully migrated valid v4 tokens to new format") {
        EXPECT_EQ(e["path"], file_);
      }
    }
    std::string raw = fs::exists(Path("log/vek-admind.log")) ? ReadAll(Path("log/vek-admind.log")) : "";
    EXPECT_EQ(raw.find("the-access-token"), std::string::npos);
    // An empty string is found at position 0 of any text, so the check would fail for the case
    // without a reporting token.
    if (!c.reporting.empty()) {
      EXPECT_EQ(raw.find(c.reporting), std::string::npos);
    }
  }
}

TEST_F(TokenStore, PlainJSONIsDeletedAndRefused) {
  // Objects and null count as tokens in clear text, even with surrounding whitespace or a member
  // of the wrong type. The file is then deleted, and Load reports success with no tokens.
  struct Case {
    std::string content;
    bool deleted;
  } cases[] = {
      {TokensJSON("reporting-in-clear", "access-in-clear"), true},
      {"null", true},
      {" {}\n", true},
      {R"({"reporting":5})", true},
      // Other JSON values are no token objects: they go to the cipher and fail.
      {"[]", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::create_directories(Path("etc"));
    std::ofstream(file_, std::ios::trunc) << c.content;
    auto m = Manager();
    auto err = m->Load();
    EXPECT_EQ(m->GetTokens(), Tokens{});
    EXPECT_FALSE(fs::exists(file_ + ".bad"));
    if (c.deleted) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(file_));
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with("error decrypting tokens (standard: ")) << err.Message();
      // Not deleted: left as it was.
      EXPECT_EQ(ReadAll(file_), c.content);
    }
  }
}

// A file sealed with another key stays where it is, untouched by the
// failed load; the next store writes over it.
TEST_F(TokenStore, FileOfAnotherKeyFailsWithBothCausesAndStaysInPlace) {
  fs::create_directories(Path("etc"));
  // The key is valid but wrong, so both layouts are tried and both fail. The error has to name the
  // two causes, since neither attempt alone tells which layout the file had.
  PeerSeal("seal", file_, TokensJSON("r", "a"), kOtherKey);
  const std::string before = ReadAll(file_);
  auto m = Manager();
  auto err = m->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error decrypting tokens (standard: error in decrypting data, err: message authentication failed, "
            "v4: error in decrypting data, err: message authentication failed)");
  EXPECT_EQ(m->GetTokens(), Tokens{});
  EXPECT_EQ(ReadAll(file_), before);
  EXPECT_FALSE(fs::exists(file_ + ".bad"));
  ASSERT_FALSE(m->SetAccessToken(context::Background(), "new"));
  // A store writes the manager's memory and does not merge with the file. After the failed load
  // that memory was empty, so the old "r" is gone and reporting is stored as an empty string.
  EXPECT_EQ(PeerOpen(file_), TokensJSON("", "new"));
  EXPECT_FALSE(fs::exists(file_ + ".bad"));
}

// Without a key (the hardware identity failed to load) every read and write
// fails, and the file stays as it was for the key that opens it.
TEST_F(TokenStore, WithoutAKeyTheFileStaysAsItWas) {
  fs::create_directories(Path("etc"));
  PeerSeal("seal", file_, TokensJSON("r", "a"), kKey);
  const std::string before = ReadAll(file_);
  auto m = Manager("");
  auto err = m->Load();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error decrypting tokens (standard: ")) << err.Message();
  // Encryption fails before the file is touched, so neither the bytes on disk nor the tokens in
  // memory may change.
  auto set = m->SetAccessToken(context::Background(), "new");
  ASSERT_TRUE(set);
  EXPECT_TRUE(set.Message().starts_with("error while encrypting, err: ")) << set.Message();
  EXPECT_EQ(m->GetTokens(), Tokens{});
  EXPECT_EQ(ReadAll(file_), before);
  EXPECT_FALSE(fs::exists(file_ + ".bad"));

  // Once the key is back, the same file reads.
  auto mended = Manager();
  ASSERT_FALSE(mended->Load());
  EXPECT_EQ(mended->GetTokens(), (Tokens{"r", "a"}));
}

TEST_F(TokenStore, LoadOutcomes) {
  // Seals with the project's own Encrypt, because these cases are about what surrounds or fills
  // the encrypted text and not about the cipher.
  auto sealed = [](const std::string& plain) { return vek::crypto::Encrypt(plain, kKey).value(); };
  struct Case {
    const char* name;
    std::string content;
    // Only the start of the message is compared, as the rest comes from the JSON or base64
    // decoder.
    std::string errPrefix;  // empty: success
    Tokens want;
    bool keptAside = false;  // else the file stays in place
  } cases[] = {
      {"empty file", "", "", {}},
      {"trailing line feed", sealed(TokensJSON("r", "a")) + "\n", "", {"r", "a"}},
      {"CRLF line breaks",
       [&] {
         // Puts one break inside the base64 text, after 10 characters, and one at its end, so
         // stripping only the end of the file would not be enough.
         std::string s = sealed(TokensJSON("r", "a"));
         return s.substr(0, 10) + "\r\n" + s.substr(10) + "\r\n";
       }(),
       "",
       {"r", "a"}},
      {"one token missing", sealed(R"({"access":"a"})"), "", {"", "a"}},
      {"plaintext is no JSON", sealed("not json"), "error unmarshalling tokens, err: ", {}, true},
      {"wrong member type", sealed(R"({"reporting":1})"), "error unmarshalling tokens, err: ", {}, true},
      {"not base64", "%%%%", "error decrypting tokens (standard: error in decoding base64 data, err: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(Path("etc"));
    std::ofstream(file_, std::ios::trunc) << c.content;
    auto m = Manager();
    auto err = m->Load();
    if (c.errPrefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.errPrefix)) << err.Message();
    }
    EXPECT_EQ(m->GetTokens(), c.want);
    // A file that opened but held no tokens is kept aside as it was; one
    // that did not open stays in place.
    if (c.keptAside) {
      EXPECT_FALSE(fs::exists(file_));
      EXPECT_EQ(ReadAll(file_ + ".bad"), c.content);
      // Each case asserts on the .bad file, so one left over would make the next case fail.
      fs::remove(file_ + ".bad");
    } else {
      EXPECT_EQ(ReadAll(file_), c.content);
      EXPECT_FALSE(fs::exists(file_ + ".bad"));
    }
  }

  fs::remove(file_);
  // A directory at the path exists but cannot be read, which must give an error, unlike the
  // missing file that loads as empty.
  fs::create_directories(file_);  // a directory cannot be read as the file
  auto err = Manager()->Load();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("error reading store, err: read file " + file_ + ": ")) << err.Message();
}

TEST_F(TokenStore, SettersStoreAndStartTheCallbacks) {
  Calls calls;
  auto m = Manager();
  m->OnReportingTokenChanged([&](const context::Context& ctx) { calls.Add(vek::ctxutil::GetRequestID(ctx)); });

  ASSERT_FALSE(m->SetAccessToken(Call("1"), "access-1"));
  // Setting the access token also starts the callbacks registered for the reporting token.
  EXPECT_EQ(calls.WaitFor(1), std::vector<std::string>{"1"});
  EXPECT_EQ(PeerOpen(file_), TokensJSON("", "access-1"));

  // The current access token again: nothing written, nothing started.
  fs::remove(file_);
  // The file was just removed, so its continued absence proves that an unchanged access token
  // returns success without a write.
  ASSERT_FALSE(m->SetAccessToken(Call("2"), "access-1"));
  EXPECT_FALSE(fs::exists(file_));

  // The reporting token is stored every time, the same one included, with a
  // new nonce at each write.
  ASSERT_FALSE(m->SetReportingToken(Call("3"), "rep"));
  const std::string first = ReadAll(file_);
  ASSERT_FALSE(m->SetReportingToken(Call("4"), "rep"));
  const std::string second = ReadAll(file_);
  EXPECT_NE(first, second);
  // 16 base64 characters carry 16 * 6 = 96 bits, which is exactly the 12-byte nonce at the start
  // of the file.
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  // The access token comes back although its file was deleted, because every store writes both
  // tokens from memory.
  EXPECT_EQ(PeerOpen(file_), TokensJSON("rep", "access-1"));
  auto seen = calls.WaitFor(3);
  // Runs started by different setter calls are not assumed to arrive in call order, so the ids are
  // sorted before the comparison. Id 2 must be absent.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "4"}));

  // Clearing both tokens leaves both members, empty.
  ASSERT_FALSE(m->SetReportingToken(Call("5"), ""));
  ASSERT_FALSE(m->SetAccessToken(Call("6"), ""));
  EXPECT_EQ(PeerOpen(file_), TokensJSON("", ""));
  EXPECT_EQ(m->GetTokens(), Tokens{});
  // Five runs for ids 1, 3, 4, 5 and 6. Clearing a token counts as a change like any other.
  EXPECT_EQ(calls.WaitFor(5).size(), 5u);
}

TEST_F(TokenStore, FailedStoreKeepsMemoryAndStartsNothing) {
  // Shared by both blocks, so the one check at the end covers the runs of both managers.
  Calls calls;
  {
    SCOPED_TRACE("key that is not hex");
    auto m = Manager("zz");
    m->OnReportingTokenChanged([&](const context::Context&) { calls.Add("bad key"); });
    auto err = m->SetReportingToken(Call("1"), "rep");
    EXPECT_EQ(err.Message(),
              "error while encrypting, err: error in decoding key, err: invalid hex byte 'z' at input byte 0");
    err = m->SetAccessToken(Call("2"), "acc");
    EXPECT_TRUE(err.Message().starts_with("error while encrypting, err: ")) << err.Message();
    EXPECT_EQ(m->GetTokens(), Tokens{});
    EXPECT_FALSE(fs::exists(file_));
  }
  {
    SCOPED_TRACE("file cannot be replaced");
    auto m = Manager();
    m->OnReportingTokenChanged([&](const context::Context& ctx) { calls.Add(vek::ctxutil::GetRequestID(ctx)); });
    ASSERT_FALSE(m->SetReportingToken(Call("ok"), "rep"));
    ASSERT_FALSE(m->SetAccessToken(Call("ok"), "acc"));
    fs::remove(file_);
    // A directory with an entry in it cannot be replaced by a file, so the write fails although
    // encryption succeeds.
    fs::create_directories(file_ + "/in-the-way");

    auto err = m->SetAccessToken(Call("x"), "acc-new");
    EXPECT_TRUE(err.Message().starts_with("error writing store, err: ")) << err.Message();
    err = m->SetReportingToken(Call("x"), "rep-new");
    EXPECT_TRUE(err.Message().starts_with("error writing store, err: ")) << err.Message();
    // Memory may change only after the file has been written. Otherwise callers would see tokens
    // that a restart would lose.
    EXPECT_EQ(m->GetTokens(), (Tokens{"rep", "acc"}));

    // Once the way is clear again, the next store works from the kept tokens.
    fs::remove_all(file_);
    ASSERT_FALSE(m->SetAccessToken(Call("ok"), "acc-2"));
    EXPECT_EQ(PeerOpen(file_), TokensJSON("rep", "acc-2"));
  }
  // The three runs belong to the three successful stores: "rep", "acc" and "acc-2". A run from a
  // failed store would show as "bad key" or "x".
  EXPECT_EQ(calls.WaitFor(3), (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST_F(TokenStore, ReportingTokenValidity) {
  // A token is valid only with three parts, a decodable JSON payload and a whole-number exp in the
  // future. The largest and smallest exp values sit at the ends of the signed 64-bit range, where
  // conversion to a finer unit such as nanoseconds would overflow and could flip the answer.
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  } cases[] = {
      {"empty", "", false},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjk5OTk5OTk5OTl9", false},
      {"four parts", JWT(R"({"exp":9999999999})") + ".x", false},
      {"payload not base64url", "a.!!!.c", false},
      {"payload not JSON", JWT("exp"), false},
      {"no exp", JWT(R"({"device_id":"d"})"), false},
      {"exp 0", JWT(R"({"exp":0})"), false},
      {"exp fractional", JWT(R"({"exp":9999999999.5})"), false},
      {"exp one second ago", TokenExpiringIn(-std::chrono::seconds(1)), false},
      {"exp negative", JWT(R"({"exp":-5})"), false},
      {"exp far below any time", JWT(R"({"exp":-9223372036854775807})"), false},
      {"exp in an hour", TokenExpiringIn(std::chrono::hours(1)), true},
      {"exp far beyond any time", JWT(R"({"exp":9223372036854775807})"), true},
  };
  auto m = Manager();
  for (const auto& c : cases) {
    // Storing succeeds for malformed tokens too; their validity is judged only when it is asked
    // for.
    ASSERT_FALSE(m->SetReportingToken(context::Background(), c.token));
    EXPECT_EQ(m->IsReportingTokenValid(), c.valid) << c.name;
  }
}

// One store has to run three callbacks in registration order on another thread, and the exception
// from the second must not stop the third.
TEST_F(TokenStore, CallbacksRunAsideInOrderAndOutliveAThrow) {
  Calls calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> firstThread;

  auto m = Manager();
  m->OnReportingTokenChanged([&, released](const context::Context& ctx) {
    // A promise can be set only once, so this callback allows for a single store in the test.
    firstThread.set_value(std::this_thread::get_id());
    // Bounded, so that a setter that waited for its callbacks fails the test
    // instead of hanging it.
    if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready) calls.Add("first never released");
    calls.Add("first " + vek::ctxutil::GetRequestID(ctx));
  });
  m->OnReportingTokenChanged([](const context::Context&) { throw std::runtime_error("callback broke"); });
  m->OnReportingTokenChanged(
      [&](const context::Context& ctx) { calls.Add("third " + vek::ctxutil::GetRequestID(ctx)); });

  const std::string token = TokenExpiringIn(std::chrono::hours(1));
  // The setter returns while the first callback still waits.
  ASSERT_FALSE(m->SetReportingToken(Call("req-7"), token));
  // The get() blocks until the first callback has started. That callback is still held at this
  // point, since release is set only on the next line.
  EXPECT_NE(firstThread.get_future().get(), std::this_thread::get_id());
  release.set_value();
  // The third callback records only after the second has thrown, so once two entries are here the
  // log can be checked for the exception.
  EXPECT_EQ(calls.WaitFor(2), (std::vector<std::string>{"first req-7", "third req-7"}));

  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["level"], "error");
  EXPECT_EQ(log[0]["msg"], "panic on onChangeTrigger");
  EXPECT_EQ(log[0]["recover"], "callback broke");
  EXPECT_EQ(log[0]["req_id"], "req-7");
  // The callbacks run because of a token change, but the token itself must not reach the log.
  EXPECT_EQ(ReadAll(Path("log/vek-admind.log")).find(token), std::string::npos);
}

// Checks that the write to disk and the update of memory happen as one step. If two setters could
// interleave between them, the file might end with one token and memory with another.
TEST_F(TokenStore, ConcurrentSettersKeepFileAndMemoryInStep) {
  auto m = Manager();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto v = std::to_string(t) + "-" + std::to_string(i);
        // Odd threads store access tokens such as "a1-0" and even ones reporting tokens such as
        // "r0-0", so both setters compete for the one file while the getters read.
        EXPECT_FALSE(t % 2 ? m->SetAccessToken(context::Background(), "a" + v)
                           : m->SetReportingToken(context::Background(), "r" + v));
        (void)m->GetTokens();
        (void)m->IsReportingTokenValid();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reread = Manager();
  ASSERT_FALSE(reread->Load());
  // Which thread's value wins is not fixed, so the reloaded tokens are compared with the first
  // manager's memory and not with constants.
  EXPECT_EQ(reread->GetTokens(), m->GetTokens());
}

}  // namespace
