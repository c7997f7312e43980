// File stores: one file behind a small object that knows its path and the
// permission bits with which the file is made. A store keeps no copy and no
// lock; the manager that owns it caches the value and serialises the calls.
//
// Writes replace the file atomically (a failed write leaves the old file
// whole). A store made for a file that holds secrets narrows the file to the
// store's mode at every write; other stores keep the permission bits of a file
// that already exists.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::store {

// Reading or deleting a file that is not there. Test with err.Is(ErrNotExist).
extern const errors::Error ErrNotExist;

// Modes of the product directory's files.
inline constexpr mode_t kDirMode = 0755;           // directories a write creates
inline constexpr mode_t kSettingsFileMode = 0755;  // vek-admind.json, enforce-proxy.json, org-config.json
inline constexpr mode_t kSecretFileMode = 0600;    // hardware-id, tokens.json
inline constexpr mode_t kPACFileMode = 0644;       // proxy.pac

enum class Sensitivity {
  kPlain,   // an existing file keeps its permission bits
  kSecret,  // the file gets the store's mode at every write
};

template <class T>
class Store {
 public:
  virtual ~Store() = default;
  // Removes the file; a missing file gives ErrNotExist.
  virtual errors::Error Delete() const = 0;
  // True when the file's status can be read (whatever its kind).
  virtual bool Exists() const = 0;
  // The stored value; a missing file gives ErrNotExist (treat as the zero value).
  virtual Result<T> Read() const = 0;
  virtual errors::Error Write(const T& value) const = 0;
};

namespace detail {
// The parts that do not depend on the record type.
Result<std::string> ReadBytes(const std::string& path);  // ErrNotExist or "read file %s: %w"
errors::Error MakeDir(const std::string& path);          // "create dir %s: %w"
errors::Error WriteBytes(const std::string& path, std::string_view data, mode_t mode, Sensitivity s);
errors::Error DeleteFile(const std::string& path);
bool FileExists(const std::string& path);
}  // namespace detail

// What both kinds share: one path, the mode of a new file, and whether the
// file holds secrets (then it is narrowed to its mode on every write).
template <class T>
class fileStore : public Store<T> {
 public:
  fileStore(std::string path, mode_t mode, Sensitivity s) : path_(std::move(path)), mode_(mode), sensitivity_(s) {}

  errors::Error Delete() const override { return detail::DeleteFile(path_); }
  bool Exists() const override { return detail::FileExists(path_); }

  const std::string& path() const { return path_; }
  mode_t mode() const { return mode_; }

 protected:
  errors::Error writeBytes(std::string_view data) const { return detail::WriteBytes(path_, data, mode_, sensitivity_); }

 private:
  std::string path_;
  mode_t mode_;
  Sensitivity sensitivity_;
};

// The whole file as text, byte for byte (the encrypted token file, the PAC).
class TextFileStore : public fileStore<std::string> {
 public:
  TextFileStore(std::string path, mode_t mode, Sensitivity s = Sensitivity::kPlain)
      : fileStore(std::move(path), mode, s) {}

  // An empty file gives "" and no error.
  Result<std::string> Read() const override { return detail::ReadBytes(path()); }
  errors::Error Write(const std::string& value) const override {
    if (auto err = detail::MakeDir(path())) return err;
    return writeBytes(value);
  }
};

// One record as a JSON document, indented by two spaces, no line feed at the end.
template <class T>
class JSONFileStore : public fileStore<T> {
 public:
  JSONFileStore(std::string path, mode_t mode, Sensitivity s = Sensitivity::kPlain)
      : fileStore<T>(std::move(path), mode, s) {}

  // An empty file or a file holding null gives the zero record and no error;
  // a decoding failure gives "unmarshal json %s: %w".
  Result<T> Read() const override {
    auto data = detail::ReadBytes(this->path());
    if (!data) return Fail(data.error());
    T rec{};
    if (data->empty()) return rec;
    if (auto err = json::Unmarshal(*data, rec)) return Fail(errors::Errorf("unmarshal json {}: {}", this->path(), err));
    return rec;
  }

  errors::Error Write(const T& value) const override {
    if (auto err = detail::MakeDir(this->path())) return err;
    auto data = json::Marshal(value, "  ");
    if (!data) return errors::Errorf("marshal json: {}", data.error());
    return this->writeBytes(*data);
  }
};

// Moves the file at path out of the way of later writes, to the first free
// name of path + ".bad", path + ".bad.1" ... path + ".bad.99" (a file kept
// earlier is never replaced), and returns that name. The content, owner and
// permission bits go with it unchanged. Failure: "keep file %s aside: %w".
Result<std::string> KeepAside(const std::string& path);

// Read, with a missing file giving the empty value T{} instead of ErrNotExist.
template <class T>
Result<T> ReadOrEmpty(const Store<T>& s) {
  auto v = s.Read();
  if (!v && v.error().Is(ErrNotExist)) return T{};
  return v;
}

}  // namespace vek::store
