#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "cmd/vekwgs/reply.h"
#include "cmd/vekwgs/signature.h"
#include "base/context/context.h"
#include "base/exec/exec.h"
#include "base/fileutil/fileutil.h"
#include "tests/unit/test_util.h"

namespace {

using vek::wgs::Headers;
using namespace std::chrono_literals;

const std::string kKey = "Ab3dEf6hIj9kLm2nOp";  // 18 characters
const std::string kDate = "Tue, 15 Dec 2026 06:00:00 GMT";
const auto kNow = testutil::UTCTime(2026, 12, 15, 6, 0, 0);

// The base64 HMAC of text made by openssl, not by the code under test.
std::string OpensslSign(const std::string& digest, const std::string& key, const std::string& text) {
  testutil::TempDir dir("wgs-sig");
  std::string in = (dir.path() / "text").string(), mac = (dir.path() / "mac").string();
  EXPECT_FALSE(fileutil::WriteFileAtomic(in, text));
  auto r = exec::Run(context::Background(), "openssl", {"dgst", "-" + digest, "-hmac", key, "-binary", "-out", mac, in});
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  auto b64 = exec::Run(context::Background(), "base64", {"-w0", mac});
  if (!b64) {
    ADD_FAILURE() << b64.error().Message();
    return {};
  }
  return b64->stdout_data;
}

// The Authorization header the administration service sends.
std::string AdminAuthorization(const std::string& sig, const std::string& alg = "hmac-sha256") {
  return "Signature keyId=\"KeyId\",algorithm=\"" + alg + "\",headers=\"date\",signature=\"" + sig + "\"";
}

struct Case {
  std::string name;
  Headers headers;
  std::chrono::system_clock::time_point now = kNow;
  int status;
  std::string description;  // checked when not empty
};

TEST(WgsSignature, TableAgainstOpensslSigner) {
  const std::string sig256 = OpensslSign("sha256", kKey, "date: " + kDate);
  const std::string sig1 = OpensslSign("sha1", kKey, "date: " + kDate);
  const std::string wrongKey = OpensslSign("sha256", "Xb3dEf6hIj9kLm2nOp", "date: " + kDate);
  const std::string target = "(request-target): post /tun/config?x=1\ndate: " + kDate;
  const std::string sigTarget = OpensslSign("sha256", kKey, target);
  const std::string staleDate = "Tue, 15 Dec 2026 05:54:59 GMT";
  const std::string sigStale = OpensslSign("sha256", kKey, "date: " + staleDate);
  ASSERT_FALSE(sig256.empty());

  std::vector<Case> cases = {
      {"admin form", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256)}}, kNow, 0, ""},
      {"sha1 scheme", {{"date", kDate}, {"Authorization", AdminAuthorization(sig1, "hmac-sha1")}}, kNow, 0, ""},
      {"Signature header, request-target",
       {{"Date", kDate},
        {"Signature", "keyId=\"k\",algorithm=\"hmac-sha256\",headers=\"(request-target) Date\",signature=\"" +
                          sigTarget + "\""}},
       kNow, 0, ""},
      {"Authorization without prefix",
       {{"Date", kDate},
        {"Authorization", "keyId=\"KeyId\",algorithm=\"hmac-sha256\",headers=\"date\",signature=\"" + sig256 + "\""}},
       kNow, 0, ""},
      {"Date 5 minutes old", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256)}}, kNow + 5min, 0, ""},
      {"missing header", {{"Date", kDate}}, kNow, 400, "No Signature header found in request"},
      {"malformed: no signature", {{"Date", kDate}, {"Authorization", "Signature garbage"}}, kNow, 400,
       "Missing signature"},
      {"missing keyId",
       {{"Date", kDate}, {"Authorization", "Signature algorithm=\"hmac-sha256\",headers=\"date\",signature=\"x\""}},
       kNow, 400, "Missing keyId"},
      {"missing algorithm", {{"Date", kDate}, {"Authorization", "Signature keyId=\"k\",headers=\"date\",signature=\"x\""}},
       kNow, 400, "Missing algorithm"},
      {"unexpected parameter",
       {{"Date", kDate},
        {"Authorization", "Signature keyId=\"KeyId\",created=\"1\",algorithm=\"hmac-sha256\",headers=\"date\","
                          "signature=\"" + sig256 + "\""}},
       kNow, 400, "Unexpected key in signature 'created'"},
      {"unsupported algorithm", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256, "rsa-sha256")}}, kNow,
       400, "Unknown Algorithm"},
      {"wrong key", {{"Date", kDate}, {"Authorization", AdminAuthorization(wrongKey)}}, kNow, 403, ""},
      {"sha1 label over sha256 mac", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256, "hmac-sha1")}},
       kNow, 403, ""},
      {"date not signed",
       {{"Date", kDate},
        {"Signature", "keyId=\"k\",algorithm=\"hmac-sha256\",headers=\"(request-target)\",signature=\"" +
                          OpensslSign("sha256", kKey, "(request-target): post /tun/config?x=1") + "\""}},
       kNow, 403, ""},
      {"Date header missing", {{"Authorization", AdminAuthorization(sig256)}}, kNow, 403, ""},
      {"stale Date", {{"Date", staleDate}, {"Authorization", AdminAuthorization(sigStale)}}, kNow, 403, ""},
      {"future Date", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256)}}, kNow - 5min - 1s, 403, ""},
      {"replayed hours later", {{"Date", kDate}, {"Authorization", AdminAuthorization(sig256)}}, kNow + 3h, 403, ""},
  };
  for (const auto& c : cases) {
    auto out = vek::wgs::validateSignature("POST", "/tun/config?x=1", c.headers, kKey, c.now);
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.description;
    EXPECT_EQ(out.code, c.status == 0 ? 0 : vek::wgs::kErrBadRequest) << c.name;
    EXPECT_EQ(out.ok(), c.status == 0) << c.name;
    if (!c.description.empty()) {
      EXPECT_EQ(out.description, c.description) << c.name;
    }
  }
}

TEST(WgsSignature, HeaderNamesMatchWithoutCaseAndFirstValueCounts) {
  const std::string sig = OpensslSign("sha256", kKey, "date: " + kDate);
  Headers h = {{"DATE", kDate}, {"date", "Mon, 14 Dec 2026 06:00:00 GMT"}, {"authorization", AdminAuthorization(sig)}};
  EXPECT_TRUE(vek::wgs::validateSignature("GET", "/tun/baseconfig", h, kKey, kNow).ok());
}

TEST(WgsSignature, HTTPDate) {
  auto t = vek::wgs::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, testutil::UTCTime(1994, 11, 6, 8, 49, 37));
  for (const char* bad : {"Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT", "",
                          // Well formed, but beyond what the clock holds.
                          "Sun, 06 Nov 9307 08:49:37 GMT", "Tue, 06 Nov 1601 08:49:37 GMT"}) {
    EXPECT_FALSE(vek::wgs::parseHTTPDate(bad)) << bad;
  }
  EXPECT_TRUE(vek::wgs::parseHTTPDate("Wed, 06 Nov 2261 08:49:37 GMT"));
}

TEST(WgsReply, EncodesInDeclaredOrderWithEscapes) {
  auto r = vek::wgs::bldJSONError(vek::wgs::kErrTrustedNetwork, "a<b>&c");
  EXPECT_EQ(vek::wgs::jsonReplyBody(json::ToValue(r)),
            "{\"request_id\":\"\",\"error_code\":3006,\"error_description\":\"a\\u003cb\\u003e\\u0026c\",\"data\":null}\n");
  r.metadata.emplace().IPToResolvedCNAMEArray.push_back({"10.0.0.1", "a.example."});
  EXPECT_EQ(json::Dump(json::ToValue(r)),
            "{\"request_id\":\"\",\"error_code\":3006,\"error_description\":\"a\\u003cb\\u003e\\u0026c\",\"data\":null,"
            "\"metadata\":{\"IPToResolvedCNAMEArray\":[{\"IP\":\"10.0.0.1\",\"ResolvedCNAME\":\"a.example.\"}]}}");
}

}  // namespace
