/*
 * Decides whether a system mount sits on encrypted storage. The lsblk JSON is first turned into a
 * tree of devices by Devices and Device, which call each other for nested children, and Walk then
 * searches that tree depth first. Parsing is strict about types and depth, but the manager turns a
 * failure into a log entry and the answer false.
 */
#include "cmd/vek-admind/cmdexec/encryption/encryption.h"

#include <utility>

#include "base/json/json.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::encryption {

namespace {

errors::Error Text(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null member leaves out as it was, which is the empty string for a freshly made
  // device; lsblk prints null for a device without a mount point.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return errors::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key);
  out = it->get<std::string>();
  return {};
}

errors::Error Devices(const json::Value& obj, const char* key, std::vector<lsblkDevice>& out, int depth);

errors::Error Device(const json::Value& v, lsblkDevice& d, int depth) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Errorf("json: cannot unmarshal {} into a block device", v.type_name());
  if (auto err = Text(v, "name", d.Name)) return err;
  if (auto err = Text(v, "fstype", d.Fstype)) return err;
  if (auto err = Text(v, "mountpoint", d.Mountpoint)) return err;
  // Children count one level deeper than their parent, which is what lets Devices stop the
  // recursion.
  return Devices(v, "children", d.Children, depth + 1);
}

errors::Error Devices(const json::Value& obj, const char* key, std::vector<lsblkDevice>& out, int depth) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return errors::Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
  // The top-level array has depth 1, so an array at depth 64 is still read and one at depth 65
  // fails. The bound also limits how deep Walk recurses later on a parsed tree.
  if (depth > kMaxLsblkDepth) return errors::New("lsblk: block devices nested too deeply");
  // The vector gets its full size before any element is filled, so the references handed to Device
  // stay valid during the recursion.
  out.resize(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    if (auto err = Device((*it)[i], out[i], depth)) return err;
  }
  return {};
}

bool Walk(const lsblkDevice& d, bool parentEncrypted) {
  if (d.Name.starts_with("loop")) return false;
  // Encryption is inherited downwards: a "crypto_LUKS" partition contains "crypt", so its child
  // with type "ext4" mounted at "/" counts as encrypted although its own type does not say so.
  bool encrypted = parentEncrypted || d.Fstype.find("crypt") != std::string::npos;
  if (encrypted && (d.Mountpoint == "/" || d.Mountpoint == "/home")) return true;
  for (const auto& c : d.Children) {
    if (Walk(c, encrypted)) return true;
  }
  return false;
}

}  // namespace

Result<lsblkOutput> ParseLsblk(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return lsblkOutput{};
  if (!v->is_object()) return Fail(errors::Errorf("json: cannot unmarshal {} into lsblk output", v->type_name()));
  lsblkOutput out;
  if (auto err = Devices(*v, "blockdevices", out.BlockDevices, 1)) return Fail(err);
  return out;
}

bool HasEncryptedSystemMount(const lsblkOutput& out) {
  for (const auto& d : out.BlockDevices) {
    if (Walk(d, false)) return true;
  }
  return false;
}

encryptionManager::encryptionManager(std::shared_ptr<const CommandExecutor> executor) : executor(std::move(executor)) {}

// False can mean that no encrypted system mount was found or that the state could not be
// determined; just the error log tells these apart.
bool encryptionManager::IsDiskEncrypted(const context::Context& ctx) {
  auto log = logger::FeatureLogger();
  auto out = executor->Execute(ctx, "lsblk", {"--json", "-o", "NAME,FSTYPE,MOUNTPOINT"});
  if (!out) {
    log->Error(ctx, "[Encryption] error executing lsblk", {logger::Error(out.error())});
    return false;
  }
  log->Debug(ctx, "[Encryption] lsblk", {logger::String("output", *out)});
  auto parsed = ParseLsblk(*out);
  if (!parsed) {
    log->Error(ctx, "[Encryption] error parsing lsblk output", {logger::Error(parsed.error())});
    return false;
  }
  return HasEncryptedSystemMount(*parsed);
}

}  // namespace vek::cmdexec::encryption
