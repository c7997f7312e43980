// The tunnel service's replies as the control client reads them: the status
// check of any status and body, and the base configuration that Get decodes.
// Any input is either accepted or refused with the client's own texts; a
// decoded configuration re-encodes to text that decodes and encodes to the
// same text (the first pass may drop an empty hosted-website list).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "cmd/vek-admind/httpclient/wgs/client.h"
#include "cmd/vek-admind/httpclient/wgs/wgs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto err = vek::wgs::parseResponse(context::Background(), "/tun/baseconfig", status, body);
  if ((status >= 200 && status <= 299) != !err) std::abort();
  if (err) {
    std::string prefix = "unexpected status " + std::to_string(status) + " from /tun/baseconfig: ";
    if (err.Message().rfind(prefix, 0) != 0) std::abort();
    if (auto* typed = err.As<vek::wgs::Error>(); typed && (typed->StatusCode != status || typed->Path != "/tun/baseconfig"))
      std::abort();
  }

  vek::wgs::BaseConfig cfg;
  if (json::Unmarshal(body, cfg)) return 0;
  auto text = json::Marshal(cfg);
  if (!text) std::abort();
  vek::wgs::BaseConfig again;
  if (json::Unmarshal(*text, again)) std::abort();
  auto twice = json::Marshal(again);
  if (!twice || *twice != *text) std::abort();
  return 0;
}
