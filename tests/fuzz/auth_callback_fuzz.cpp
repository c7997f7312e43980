// The login callback's reading of a request target: any target either parses
// or is refused, a parsed state and code are what the query holds, and the
// whole callback always answers a redirect or the failure page.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/internal/auth/auth.h"

namespace {

namespace http = boost::beast::http;

class okAuthAPI final : public vek::trustprovider::AuthAPI {
 public:
  Result<vek::trustprovider::TokenResponse> TradeCodeForTokens(const context::Context&, const std::string&,
                                                               const vek::trustprovider::TradeCodeForTokensRequest&) override {
    return vek::trustprovider::TokenResponse{"a", 1, "i", "Bearer"};
  }
};

class okSender final : public vek::auth::Sender {
 public:
  errors::Error Send(const context::Context&, const std::string&, const std::string&, const json::Value&) override {
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  auto uri = vek::auth::ParseCallbackURI(target);
  if (uri && (!uri->state.empty() || !uri->code.empty()) && target.find_first_of("?#") == std::string_view::npos) {
    std::abort();  // a value without any query
  }

  // The settings are never loaded or written: only their in-memory parts are read.
  static auto settings = vek::config::NewAdminConfigManager("/nonexistent/vek-admind.json", nullptr);
  auto store = vek::state::NewAuthState();
  vek::state::DoubleAuthData rec;
  rec.State = "double";
  rec.AuthURL = "https://tp.test/authorize";
  rec.TokenEndpoint = "https://tp.test/token";
  (void)store->SaveDoubleAuth(rec, "app");
  (void)store->SaveIPCClient("reg", "app");
  vek::auth::CallbackHandler handler(store, std::make_shared<okAuthAPI>(), settings, std::make_shared<okSender>());

  vek::api::Request r;
  r.method(http::verb::get);
  r.version(11);
  try {
    r.target(boost::beast::string_view(target.data(), target.size()));
  } catch (...) {
    return 0;
  }
  vek::api::Response w;
  w.result(http::status::ok);
  handler.ServeHTTP(context::Background(), r, w);
  const int status = w.result_int();
  if (status == 302) {
    if (w[http::field::location].empty()) std::abort();
  } else if (status != 200 || w[http::field::content_type] != "text/html") {
    std::abort();  // the failure page answers 200
  }
  return 0;
}
