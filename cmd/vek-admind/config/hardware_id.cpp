#include "cmd/vek-admind/config/hardware_id.h"

#include <sys/stat.h>

#include "base/encoding/encoding.h"
#include "base/random/random.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::config {

namespace {

constexpr size_t kKeyBytes = 32;

// Gives rec a new identifier for each of updaterId, utilityId and
// userAgentId that it lacks (in that order); *added tells whether any was
// added. The key and the machine identifier are never made here.
errors::Error fillMissingIDs(HardwareIDConfig& rec, bool* added) {
  *added = false;
  for (std::string* v : {&rec.UpdaterID, &rec.UtilityID, &rec.UserAgentID}) {
    if (!v->empty()) continue;
    auto id = cryptorand::UUIDv4();
    if (!id) return id.error();
    *v = encoding::EncodeBase64(*id);
    *added = true;
  }
  return {};
}

// True when the file at path is a regular file of zero bytes.
bool isEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

hardwareIDConfigManager::hardwareIDConfigManager(std::string path)
    : store_(std::move(path), store::kSecretFileMode, store::Sensitivity::kSecret) {}

Result<HardwareIDConfig> hardwareIDConfigManager::Get(const context::Context& ctx) {
  std::lock_guard lock(mu_);
  auto rec = lockedRead();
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
  auto key = crypto::RandomBytesBase64(kKeyBytes);
  if (!key) return errors::Wrap("generate key", key.error());
  rec.Key = std::move(*key);
  bool added = false;
  if (auto err = fillMissingIDs(rec, &added)) return err;
  return errors::Wrap("write hardware config", store_.Write(rec));
}

Result<HardwareIDConfig> hardwareIDConfigManager::lockedRead() {
  // This service never writes an empty file: one of zero bytes lost what it
  // held (the key of the token file among it). It fails to read like a file
  // cut short, so that nothing fills it with new values.
  if (isEmptyFile(store_.path())) return Fail(errors::Errorf("{} is empty", store_.path()));
  return store::ReadOrEmpty(store_);
}

errors::Error hardwareIDConfigManager::lockedComplete() {
  auto read = lockedRead();
  if (!read) return errors::Wrap("read hardware config", read.error());
  HardwareIDConfig rec = std::move(*read);
  bool added = false;
  if (auto err = fillMissingIDs(rec, &added)) return err;
  if (!added) return {};
  return errors::Wrap("update hardware config", store_.Write(rec));
}

errors::Error hardwareIDConfigManager::SetMachineID(const context::Context& ctx, const std::string& value) {
  std::lock_guard lock(mu_);
  auto read = lockedRead();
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
