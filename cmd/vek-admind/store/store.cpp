/*
 * Does the file work beneath the typed stores, which add only the path, mode and encoding.
 * Failures come back as errors naming the path, except that a missing file becomes the bare
 * ErrNotExist when reading or deleting. KeepAside stands apart and renames a file so that its
 * content outlives later writes.
 */
#include "cmd/vek-admind/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"

namespace vek::store {

const errors::Error ErrNotExist = errors::New("store: file does not exist");

namespace detail {

Result<std::string> ReadBytes(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) {
    // Callers such as ReadOrEmpty test for this sentinel to tell an absent file from an unreadable
    // one.
    if (fileutil::IsNotExist(data.error())) return Fail(ErrNotExist);
    return Fail(errors::Errorf("read file {}: {}", path, data.error()));
  }
  return data;
}

errors::Error MakeDir(const std::string& path) {
  std::string dir = filepath::Dir(path);
  if (auto err = fileutil::MkdirAll(dir, kDirMode)) return errors::Errorf("create dir {}: {}", dir, err);
  return {};
}

errors::Error WriteBytes(const std::string& path, std::string_view data, mode_t mode, Sensitivity s) {
  fileutil::WriteOptions opts;
  opts.mode = mode;
  // Only plain files may keep their present bits; a secret file is brought back to mode even if
  // someone widened it.
  opts.keep_existing_mode = s == Sensitivity::kPlain;
  opts.dir_mode = kDirMode;
  if (auto err = fileutil::WriteFileAtomic(path, data, opts)) return errors::Errorf("write file {}: {}", path, err);
  return {};
}

errors::Error DeleteFile(const std::string& path) {
  // remove(3): the file, or an empty directory of that name.
  if (::remove(path.c_str()) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT) return ErrNotExist;
    return errors::Errorf("delete file {}: {}", path, fileutil::SysError("remove", path, e));
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace detail

Result<std::string> KeepAside(const std::string& path) {
  int err = 0;
  for (int n = 0; n < 100; ++n) {
    std::string aside = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
    // RENAME_NOREPLACE makes the free-name test and the move one step. If ".bad" exists, the call
    // fails with EEXIST and the next round tries ".bad.1".
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      // The new name must survive a crash as well.
      int dir = ::open(filepath::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The rename has already succeeded, so a failed open or sync is not reported.
      if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
      }
      return aside;
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(errors::Errorf("keep file {} aside: {}", path, fileutil::SysError("rename", path, err)));
}

}  // namespace vek::store
