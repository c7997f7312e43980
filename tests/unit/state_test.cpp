#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "cmd/common/timeutil/timeutil.h"
#include "cmd/vek-admind/state/auth_state.h"
#include "cmd/vek-admind/state/ping_state.h"

namespace {

using vek::state::DoubleAuthData;
using vek::state::TokenResponse;
using namespace std::chrono_literals;

DoubleAuthData Record(const std::string& state) {
  DoubleAuthData d;
  d.AuthURL = "https://tp.example.test/authorize";
  d.LoginClientID = "login-client";
  d.LoginCodeChallenge = "challenge";
  d.State = state;
  d.LoginVerifier = "login-verifier";
  d.ExternalClientID = "ext-client";
  d.ExternalVerifier = "ext-verifier";
  d.ExternalRedirectURL = "http://127.0.0.1:8118/cb";
  d.TokenEndpoint = "https://tp.example.test/token";
  return d;
}

TEST(AuthState, IPCClients) {
  auto s = vek::state::NewAuthState();
  EXPECT_EQ(s->GetIPCClient("never"), std::nullopt);

  s->SaveIPCClient("st-1", "client-a");
  s->SaveIPCClient("st-1", "client-b");  // the second one wins
  s->SaveIPCClient("st-2", "client-c");
  EXPECT_EQ(s->GetIPCClient("st-1"), "client-b");
  EXPECT_EQ(s->GetIPCClient("st-2"), "client-c");

  s->DeleteIPCClient("st-1");
  s->DeleteIPCClient("never");  // harmless
  EXPECT_EQ(s->GetIPCClient("st-1"), std::nullopt);
  EXPECT_EQ(s->GetIPCClient("st-2"), "client-c");
  // The two maps are apart: a double-auth record of that state is another entry.
  EXPECT_EQ(s->GetDoubleAuth("st-2"), std::nullopt);
}

TEST(AuthState, DoubleAuthRecords) {
  auto s = vek::state::NewAuthState();
  EXPECT_EQ(s->GetDoubleAuth("st-1"), std::nullopt);

  DoubleAuthData in = Record("st-1");
  in.IPCClientID = "from-payload";  // the service sets its own
  s->SaveDoubleAuth(in, "client-a");
  auto got = s->GetDoubleAuth("st-1");
  ASSERT_TRUE(got);
  DoubleAuthData want = Record("st-1");
  want.IPCClientID = "client-a";
  EXPECT_EQ(*got, want);

  // A copy: changing it does not change the stored record.
  got->SavedCode = "code";
  EXPECT_EQ(s->GetDoubleAuth("st-1")->SavedCode, "");

  // Saving the state again replaces the whole record.
  DoubleAuthData next = Record("st-1");
  next.SavedCode = "code-1";
  next.ExternalTokens = {"at", 3600, "it", "Bearer"};
  s->SaveDoubleAuth(next, "client-b");
  next.IPCClientID = "client-b";
  EXPECT_EQ(s->GetDoubleAuth("st-1"), next);

  s->DeleteDoubleAuth("st-1");
  EXPECT_EQ(s->GetDoubleAuth("st-1"), std::nullopt);
}

TEST(AuthState, DoubleAuthJSON) {
  DoubleAuthData d = Record("st-1");
  d.IPCClientID = "client-a";
  EXPECT_EQ(*json::Marshal(d),
            R"({"authUrl":"https://tp.example.test/authorize","loginClientId":"login-client",)"
            R"("loginCodeChallenge":"challenge","state":"st-1","loginVerifier":"login-verifier",)"
            R"("externalClientId":"ext-client","externalVerifier":"ext-verifier",)"
            R"("externalRedirectUrl":"http://127.0.0.1:8118/cb",)"
            R"("externalTokens":{"access_token":"","expires_in":0,"id_token":"","token_type":""},)"
            R"("tokenEndpoint":"https://tp.example.test/token"})");

  d.SavedCode = "saved";
  d.SbxCode = "sbx";
  d.ExternalTokens = {"at", 3600, "it", "Bearer"};
  std::string text = *json::Marshal(d);
  EXPECT_NE(text.find(R"("state":"st-1","savedCode":"saved","sbxCode":"sbx","loginVerifier")"), std::string::npos)
      << text;
  const std::string tokens =
      R"("externalTokens":{"access_token":"at","expires_in":3600,"id_token":"it","token_type":"Bearer"})";
  EXPECT_NE(text.find(tokens), std::string::npos)
      << text;

  // Decoding a payload never takes the client id from it.
  DoubleAuthData back;
  ASSERT_FALSE(json::Unmarshal(R"({"IPCClientID":"x","state":"st-9","externalTokens":{"expires_in":60}})", back));
  EXPECT_EQ(back.IPCClientID, "");
  EXPECT_EQ(back.State, "st-9");
  EXPECT_EQ(back.ExternalTokens.expires_in, 60);
}

// The login state forgets entries after their time-to-live and holds at most
// a bounded number and size of them, dropping the oldest first.
TEST(AuthState, Bounds) {
  auto now = vek::timeutil::BootClock::time_point(1h);
  vek::state::AuthStateLimits limits;
  limits.ttl = 10min;
  limits.max_entries = 3;
  limits.max_bytes = 1000;
  limits.max_entry_bytes = 400;
  limits.now = [&] { return now; };
  auto s = vek::state::NewAuthState(limits);

  // Time-to-live: still there at the limit, gone after it, and a new save
  // of the same state starts its time again.
  ASSERT_TRUE(s->SaveIPCClient("ttl", "c"));
  ASSERT_TRUE(s->SaveDoubleAuth(Record("ttl"), "c"));
  now += 10min;
  EXPECT_EQ(s->GetIPCClient("ttl"), "c");
  EXPECT_TRUE(s->GetDoubleAuth("ttl"));
  now += 1ns;
  EXPECT_EQ(s->GetIPCClient("ttl"), std::nullopt);
  EXPECT_EQ(s->GetDoubleAuth("ttl"), std::nullopt);
  ASSERT_TRUE(s->SaveIPCClient("ttl", "c2"));
  now += 9min;
  EXPECT_EQ(s->GetIPCClient("ttl"), "c2");

  // Count: the fourth entry pushes out the oldest; saving an entry again
  // makes it the newest.
  for (const char* st : {"a", "b"}) {
    now += 1s;
    ASSERT_TRUE(s->SaveIPCClient(st, "c"));
  }
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("ttl", "c3"));  // ttl is now newer than a and b
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("d", "c"));
  EXPECT_EQ(s->GetIPCClient("a"), std::nullopt);
  for (const char* st : {"b", "ttl", "d"}) EXPECT_TRUE(s->GetIPCClient(st)) << st;

  // Size: an entry larger than one entry may be is refused and changes
  // nothing; big entries push out old ones until the total fits.
  EXPECT_FALSE(s->SaveIPCClient("huge", std::string(400, 'x')));
  EXPECT_EQ(s->GetIPCClient("huge"), std::nullopt);
  for (const char* st : {"b", "ttl", "d"}) EXPECT_TRUE(s->GetIPCClient(st)) << st;
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("big1", std::string(390, 'x')));
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("big2", std::string(390, 'x')));
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("big3", std::string(390, 'x')));
  EXPECT_EQ(s->GetIPCClient("big1"), std::nullopt) << "three big entries exceed the total";
  EXPECT_TRUE(s->GetIPCClient("big2"));
  EXPECT_TRUE(s->GetIPCClient("big3"));
  // Deleting gives the room back.
  s->DeleteIPCClient("big2");
  s->DeleteIPCClient("big3");
  now += 1s;
  ASSERT_TRUE(s->SaveIPCClient("big4", std::string(390, 'x')));
  ASSERT_TRUE(s->SaveIPCClient("big5", std::string(390, 'x')));
  EXPECT_TRUE(s->GetIPCClient("big4"));

  DoubleAuthData large = Record("large");
  large.AuthURL = std::string(500, 'u');
  EXPECT_FALSE(s->SaveDoubleAuth(large, "c"));
  EXPECT_EQ(s->GetDoubleAuth("large"), std::nullopt);
}

// A flood of sign-ins that never come back leaves the default bounds.
TEST(AuthState, FloodStaysBounded) {
  auto s = vek::state::NewAuthState();
  vek::state::AuthStateLimits defaults;
  for (size_t i = 0; i < 3 * defaults.max_entries; ++i) {
    std::string st = "flood-" + std::to_string(i);
    ASSERT_TRUE(s->SaveIPCClient(st, "client"));
    ASSERT_TRUE(s->SaveDoubleAuth(Record(st), "client"));
  }
  size_t kept = 0, keptRecords = 0;
  for (size_t i = 0; i < 3 * defaults.max_entries; ++i) {
    std::string st = "flood-" + std::to_string(i);
    kept += s->GetIPCClient(st).has_value();
    keptRecords += s->GetDoubleAuth(st).has_value();
  }
  EXPECT_EQ(kept, defaults.max_entries);
  EXPECT_EQ(keptRecords, defaults.max_entries);
  EXPECT_TRUE(s->GetIPCClient("flood-" + std::to_string(3 * defaults.max_entries - 1)));
  EXPECT_FALSE(s->GetIPCClient("flood-0"));
}

TEST(AuthState, ConcurrentUse) {
  auto s = vek::state::NewAuthState();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string st = "st-" + std::to_string(t) + "-" + std::to_string(i);
        s->SaveIPCClient(st, "c");
        s->SaveDoubleAuth(Record(st), "c");
        EXPECT_EQ(s->GetIPCClient(st), "c");
        EXPECT_TRUE(s->GetDoubleAuth(st));
        if (i % 2) {
          s->DeleteIPCClient(st);
          s->DeleteDoubleAuth(st);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->GetIPCClient("st-3-198"), "c");
  EXPECT_EQ(s->GetIPCClient("st-3-199"), std::nullopt);
}

TEST(PingState, ExpiresAfterTTL) {
  using Clock = vek::timeutil::BootClock;
  Clock::time_point now = Clock::time_point(100h);
  auto p = vek::state::NewPingState(1h, [&] { return now; });

  EXPECT_TRUE(p->Expired());  // before the first ping the application counts as away
  p->MarkPing();
  EXPECT_FALSE(p->Expired());
  now += 1h;
  EXPECT_FALSE(p->Expired());  // exactly the ttl is not longer than it
  now += 1ns;
  EXPECT_TRUE(p->Expired());
  p->MarkPing();
  EXPECT_FALSE(p->Expired());
}

TEST(PingState, RealClock) {
  auto p = vek::state::NewPingState(1h);
  EXPECT_TRUE(p->Expired());
  p->MarkPing();
  EXPECT_FALSE(p->Expired());
}

}  // namespace
