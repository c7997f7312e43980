#include "cmd/vek-admind/config/token_manager.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/config/load_guard.h"
#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/store/store.h"
#include "cmd/vek-admind/utils/utils.h"

namespace vek::config {
namespace {

// What the manager shares with the threads that run the change callbacks, so
// that a callback still running does not outlive the data it reads.
struct sharedState {
  std::shared_mutex mu;  // guards tokens and onChange
  Tokens tokens;
  std::vector<TokenChangeCallback> onChange;
};

// The reporting token is valid while its payload decodes, carries a non-zero
// "exp" and nowMs (Unix milliseconds, 0 meaning now) lies before exp.
bool isValid(const std::string& token, int64_t nowMs) {
  if (nowMs == 0) {
    nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  }
  auto claims = utils::ParseJWTPayload(token);
  if (!claims || claims->exp == 0) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1000;
  if (claims->exp > kMax) return true;   // beyond any representable time
  if (claims->exp < kMin) return false;  // before any representable time
  return nowMs < claims->exp * 1000;
}

// Runs every callback in registration order, outside the lock. A callback
// that throws is stopped there and the next one runs.
void onChangeTrigger(sharedState& s, const context::Context& ctx) {
  std::vector<TokenChangeCallback> callbacks;
  {
    std::shared_lock lk(s.mu);
    callbacks = s.onChange;
  }
  for (auto& cb : callbacks) {
    try {
      cb(ctx);
    } catch (const std::exception& e) {
      logger::ServerLogger()->Error(ctx, "panic on onChangeTrigger", {logger::String("recover", e.what())});
    } catch (...) {
      logger::ServerLogger()->Error(ctx, "panic on onChangeTrigger", {logger::String("recover", "unknown exception")});
    }
  }
}

class tokenManager final : public TokenManager {
 public:
  tokenManager(std::string path, std::string keyHex)
      : state_(std::make_shared<sharedState>()),
        path_(path),
        store_(std::move(path), store::kSecretFileMode, store::Sensitivity::kSecret),
        keyHex_(std::move(keyHex)) {}

  Tokens GetTokens() const override {
    std::shared_lock lk(state_->mu);
    return state_->tokens;
  }

  bool IsReportingTokenValid() const override {
    std::string reporting;
    {
      std::shared_lock lk(state_->mu);
      reporting = state_->tokens.reporting;
    }
    return isValid(reporting, 0);
  }

  errors::Error Load() override {
    auto err = loadFile();
    if (!err) {
      std::unique_lock lk(state_->mu);
      loadGuard_.Loaded();
    }
    return err;
  }

  errors::Error loadFile() {
    const auto ctx = context::Background();
    auto data = store_.Read();
    if (!data) {
      if (data.error().Is(store::ErrNotExist)) return {};
      return failed(errors::Errorf("error reading store, err: {}", data.error()));
    }
    if (data->empty()) return {};
    // Tokens in the clear must not stay on disk.
    if (auto v = json::Parse(*data); v && (v->is_object() || v->is_null())) {
      (void)store_.Delete();
      return {};
    }

    bool legacy = false;
    auto plain = crypto::Decrypt(*data, keyHex_);
    if (!plain) {
      auto v4 = crypto::DecryptV4(*data, keyHex_);
      // A key that is missing or not the one the file was sealed with (the
      // hardware identity failed to load, or was replaced) is no fault of
      // the file: it stays where it is, for the key that opens it.
      if (!v4) return errors::Errorf("error decrypting tokens (standard: {}, v4: {})", plain.error(), v4.error());
      legacy = true;
      plain = std::move(v4);
      logger::ServerLogger()->Info(ctx, "tokens file is legacy v4 format", {logger::String("path", path_)});
    }

    Tokens t;
    if (auto err = json::Unmarshal(*plain, t)) return failed(errors::Errorf("error unmarshalling tokens, err: {}", err));
    {
      std::unique_lock lk(state_->mu);
      state_->tokens = std::move(t);
    }

    if (legacy) {
      logger::ServerLogger()->Info(ctx, "migrating legacy v4 tokens to standard format",
                                   {logger::String("path", path_)});
      if (auto err = migrate(ctx)) {
        logger::ServerLogger()->Error(ctx, "failed to migrate tokens", {logger::Error(err)});
      }
    }
    return {};
  }

  void OnReportingTokenChanged(TokenChangeCallback callback) override {
    std::unique_lock lk(state_->mu);
    state_->onChange.push_back(std::move(callback));
  }

  errors::Error SetAccessToken(const context::Context& ctx, const std::string& token) override {
    {
      std::unique_lock lk(state_->mu);
      if (token == state_->tokens.access) return {};
      if (auto err = save(state_->tokens.reporting, token)) return err;
      state_->tokens.access = token;
    }
    startTrigger(ctx);
    return {};
  }

  errors::Error SetReportingToken(const context::Context& ctx, const std::string& token) override {
    {
      std::unique_lock lk(state_->mu);
      if (auto err = save(token, state_->tokens.access)) return err;
      state_->tokens.reporting = token;
    }
    startTrigger(ctx);
    return {};
  }

 private:
  // A file that could not be read or held no tokens is kept aside, never
  // written over.
  errors::Error failed(errors::Error err) {
    std::unique_lock lk(state_->mu);
    return loadGuard_.Failed(path_, std::move(err));
  }

  // Encrypts and writes both tokens; the caller holds the write lock.
  errors::Error save(const std::string& reporting, const std::string& access) const {
    if (auto err = loadGuard_.CheckWrite(path_)) return errors::Errorf("error writing store, err: {}", err);
    auto data = json::Marshal(Tokens{reporting, access});
    if (!data) return errors::Errorf("error marshalling tokens, err: {}", data.error());
    auto sealed = crypto::Encrypt(*data, keyHex_);
    if (!sealed) return errors::Errorf("error while encrypting, err: {}", sealed.error());
    if (auto err = store_.Write(*sealed)) return errors::Errorf("error writing store, err: {}", err);
    return {};
  }

  // Rewrites a file read in the older layout in the current one, but only
  // while the reporting token is valid.
  errors::Error migrate(const context::Context& ctx) {
    {
      std::unique_lock lk(state_->mu);
      if (!isValid(state_->tokens.reporting, 0)) return {};
      if (auto err = save(state_->tokens.reporting, state_->tokens.access)) {
        return errors::Errorf("failed to save migrated tokens: {}", err);
      }
    }
    logger::ServerLogger()->Info(ctx, "successfully migrated valid v4 tokens to new format");
    return {};
  }

  // One new thread runs the callbacks; the caller does not wait for it.
  void startTrigger(const context::Context& ctx) {
    try {
      std::thread([s = state_, ctx] { onChangeTrigger(*s, ctx); }).detach();
    } catch (const std::system_error& e) {
      // The token is stored; only the notification is lost.
      logger::ServerLogger()->Error(ctx, "panic on onChangeTrigger", {logger::String("recover", e.what())});
    }
  }

  std::shared_ptr<sharedState> state_;
  std::string path_;
  store::TextFileStore store_;
  std::string keyHex_;
  LoadGuard loadGuard_;  // under state_->mu
};

}  // namespace

std::unique_ptr<TokenManager> NewTokenManager(std::string path, std::string keyHex) {
  return std::make_unique<tokenManager>(std::move(path), std::move(keyHex));
}

}  // namespace vek::config
