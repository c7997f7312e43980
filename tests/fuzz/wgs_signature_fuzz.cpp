// The signature check of the control API over any "Authorization" value and
// any Date (the input's first line and the rest): parsing and the check never
// fail otherwise than by refusing, and a Date that parses is exactly the text
// that formatting its instant gives back (leap seconds aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/httpdate/httpdate.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vek::wgs;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string auth(in.substr(0, nl));
  std::string date(nl == std::string_view::npos ? "" : in.substr(nl + 1));

  auto t = parseHTTPDate(date);
  if (t && date.substr(23, 2) != "60" && httpdate::Format(*t) != date) std::abort();

  Headers headers = {{"Date", date}, {"Authorization", auth}, {"Host", "127.0.0.1:8119"}};
  auto params = parseSignature(headers);
  if (params) {
    if (params->signature.empty() || params->keyId.empty()) std::abort();
    if (params->algorithm != "hmac-sha1" && params->algorithm != "hmac-sha256") std::abort();
    (void)signingString(*params, "POST", "/tun/config?x=1", headers);
  }
  // A fixed clock: the outcome depends on the input alone.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{6};
  auto out = validateSignature("GET", "/tun/testme", headers, "Mn4bVc7xZl1kJh3gFd", now);
  if (!out.ok() && out.status != 400 && out.status != 403) std::abort();
  if (out.ok() && !params) std::abort();
  return 0;
}
