/*
 * Checks HTTP requests signed with an HMAC over chosen headers. Control runs from parseSignature,
 * which reads the parameters, through signingString, which rebuilds the signed text, to
 * checkSignature, which recomputes the MAC and then compares the Date with the time the caller
 * passes in. The first failing step ends the check and its outcome carries the reason.
 * validateSignature adds logging to that. No state is kept here between calls.
 */
#include "cmd/vekwgs/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <optional>

#include "base/encoding/encoding.h"
#include "cmd/vekwgs/logging.h"
#include "cmd/vekwgs/reply.h"

namespace vek::wgs {
namespace {

// The casts matter because std::tolower is undefined for negative values, which a plain char above
// 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first value of the header name, or nullopt when the request lacks it.
std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  // The view returned borrows from headers, so it must not outlive them.
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses `name="value"` pairs (name of word characters); whatever stands
// between pairs is skipped.
Result<SignatureParams> parseParams(std::string_view in) {
  SignatureParams p;
  bool haveAlgorithm = false;
  size_t i = 0;
  while (i < in.size()) {
    if (!isWord(in[i])) {
      ++i;
      continue;
    }
    size_t s = i, e = i;
    while (e < in.size() && isWord(in[e])) ++e;
    size_t close = std::string_view::npos;
    // The test on e + 1 keeps both lookups inside the input. An unterminated quote leaves close at
    // npos, so the word is skipped like any other stray word.
    if (e + 1 < in.size() && in[e] == '=' && in[e + 1] == '"') close = in.find('"', e + 2);
    if (close == std::string_view::npos) {
      // Moving to e always advances, since in[s] is a word character. This is how a bare word such
      // as Signature in front of keyId="k" is passed over.
      i = e;
      continue;
    }
    std::string_view name = in.substr(s, e - s), value = in.substr(e + 2, close - e - 2);
    i = close + 1;
    if (name == "keyId") {
      p.keyId = value;
    } else if (name == "algorithm") {
      if (value != "hmac-sha1" && value != "hmac-sha256") return Fail(errors::New("Unknown Algorithm"));
      p.algorithm = value;
      haveAlgorithm = true;
    } else if (name == "headers") {
      // A repeated headers parameter replaces the earlier list, just as the last keyId, algorithm
      // or signature wins.
      p.headers.clear();
      std::string all = lower(value);
      size_t start = 0;
      for (;;) {
        // Splits on single spaces: "date host" gives two names, while two spaces in a row give an
        // empty name between them.
        size_t sp = all.find(' ', start);
        p.headers.push_back(all.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
      }
    } else if (name == "signature") {
      p.signature = value;
    } else {
      return Fail(errors::Errorf("Unexpected key in signature '{}'", name));
    }
  }
  // An empty value counts as missing here, so keyId="" is refused too.
  if (p.signature.empty()) return Fail(errors::New("Missing signature"));
  if (p.keyId.empty()) return Fail(errors::New("Missing keyId"));
  if (!haveAlgorithm) return Fail(errors::New("Missing algorithm"));
  return p;
}

int monthIndex(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Accepts no sign or space, and an empty view gives 0. There is no overflow check: callers pass at
// most four characters.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The specific reason goes only into the last field, which is logged; the message beside it is the
// same for each refusal.
SignatureOutcome refuse(std::string why) {
  return {403, kErrBadRequest, "Signature verification failed", std::move(why)};
}

}  // namespace

Result<SignatureParams> parseSignature(const Headers& headers) {
  // A Signature header settles the matter even if it fails to parse; Authorization is read only
  // when it is absent.
  if (auto s = header(headers, "Signature")) return parseParams(*s);
  if (auto a = header(headers, "Authorization")) {
    std::string_view v = *a;
    if (v.starts_with("Signature ")) v.remove_prefix(10);
    return parseParams(v);
  }
  return Fail(errors::New("No Signature header found in request"));
}

// Builds one line per listed name, in the order listed, with no newline at the end. For POST,
// target /a and the names (request-target) and date, it gives "(request-target): post /a", a
// newline, then "date: " and the value.
Result<std::string> signingString(const SignatureParams& params, std::string_view method, std::string_view target,
                                  const Headers& headers) {
  std::string out;
  for (size_t i = 0; i < params.headers.size(); ++i) {
    const std::string& name = params.headers[i];
    if (i > 0) out += '\n';
    if (name == "(request-target)") {
      out += "(request-target): " + lower(method) + " " + std::string(target);
      continue;
    }
    auto v = header(headers, name);
    if (!v || v->empty()) return Fail(errors::Errorf("missing required header '{}'", name));
    out += name + ": " + std::string(*v);
  }
  return out;
}

Result<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  auto bad = [&] { return Fail(errors::Errorf("invalid HTTP date \"{}\"", t)); };
  // The length test must come first: it keeps the fixed offsets below within the text.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return bad();
  auto day = digits(t.substr(5, 2)), year = digits(t.substr(12, 4)), h = digits(t.substr(17, 2)),
       mi = digits(t.substr(20, 2)), s = digits(t.substr(23, 2));
  int mo = monthIndex(t.substr(8, 3));
  // Second 60 admits a leap second; 23:59:60 comes out as midnight of the next day.
  if (!day || !year || !h || !mi || !s || mo == 0 || *h > 23 || *mi > 59 || *s > 60) return bad();
  namespace c = std::chrono;
  c::year_month_day ymd{c::year{*year}, c::month{static_cast<unsigned>(mo)}, c::day{static_cast<unsigned>(*day)}};
  // Catches days the month lacks, such as 30 Feb, before the conversion to a day count.
  if (!ymd.ok()) return bad();
  c::sys_days days{ymd};
  // c_encoding counts from Sunday as 0, which is the order of kDays, so the named weekday must
  // agree with the date.
  if (c::weekday{days}.c_encoding() >= kDays.size() || kDays[c::weekday{days}.c_encoding()] != t.substr(0, 3))
    return bad();
  // Whole seconds hold any four-digit year, so the range test can run before the cast to the
  // clock's finer unit, which could overflow.
  const c::sys_seconds at = days + c::hours{*h} + c::minutes{*mi} + c::seconds{*s};
  // The clock's own range (about 1678 to 2262): a year beyond it is no
  // date the clock can be compared with.
  if (at < c::ceil<c::seconds>(c::system_clock::time_point::min()) ||
      at > c::floor<c::seconds>(c::system_clock::time_point::max()))
    return bad();
  return c::time_point_cast<c::system_clock::duration>(at);
}

SignatureOutcome checkSignature(std::string_view method, std::string_view target, const Headers& headers,
                                std::string_view key, std::chrono::system_clock::time_point now) {
  auto params = parseSignature(headers);
  if (!params) return {400, kErrBadRequest, params.error().Message(), params.error().Message()};
  bool hasDate = false;
  // Requiring date among the signed names ties the Date to the MAC. It also guarantees that the
  // header exists when it is dereferenced below, because signingString fails on an absent one.
  for (const auto& h : params->headers) hasDate = hasDate || h == "date";
  if (!hasDate) return refuse("the signed headers do not include date");
  auto text = signingString(*params, method, target, headers);
  if (!text) return refuse(text.error().Message());

  // parseParams lets just two algorithm names through, so the other branch can only mean
  // hmac-sha256.
  const EVP_MD* md = params->algorithm == "hmac-sha1" ? EVP_sha1() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text->data()),
           text->size(), mac, &macLen) == nullptr)
    return refuse("cannot compute the HMAC");
  std::string want = encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), macLen));
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. It
  // takes the same time wherever the bytes differ, so timing does not reveal how much of a guess
  // matched.
  if (want.size() != params->signature.size() ||
      CRYPTO_memcmp(want.data(), params->signature.data(), want.size()) != 0)
    return refuse("signature mismatch");

  // A valid signature over an old Date must not authorise the request again.
  auto date = parseHTTPDate(*header(headers, "date"));
  if (!date) return refuse(date.error().Message());
  // Subtracting the smaller from the larger bounds dates in the future as well as the past. A skew
  // of exactly kMaxDateSkew still passes.
  auto skew = *date > now ? *date - now : now - *date;
  if (skew > kMaxDateSkew) return refuse("the request's Date is more than 5 minutes away from the clock");
  return {};
}

void logSignatureFailure(const SignatureOutcome& out) {
  if (out.ok()) return;
  // Any local user can send these: a flood is one entry and its count.
  if (out.status == 400) PerEpisode().Error("Signature retrieval failed, err:%s", out.why);
  else PerEpisode().Error("Signature verification failed, err:%s", out.why);
}

// checkSignature itself logs nothing, so this is the entry point that leaves a trace of a failure.
SignatureOutcome validateSignature(std::string_view method, std::string_view target, const Headers& headers,
                                   std::string_view key, std::chrono::system_clock::time_point now) {
  SignatureOutcome out = checkSignature(method, target, headers, key, now);
  logSignatureFailure(out);
  return out;
}

}  // namespace vek::wgs
