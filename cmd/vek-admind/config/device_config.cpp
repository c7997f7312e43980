/*
 * Builds the device's identity by settling on one source for its serial number, storing that
 * choice in the admin settings and caching the gathered facts. Get serves from the cache and calls
 * Load when there is none; Load goes through group_ into initialize, which reads the facts,
 * determines the fetch method, applies it and publishes facts and method under mu_. Without a
 * stored choice, chooseFetchMethod tries a valid reporting token, then the system serials, the
 * SMBIOS UUID and last the machine ID.
 */
#include "cmd/vek-admind/config/device_config.h"

#include <utility>

#include "cmd/vek-admind/logger/logger.h"
#include "cmd/vek-admind/utils/utils.h"

namespace vek::config {

namespace {

constexpr std::string_view kCommonNamePrefix = "ManagedDevice-VLM-";
// Counted in bytes, not characters. The prefix takes 18 of them, which leaves 46 for the
// organisation name.
constexpr size_t kMaxCommonName = 64;
constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Changes A to Z only, so the result does not depend on the locale and the bytes of UTF-8
// sequences stay as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The second bytes (after 0xC3) of áéíóúñü and of ÁÉÍÓÚÑÜ.
constexpr std::string_view kKeptAccents = "\xA1\xA9\xAD\xB3\xBA\xB1\xBC\x81\x89\x8D\x93\x9A\x91\x9C";

bool IsKeptAccent(unsigned char second) {
  return kKeptAccents.find(static_cast<char>(second)) != std::string_view::npos;
}

// The length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: for 0xC3, c >> 5 is 6, so 2. A stray
  // continuation byte matches no pattern and counts as 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text, or broken by a byte that is no continuation, falls
  // back to 1, so the caller resumes at the very next byte.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The raw serial without backslashes, slashes, carriage returns, line
// feeds and bars, trimmed.
std::string CleanSerial(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\\' && c != '/' && c != '\r' && c != '\n' && c != '|') out += c;
  }
  // Trimming comes last because removing a separator can leave a blank at the edge: "/ AB12"
  // becomes " AB12" and then "AB12".
  return Trim(out);
}

// The alternate takes over only when the main serial fails the check and the alternate passes it;
// if both fail, the main one stays, even when empty. A second call changes nothing, so initialize
// may apply it again after chooseFetchMethod has.
void PickSystemSerial(DeviceConfigInternal& internal) {
  if (IsValidSerialNumber(internal.serialNumber)) return;
  if (IsValidSerialNumber(internal.alternateSerialNumber)) internal.serialNumber = internal.alternateSerialNumber;
}

std::shared_ptr<logger::Logger> Log() { return logger::ServerLogger(); }

}  // namespace

bool IsValidSerialNumber(std::string_view text) {
  if (text.size() < 5) return false;
  std::string lower = AsciiLower(text);
  // This placeholder must be the whole text, while the fragments below count anywhere in it, so
  // "System Serial Number" is refused.
  if (lower == "default string") return false;
  for (std::string_view bad : {"serial number", "serialnumber", "to be filled"}) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  // Texts of five to seven bytes skip the repetition test: "00000" passes, "00000000" does not.
  if (text.size() < 8) return true;
  for (char c : text) {
    // One character that is neither the first one nor a dash is enough to accept. "0000-0000" runs
    // through to false, while "0000-0001" is accepted at its last character.
    if (c != text[0] && c != '-') return true;
  }
  return false;
}

std::string CommonName(std::string_view orgName) {
  std::string name(kCommonNamePrefix);
  // Only the first space is taken out: "Blue Sky Works" gives "ManagedDevice-VLM-BlueSky Works".
  if (size_t blank = orgName.find(' '); blank != std::string_view::npos) {
    name.append(orgName.substr(0, blank)).append(orgName.substr(blank + 1));
  } else {
    name.append(orgName);
  }
  if (name.size() > kMaxCommonName) {
    // name[cut] is the first byte to be dropped. If a two-byte character occupies bytes 63 and 64,
    // byte 64 is a continuation, so cut moves to 63 and the whole character goes.
    size_t cut = kMaxCommonName;
    // Back up to the first byte of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::string PreviousSerialNumber(std::string_view serial) {
  std::string out;
  out.reserve(serial.size());
  for (size_t i = 0; i < serial.size();) {
    size_t n = SequenceLength(serial, i);
    unsigned char c = static_cast<unsigned char>(serial[i]);
    // Decides on whole sequences, so a dropped character leaves no stray bytes behind: "SN#12é"
    // gives "SN12é". Among multi-byte characters only those listed in kKeptAccents stay, and all
    // of them start with 0xC3.
    bool keep = n == 1 ? IsAsciiAlnum(c) || c == ' ' || c == '.' || c == ',' || c == '_' || c == '-'
                       : n == 2 && c == 0xC3 && IsKeptAccent(static_cast<unsigned char>(serial[i + 1]));
    if (keep) out.append(serial.substr(i, n));
    i += n;
  }
  return Trim(out);
}

deviceConfigManager::deviceConfigManager(std::shared_ptr<TokenManager> tokenManager,
                                         std::shared_ptr<HardwareIDConfigManager> hardwareIDConfigManager,
                                         std::shared_ptr<AdminConfigManager> adminConfigManager,
                                         std::shared_ptr<cmdexec::device::Manager> deviceManager)
    : tokenManager_(std::move(tokenManager)),
      hardwareIDConfigManager_(std::move(hardwareIDConfigManager)),
      adminConfigManager_(std::move(adminConfigManager)),
      deviceManager_(std::move(deviceManager)) {}

Result<DeviceConfig> deviceConfigManager::Get(const context::Context& ctx, const std::string& orgName) {
  std::optional<DeviceConfigInternal> internal;
  {
    std::lock_guard lock(mu_);
    // fetchMethod_ doubles as the sign that the cache is filled, since initialize sets it together
    // with internal_ and by then it is no longer NotChosen. The copy lets the rest of Get work
    // without the lock, which initialize takes itself.
    if (fetchMethod_ != kFetchMethodNotChosen) internal = internal_;
  }
  if (!internal) {
    if (auto err = Load(ctx)) return Fail(errors::Errorf("error while loading config, error: {}", err));
    std::lock_guard lock(mu_);
    // Load returns only success or failure, so the facts are read back from the cache. If another
    // load has replaced them meanwhile, this still gets a complete set.
    internal = internal_;
  }

  Log()->Debug(ctx, "DeviceInfo: Detected Architecture:", {logger::String("arch", "amd64")});
  DeviceConfig cfg;
  cfg.serialNumber = internal->serialNumber;
  cfg.previousSerialNumber = PreviousSerialNumber(internal->serialNumber);
  cfg.alternateSerialNumber = internal->alternateSerialNumber;
  cfg.systemVersion = internal->systemVersion;
  cfg.computerName = internal->computerName;
  cfg.model = internal->model;
  cfg.architecture = "x64";
  cfg.platform = "linux";
  // The organisation name affects this field alone, which is why it is computed per call and the
  // cached facts serve callers with different names.
  cfg.commonName = CommonName(orgName);
  return cfg;
}

errors::Error deviceConfigManager::Load(const context::Context& ctx) {
  // One fixed key serves all loads, as there is a single set of facts to fetch. The lambda's
  // Result carries the error of initialize out through Do.
  auto r = group_.Do("device-info", [&]() -> Result<void> {
    if (auto err = initialize(ctx)) return Fail(err);
    return {};
  });
  if (!r) return errors::Errorf("error while loading device config, error: {}", r.error());
  return {};
}

errors::Error deviceConfigManager::initialize(const context::Context& ctx) {
  // A stored method skips the choice below, so later loads keep taking the serial from the same
  // source.
  FetchMethod method = adminConfigManager_->Get().snFallback;
  Log()->Debug(ctx, "DeviceInfo: Initializing with fetch method:", {logger::Int("fetchMethod", method)});

  auto facts = deviceManager_->GetDeviceInfo(ctx);
  if (!facts) return errors::Errorf("error while getting device info, error: {}", facts.error());

  DeviceConfigInternal internal;
  internal.serialNumber = CleanSerial(facts->SerialNumber);
  internal.alternateSerialNumber = Trim(facts->AlternateSerialNumber);
  internal.systemVersion = Trim(facts->SystemVersion);
  internal.computerName = Trim(facts->ComputerName);
  internal.model = Trim(facts->Model);
  Log()->Debug(ctx,
               "DeviceInfo: Initialization fetched Device Info:", {logger::Any("internal", json::ToValue(internal))});

  if (method == kFetchMethodNotChosen) {
    auto chosen = chooseFetchMethod(ctx, internal);
    if (!chosen) return chosen.error();
    method = *chosen;
  }
  // Runs after a fresh choice too. When the token's device ID was adopted, chooseFetchMethod has
  // only stored it as the machine ID, and this step is what reads the machine ID into
  // serialNumber.
  if (auto err = applyFetchMethod(ctx, method, internal)) return err;

  // Published together, so that Get sees no cache or a complete one.
  std::lock_guard lock(mu_);
  // Reached only after the steps that can return an error, so a failed reload leaves the earlier
  // facts and method in place.
  internal_ = std::move(internal);
  fetchMethod_ = method;
  return {};
}

errors::Error deviceConfigManager::storeFetchMethod(FetchMethod method) {
  if (auto err = adminConfigManager_->SetSnFallback(method)) {
    return errors::Errorf("error while setting fetch method in admin config, error: {}", err);
  }
  return {};
}

Result<FetchMethod> deviceConfigManager::chooseFetchMethod(const context::Context& ctx,
                                                           DeviceConfigInternal& internal) {
  // The token's device_id wins over what the hardware reports, even over a valid serial, so the
  // device keeps the identity its token carries. A payload that cannot be parsed fails the load
  // instead of moving on to the next source.
  if (tokenManager_->IsReportingTokenValid()) {
    // Done before the comparison so that device_id is held against the serial that the
    // SystemSerial method would give on later loads.
    PickSystemSerial(internal);
    auto payload = utils::ParseJWTPayload(tokenManager_->GetTokens().reporting);
    if (!payload) return Fail(errors::Errorf("error while parsing jwt payload, error: {}", payload.error()));
    if (payload->device_id == internal.serialNumber) {
      Log()->Info(ctx, "DeviceInfo: Previous SN found. Setting fetch method to:",
                  {logger::String("fetchMethod", "SystemSerial")});
      if (auto err = storeFetchMethod(kFetchMethodSystemSerial)) return Fail(err);
      return kFetchMethodSystemSerial;
    }
    Log()->Info(
        ctx, "DeviceInfo: Using previous SN. Setting fetch method to:", {logger::String("fetchMethod", "MachineID")});
    // Stored before the fetch method: if this fails, snFallback is still unset and the next load
    // chooses again, rather than reading a machine ID that is not the token's.
    if (auto err = hardwareIDConfigManager_->SetMachineID(ctx, payload->device_id)) {
      return Fail(errors::Errorf("error while setting machine ID in hardware config, error: {}", err));
    }
    if (auto err = storeFetchMethod(kFetchMethodMachineID)) return Fail(err);
    return kFetchMethodMachineID;
  }

  if (IsValidSerialNumber(internal.serialNumber) || IsValidSerialNumber(internal.alternateSerialNumber)) {
    PickSystemSerial(internal);
    Log()->Debug(ctx, "DeviceInfo: Setting fetch method to:", {logger::String("fetchMethod", "SystemSerial")});
    if (auto err = storeFetchMethod(kFetchMethodSystemSerial)) return Fail(err);
    return kFetchMethodSystemSerial;
  }

  // A failed query ends the choice with an error, with nothing stored; only a UUID that was read
  // but fails the check leads on to the machine ID.
  auto uuid = deviceManager_->GetSMBiosInfo(ctx);
  if (!uuid) return Fail(errors::Errorf("error while getting SMBios info, error: {}", uuid.error()));
  if (IsValidSerialNumber(*uuid)) {
    internal.serialNumber = *uuid;
    Log()->Debug(ctx, "DeviceInfo: Setting fetch method to:", {logger::String("fetchMethod", "SMBIOSUUID")});
    if (auto err = storeFetchMethod(kFetchMethodSMBIOSUUID)) return Fail(err);
    return kFetchMethodSMBIOSUUID;
  }

  auto id = machineID(ctx);
  if (!id) return Fail(id.error());
  internal.serialNumber = *id;
  Log()->Debug(ctx, "DeviceInfo: Setting fetch method to MachineID with id:",
               {logger::String("serialNumber", internal.serialNumber)});
  if (auto err = storeFetchMethod(kFetchMethodMachineID)) return Fail(err);
  return kFetchMethodMachineID;
}

errors::Error deviceConfigManager::applyFetchMethod(const context::Context& ctx, FetchMethod method,
                                                    DeviceConfigInternal& internal) {
  switch (method) {
    case kFetchMethodSystemSerial:
      PickSystemSerial(internal);
      return {};
    case kFetchMethodSMBIOSUUID: {
      auto uuid = deviceManager_->GetSMBiosInfo(ctx);
      if (!uuid) return errors::Errorf("error while getting SMBios info, error: {}", uuid.error());
      // A UUID that fails the check is no error here: the serial from the device facts stays, and
      // the stored method is not reconsidered.
      if (IsValidSerialNumber(*uuid)) internal.serialNumber = *uuid;
      return {};
    }
    case kFetchMethodMachineID: {
      auto id = machineID(ctx);
      if (!id) return id.error();
      internal.serialNumber = *id;
      return {};
    }
    // A stored number outside the three methods above leaves the cleaned serial from the device
    // facts as it is.
    default:
      return {};
  }
}

Result<std::string> deviceConfigManager::machineID(const context::Context& ctx) {
  auto hw = hardwareIDConfigManager_->Get(ctx);
  if (!hw) return Fail(errors::Errorf("error while getting hardware config, error: {}", hw.error()));
  if (IsValidSerialNumber(hw->ID)) return hw->ID;

  // An ID that fails the check is replaced with an empty one and the configuration is read once
  // more. Whatever the second read gives is returned, so there is one retry and no loop.
  if (auto err = hardwareIDConfigManager_->SetMachineID(ctx, "")) {
    return Fail(errors::Errorf("error while setting machine ID in hardware config, error: {}", err));
  }
  hw = hardwareIDConfigManager_->Get(ctx);
  if (!hw) return Fail(errors::Errorf("error while getting hardware config, error: {}", hw.error()));
  return hw->ID;
}

std::shared_ptr<DeviceConfigManager> NewDeviceConfigManager(
    std::shared_ptr<TokenManager> tokenManager, std::shared_ptr<HardwareIDConfigManager> hardwareIDConfigManager,
    std::shared_ptr<AdminConfigManager> adminConfigManager, std::shared_ptr<cmdexec::device::Manager> deviceManager) {
  return std::make_shared<deviceConfigManager>(std::move(tokenManager), std::move(hardwareIDConfigManager),
                                               std::move(adminConfigManager), std::move(deviceManager));
}

}  // namespace vek::config
