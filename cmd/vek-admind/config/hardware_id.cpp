#include "cmd/vek-admind/config/hardware_id.h"

#include "base/encoding/encoding.h"
#include "base/random/random.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::config {

namespace {

constexpr size_t kKeyBytes = 32;

// Gives rec every value it lacks of key, updaterId, utilityId and
// userAgentId (in that order); id is never made here. A file without a key
// would make every token read and write fail for good, so a missing key is
// generated as at creation. *added tells whether anything was added.
errors::Error fillMissing(HardwareIDConfig& rec, bool* added) {
  *added = false;
  if (rec.Key.empty()) {
    auto key = crypto::RandomBytesBase64(kKeyBytes);
    if (!key) return errors::Wrap("generate key", key.error());
    rec.Key = std::move(*key);
    *added = true;
  }
  for (std::string* v : {&rec.UpdaterID, &rec.UtilityID, &rec.UserAgentID}) {
    if (!v->empty()) continue;
    auto id = cryptorand::UUIDv4();
    if (!id) return id.error();
    *v = encoding::EncodeBase64(*id);
    *added = true;
  }
  return {};
}

}  // namespace

hardwareIDConfigManager::hardwareIDConfigManager(std::string path)
    : store_(std::move(path), store::kSecretFileMode, store::Sensitivity::kSecret) {}

Result<HardwareIDConfig> hardwareIDConfigManager::Get(const context::Context& ctx) {
  std::lock_guard lock(mu_);
  auto rec = store::ReadOrEmpty(store_);
  if (!rec) return Fail(errors::Wrap("error reading hardware config", rec.error()));

  HardwareIDConfig out;
  auto id = crypto::DecodeBase64(rec->ID);
  if (!id) return Fail(errors::Errorf("error decoding id, err: {}", id.error()));
  out.ID = std::move(*id);
  auto updaterID = crypto::DecodeBase64(rec->UpdaterID);
  if (!updaterID) return Fail(errors::Errorf("error decoding updater id, err: {}", updaterID.error()));
  out.UpdaterID = std::move(*updaterID);
  auto utilityID = crypto::DecodeBase64(rec->UtilityID);
  if (!utilityID) return Fail(errors::Errorf("error decoding utility id, err: {}", utilityID.error()));
  out.UtilityID = std::move(*utilityID);
  if (auto userAgentID = crypto::DecodeBase64(rec->UserAgentID)) {
    out.UserAgentID = std::move(*userAgentID);
  } else {
    logger::ServerLogger()->Warn(ctx, "unable to decode user agent id, continuing without it",
                                 {logger::Error(userAgentID.error())});
  }
  auto key = encoding::DecodeBase64(rec->Key, encoding::Base64::kStd);
  if (!key) return Fail(errors::Errorf("error decoding key, err: {}", key.error()));
  out.Key = encoding::EncodeHex(*key);

  // The key and the utility id are secrets and stay out of the log.
  logger::ServerLogger()->Info(ctx, "Config ID",
                               {logger::String("ID", out.ID), logger::String("UpdaterID", out.UpdaterID),
                                logger::String("UserAgentID", out.UserAgentID)});
  return out;
}

errors::Error hardwareIDConfigManager::Load() {
  std::lock_guard lock(mu_);
  if (store_.Exists()) return lockedComplete();
  return lockedCreate();
}

errors::Error hardwareIDConfigManager::lockedCreate() {
  HardwareIDConfig rec;
  bool added = false;
  if (auto err = fillMissing(rec, &added)) return err;
  return errors::Wrap("write hardware config", store_.Write(rec));
}

errors::Error hardwareIDConfigManager::lockedComplete() {
  auto read = store::ReadOrEmpty(store_);
  if (!read) return errors::Wrap("read hardware config", read.error());
  HardwareIDConfig rec = std::move(*read);
  bool added = false;
  if (auto err = fillMissing(rec, &added)) return err;
  if (!added) return {};
  return errors::Wrap("update hardware config", store_.Write(rec));
}

errors::Error hardwareIDConfigManager::SetMachineID(const context::Context& ctx, const std::string& value) {
  std::lock_guard lock(mu_);
  auto read = store::ReadOrEmpty(store_);
  if (!read) return errors::Wrap("read hardware config", read.error());
  HardwareIDConfig rec = std::move(*read);

  if (!rec.ID.empty()) {
    logger::ServerLogger()->Warn(ctx, "machine id already exists");
    return {};
  }
  std::string id = value;
  if (id.empty()) {
    auto uuid = cryptorand::UUIDv4();
    if (!uuid) return errors::Wrap("write machine id", uuid.error());
    id = std::move(*uuid);
  }
  rec.ID = encoding::EncodeBase64(id);
  return errors::Wrap("write machine id", store_.Write(rec));
}

std::shared_ptr<HardwareIDConfigManager> NewHardwareIDConfigManager(std::string path) {
  return std::make_shared<hardwareIDConfigManager>(std::move(path));
}

}  // namespace vek::config
