#include "cmd/common/keyfile/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/random/random.h"

namespace vek::keyfile {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters of kAlphabet, uniformly (bytes past the last whole
// multiple of the alphabet's size are dropped).
Result<std::string> randomKey(size_t length) {
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string key;
  while (key.size() < length) {
    auto bytes = cryptorand::Bytes(length * 2);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char c : *bytes) {
      if (c < kLimit && key.size() < length) key.push_back(kAlphabet[c % kAlphabet.size()]);
    }
  }
  return key;
}

Result<std::string> checkKey(const std::string& path, std::string content, size_t length) {
  if (!content.empty() && content.back() == '\n') content.pop_back();
  bool printable = content.size() == length;
  for (unsigned char c : content) printable = printable && c > 0x20 && c < 0x7f;
  if (!printable) return Fail(errors::Errorf("key file {}: want {} printable characters", path, length));
  return content;
}

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::SysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes key to a temporary file beside path and links it to path: link(2)
// fails with EEXIST when another program was first, and a reader never sees
// a partly written key.
errors::Error createExclusive(const std::string& path, const std::string& key) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fileutil::SysError("create", tmp, errno);
  errors::Error err;
  if (fchmod(fd, 0600) != 0) err = fileutil::SysError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, key, tmp);
  if (!err && fsync(fd) != 0) err = fileutil::SysError("fsync", tmp, errno);
  if (close(fd) != 0 && !err) err = fileutil::SysError("close", tmp, errno);
  if (!err && link(tmp.c_str(), path.c_str()) != 0) err = fileutil::SysError("link", path, errno);
  unlink(tmp.c_str());
  return err;
}

}  // namespace

Result<std::string> LoadOrCreateKey(const std::string& path, size_t length) {
  auto content = fileutil::ReadFile(path);
  if (content) return checkKey(path, std::move(*content), length);
  if (!fileutil::IsNotExist(content.error())) return Fail(content.error());

  if (auto err = fileutil::MkdirAll(filepath::Dir(path), 0755)) return Fail(err);
  auto key = randomKey(length);
  if (!key) return Fail(key.error());
  auto err = createExclusive(path, *key);
  if (!err) return key;
  auto* pe = err.As<fileutil::PathError>();
  if (pe == nullptr || pe->err != EEXIST) return Fail(err);
  // Another program created it first: use its key.
  content = fileutil::ReadFile(path);
  if (!content) return Fail(content.error());
  return checkKey(path, std::move(*content), length);
}

}  // namespace vek::keyfile
