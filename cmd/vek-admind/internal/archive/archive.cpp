#include "cmd/vek-admind/internal/archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/io/fd.h"
#include "cmd/vek-admind/config/token_manager.h"
#include "cmd/vek-admind/httpclient/velmora/velmora.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::archive {

namespace lg = vek::logger;
using fileutil::SysError;

namespace internal {

std::string ArchiveName(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::erase_if(name, [](char c) { return std::strchr(":<>|\"?*\\", c) != nullptr; });
  return name + ".zip";
}

namespace {

// Paths (relative to the product directory) that hold keys, tokens or the
// deploy key.
constexpr std::string_view kSecretFiles[] = {
    "tokens.json", "client.p12", "staged-config3.json", "staged-config.json", "vekwgs/alwayson_tunnel_config",
    "mdm-config.json",
};

bool Under(std::string_view rel, std::string_view top) {
  return rel == top || (rel.size() > top.size() && rel.starts_with(top) && rel[top.size()] == '/');
}

}  // namespace

bool IsExcluded(const std::string& rel) {
  if (Under(rel, "tmp") || Under(rel, "archives")) return true;
  if (rel.find("hardware-id") != std::string::npos) return true;
  for (auto secret : kSecretFiles) {
    if (rel == secret) return true;
  }
  // Private keys: the login client key, the control-API key, client keys.
  std::string base = filepath::Base(rel);
  return base == "login-key.pem" || base.ends_with(".key");
}

bool HoldsPrivateKey(std::string_view content) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kTail = "PRIVATE KEY-----";
  for (size_t pos = content.find(kBegin); pos != std::string_view::npos; pos = content.find(kBegin, pos + 1)) {
    size_t eol = content.find('\n', pos);
    std::string_view line = content.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.ends_with(kTail)) return true;
  }
  return false;
}

void PruneOldArchives(const context::Context& ctx, const std::string& dir, size_t keep) {
  auto log = lg::ServerLogger();
  io::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = dfd ? ::fdopendir(dfd.get()) : nullptr;
  if (d == nullptr) {
    log->Warn(ctx, "unable to read archive directory", {lg::Error(SysError("open", dir, errno))});
    return;
  }
  dfd.release();  // owned by d now
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".zip")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  int fd = ::dirfd(d);
  if (names.size() > keep) {
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + keep < names.size(); ++i) {
      std::string path = filepath::Join({dir, names[i]});
      if (::unlinkat(fd, names[i].c_str(), 0) != 0) {
        log->Warn(ctx, "unable to remove old archive",
                  {lg::String("path", path), lg::Error(SysError("remove", path, errno))});
      } else {
        log->Info(ctx, "removed old archive", {lg::String("path", path)});
      }
    }
  }
  ::closedir(d);
}

namespace {

// An archive being written into memory.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t ze;
    zip_error_init(&ze);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (src_ != nullptr) {
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &ze);
      if (za_ == nullptr) {
        zip_source_free(src_);
        src_ = nullptr;
      } else {
        zip_source_keep(src_);  // the bytes are read back after closing
      }
    }
    if (za_ == nullptr) err_ = zip_error_strerror(&ze);
    zip_error_fini(&ze);
  }
  ~ZipWriter() {
    if (za_ != nullptr) zip_discard(za_);
    if (src_ != nullptr) zip_source_free(src_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Empty when the writer could be made, else why not.
  const std::string& InitError() const { return err_; }

  errors::Error AddDir(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (idx < 0) return errors::New(zip_strerror(za_));
    return SetAttributes(idx, st);
  }

  // Adds a Deflate entry holding data. A failure leaves no entry.
  errors::Error AddFile(const std::string& name, const struct stat& st, std::string_view data) {
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (copy == nullptr) return errors::New("out of memory");
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(za_, copy, data.size(), 1);
    if (s == nullptr) {
      std::free(copy);
      return errors::New(zip_strerror(za_));
    }
    zip_int64_t idx = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(s);
      return errors::New(zip_strerror(za_));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
        SetAttributes(idx, st)) {
      errors::Error err = errors::New(zip_strerror(za_));
      zip_delete(za_, static_cast<zip_uint64_t>(idx));
      return err;
    }
    return {};
  }

  // Writes the central directory and gives the whole archive.
  Result<std::string> Finish() {
    bool empty = zip_get_num_entries(za_, 0) == 0;
    if (zip_close(za_) != 0) {
      errors::Error err = errors::New(zip_strerror(za_));
      return Fail(err);
    }
    za_ = nullptr;
    if (empty) {
      // libzip drops an archive without entries; a valid empty archive is
      // the end-of-central-directory record alone.
      return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    }
    std::string out;
    if (zip_source_open(src_) != 0) return Fail(SourceError());
    zip_source_seek(src_, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src_);
    zip_source_seek(src_, 0, SEEK_SET);
    if (size < 0) {
      zip_source_close(src_);
      return Fail(SourceError());
    }
    out.resize(static_cast<size_t>(size));
    zip_int64_t got = zip_source_read(src_, out.data(), out.size());
    zip_source_close(src_);
    if (got != size) return Fail(SourceError());
    return out;
  }

 private:
  errors::Error SetAttributes(zip_int64_t idx, const struct stat& st) {
    auto i = static_cast<zip_uint64_t>(idx);
    zip_uint32_t attr = static_cast<zip_uint32_t>(st.st_mode & (S_IFMT | 07777)) << 16;
    if (zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, attr) != 0 ||
        zip_file_set_mtime(za_, i, st.st_mtim.tv_sec, 0) != 0) {
      return errors::New(zip_strerror(za_));
    }
    return {};
  }
  errors::Error SourceError() { return errors::New(zip_error_strerror(zip_source_error(src_))); }

  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::string err_;
};

// Opens name inside the directory dirfd without following a link, and
// without blocking on a FIFO or a device that appeared since it was looked
// at; the open file must still be what lstat saw.
Result<io::Fd> OpenConfined(int dirfd, const std::string& name, const std::string& path, const struct stat& seen) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (S_ISDIR(seen.st_mode)) flags |= O_DIRECTORY;
  io::Fd fd(::openat(dirfd, name.c_str(), flags));
  if (!fd) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if ((st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
    return Fail(errors::New(fmt::format("{}: changed while being archived", path)));
  }
  return fd;
}

class Walker {
 public:
  Walker(const context::Context& ctx, ZipWriter& zw, std::string root) : ctx_(ctx), zw_(zw), root_(std::move(root)) {}

  // Walks the directory dirfd whose path relative to the root is rel
  // (empty for the root itself).
  errors::Error Walk(int dirfd, const std::string& rel) {
    auto names = fileutil::ReadDirNamesAt(dirfd, filepath::Join({root_, rel}));
    if (!names) return {};  // an unreadable directory's content is skipped
    for (const std::string& name : *names) {
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (IsExcluded(childRel)) continue;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      std::string entry = "globalConfigDir/" + childRel;
      if (S_ISDIR(st.st_mode)) {
        if (auto err = zw_.AddDir(entry + "/", st)) return errors::Errorf("create zip directory entry: {}", err);
        auto fd = OpenConfined(dirfd, name, filepath::Join({root_, childRel}), st);
        if (!fd) continue;
        if (auto err = Walk(fd->get(), childRel)) return err;
        continue;
      }
      if (auto err = AddFile(dirfd, name, childRel, entry, st)) return err;
    }
    return {};
  }

 private:
  errors::Error AddFile(int dirfd, const std::string& name, const std::string& rel, const std::string& entry,
                        const struct stat& st) {
    auto log = lg::ServerLogger();
    std::string path = filepath::Join({root_, rel});
    auto fd = OpenConfined(dirfd, name, path, st);
    if (!fd) {
      log->Warn(ctx_, "excluding unreadable file from archive", {lg::String("path", rel), lg::Error(fd.error())});
      return {};
    }
    auto data = fileutil::ReadFd(fd->get(), path);
    if (!data) return errors::Errorf("copy file into archive: {}", data.error());
    if (HoldsPrivateKey(*data)) {
      log->Info(ctx_, "excluding private key from archive", {lg::String("path", rel)});
      return {};
    }
    // An entry that cannot be added is skipped, like the file never was.
    (void)zw_.AddFile(entry, st, *data);
    return {};
  }

  const context::Context& ctx_;
  ZipWriter& zw_;
  std::string root_;
};

}  // namespace

Result<std::string> Create(const context::Context& ctx, const std::string& archiveDir,
                           const std::string& globalConfigDir, std::chrono::system_clock::time_point now) {
  if (auto err = fileutil::MkdirAll(archiveDir, 0750)) {
    return Fail(errors::Errorf("create archive directory: {}", err));
  }
  PruneOldArchives(ctx, archiveDir, kKeepArchives);
  std::string path = filepath::Join({archiveDir, ArchiveName(now)});

  ZipWriter zw;
  if (!zw.InitError().empty()) {
    return Fail(errors::Errorf("create zip file: {}", errors::New(zw.InitError())));
  }
  // The product directory must be readable: an archive without its content
  // would only hide the failure.
  io::Fd root(::open(globalConfigDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return Fail(
        errors::Errorf("walk global config dir: {}", SysError("open", globalConfigDir, errno)));
  }
  if (auto names = fileutil::ReadDirNamesAt(root.get(), globalConfigDir); !names) {
    return Fail(errors::Errorf("walk global config dir: {}", names.error()));
  }
  Walker walker(ctx, zw, globalConfigDir);
  if (auto err = walker.Walk(root.get(), "")) {
    return Fail(errors::Errorf("walk global config dir: {}", err));
  }
  auto bytes = zw.Finish();
  if (!bytes) return Fail(errors::Errorf("create zip file: {}", bytes.error()));
  // Written whole under a temporary name and renamed: mode 0600 whatever the
  // umask, and a link planted at the name is replaced, never followed.
  if (auto err = fileutil::WriteFileAtomic(path, *bytes, {.mode = 0600, .dir_mode = 0750})) {
    return Fail(errors::Errorf("create zip file: {}", err));
  }
  return path;
}

}  // namespace internal

namespace {

class service final : public Service {
 public:
  service(std::string archiveDir, std::string globalConfigDir, std::shared_ptr<config::TokenManager> tokenManager,
          std::shared_ptr<velmora::LogsAPI> logsAPI, std::shared_ptr<velmora::ArchiveAPI> archiveAPI)
      : archiveDir_(std::move(archiveDir)),
        globalConfigDir_(std::move(globalConfigDir)),
        tokenManager_(std::move(tokenManager)),
        logsAPI_(std::move(logsAPI)),
        archiveAPI_(std::move(archiveAPI)) {}

  errors::Error Upload(const context::Context& ctx, const std::string& url) override {
    if (tokenManager_->GetTokens().reporting.empty()) return errors::New("no reporting token");
    auto path = internal::Create(ctx, archiveDir_, globalConfigDir_, std::chrono::system_clock::now());
    if (!path) return errors::Errorf("create archive: {}", path.error());
    std::string target = url;
    if (target.empty()) {
      auto res = logsAPI_->GetLogURL(ctx);
      if (!res) return errors::Errorf("get log url: {}", res.error());
      target = res->url_to_upload;
    }
    auto data = fileutil::ReadFile(*path);
    if (!data) return errors::Errorf("read archive: {}", data.error());
    if (auto err = archiveAPI_->Upload(ctx, target, std::move(*data))) return errors::Errorf("upload archive: {}", err);
    return {};
  }

 private:
  const std::string archiveDir_;
  const std::string globalConfigDir_;
  std::shared_ptr<config::TokenManager> tokenManager_;
  std::shared_ptr<velmora::LogsAPI> logsAPI_;
  std::shared_ptr<velmora::ArchiveAPI> archiveAPI_;
};

}  // namespace

std::shared_ptr<Service> NewService(std::string archiveDir, std::string globalConfigDir,
                                    std::shared_ptr<config::TokenManager> tokenManager,
                                    std::shared_ptr<velmora::LogsAPI> logsAPI,
                                    std::shared_ptr<velmora::ArchiveAPI> archiveAPI) {
  return std::make_shared<service>(std::move(archiveDir), std::move(globalConfigDir), std::move(tokenManager),
                                   std::move(logsAPI), std::move(archiveAPI));
}

}  // namespace vek::archive
