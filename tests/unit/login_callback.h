// The service's own login callback for tests of the loopback routes, and a
// sender that keeps the events the callback pushes to a desktop application.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "cmd/vek-admind/api/api.h"
#include "cmd/vek-admind/config/admin_config.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/trustprovider/trustprovider.h"
#include "cmd/vek-admind/internal/auth/auth.h"
#include "cmd/vek-admind/state/auth_state.h"

namespace testutil {

// Keeps each event as "<instance id> <event> <data JSON>".
class RecordingSender final : public vek::auth::Sender {
 public:
  errors::Error Send(const context::Context&, const std::string& id, const std::string& event,
                     const json::Value& data) override {
    std::lock_guard g(mu_);
    sent_.push_back(id + " " + event + " " + json::Dump(data));
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// The callback that the service serves on "/", built as the service builds
// it: over the state store, the trust provider's token exchange (with the
// settings and tokens) and the IPC sender.
inline std::shared_ptr<vek::api::CallbackHandler> NewLoginCallback(
    std::shared_ptr<vek::config::AdminConfigManager> settings, std::shared_ptr<vek::config::TokenManager> tokens,
    std::shared_ptr<vek::auth::Sender> sender,
    std::shared_ptr<vek::state::AuthState> store = vek::state::NewAuthState()) {
  auto exchange = vek::trustprovider::NewAuthAPI(settings, std::move(tokens), "ua-test");
  return vek::auth::NewCallbackHandler(std::move(store), std::move(exchange), std::move(settings), std::move(sender));
}

}  // namespace testutil
