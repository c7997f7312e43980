// What the dynamic-loader variables of a process name: libraries to preload
// or audit with and folders to look for libraries in. Each must be under
// root's sole control, as the system's own folders are; the libraries that
// are loaded are checked in the process's mappings as well, so this turns
// away a loader that would load a user's library later (a folder of the
// user's searched first) with a clear reason.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vek-admind/ipc/peercheck_internal.h"

namespace vek::ipc::peercheck {

namespace {

struct LoaderVariable {
  std::string_view name;        // with its "="
  std::string_view separators;  // between its entries
  bool folders;                 // entries are folders; an empty one is the current folder
};

constexpr LoaderVariable kLoaderVariables[] = {
    {"LD_PRELOAD=", " :", false},
    {"LD_AUDIT=", ":", false},
    {"LD_LIBRARY_PATH=", ":;", true},
};

// Links followed on the way to one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// The entries of a variable's value; empty ones kept where they mean the
// current folder.
std::vector<std::string_view> Entries(std::string_view value, const LoaderVariable& v) {
  std::vector<std::string_view> out;
  if (value.empty()) return out;
  for (size_t at = 0;;) {
    size_t end = value.find_first_of(v.separators, at);
    std::string_view e = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!e.empty() || v.folders) out.push_back(e);
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// entry with $ORIGIN and ${ORIGIN} replaced by exeDir; false when it holds
// another of the loader's substitutions, whose folders cannot be known here.
bool Substitute(std::string_view entry, const std::string& exeDir, std::string& out) {
  out.clear();
  for (size_t at = 0; at < entry.size();) {
    size_t d = entry.find('$', at);
    if (d == std::string_view::npos) {
      out.append(entry.substr(at));
      break;
    }
    out.append(entry.substr(at, d - at));
    std::string_view rest = entry.substr(d);
    if (rest.starts_with("${ORIGIN}")) {
      at = d + 9;
    } else if (rest.starts_with("$ORIGIN") && (rest.size() == 7 || rest[7] == '/')) {
      at = d + 7;
    } else {
      return false;
    }
    out.append(exeDir);
  }
  return true;
}

}  // namespace

errors::Error RootControlled(const std::string& path) {
  if (path.empty() || path.front() != '/') return errors::New(fmt::format("{} is not an absolute path", path));
  // Walks the path as the kernel does, one part at a time from the root,
  // with `real` the folder reached so far (no link in it, every part of it
  // checked).
  std::string todo = path, real;
  int links = 0;
  auto check = [](const std::string& at, const struct stat& st) -> errors::Error {
    if (st.st_uid != 0) return errors::New(fmt::format("{}, which is not owned by root", at));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return errors::New(fmt::format("{}, which is writable by group or others", at));
    return {};
  };
  struct stat st {};
  if (::lstat("/", &st) != 0) return Sys("/", errno);
  if (auto err = check("/", st)) return err;
  size_t at = 0;
  while (at < todo.size()) {
    size_t end = todo.find('/', at);
    if (end == std::string::npos) end = todo.size();
    const std::string part = todo.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      real.resize(real.empty() ? 0 : real.rfind('/'));
      continue;
    }
    const std::string next = real + "/" + part;
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there, and only root may make it in a folder of root's.
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return Sys(next, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return errors::New(fmt::format("{}: too many levels of symbolic links", path));
      char buf[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof(buf));
      if (n < 0) return Sys(next, errno);
      std::string target(buf, static_cast<size_t>(n));
      const std::string rest = at < todo.size() ? todo.substr(at) : "";
      // The link lies in a folder of root's, so nobody else can change it;
      // where it leads is walked like the rest.
      if (!target.empty() && target.front() == '/') real.clear();
      todo = target + "/" + rest;
      at = 0;
      continue;
    }
    if (auto err = check(next, st)) return err;
    real = next;
  }
  return {};
}

errors::Error CheckLoaderVariables(const std::string& dir, const std::string& exeDir) {
  auto env = ReadProc(dir + "/environ");
  if (!env) return env.error();
  std::string path;
  for (size_t at = 0; at < env->size();) {
    size_t end = env->find('\0', at);
    if (end == std::string::npos) end = env->size();
    std::string_view entry(env->data() + at, end - at);
    at = end + 1;
    for (const auto& v : kLoaderVariables) {
      if (!entry.starts_with(v.name)) continue;
      const std::string_view name = v.name.substr(0, v.name.size() - 1);
      auto refuse = [&](const std::string& why) {
        return errors::New(fmt::format("it was started with the dynamic-loader override {} naming {}", name, why));
      };
      for (std::string_view e : Entries(entry.substr(v.name.size()), v)) {
        // A library named without a folder is looked for in the folders
        // that the loader searches, which are checked themselves.
        if (!v.folders && e.find('/') == std::string_view::npos) continue;
        if (e.empty()) return refuse("the current folder");
        if (!Substitute(e, exeDir, path)) return refuse(fmt::format("{}, whose substitution cannot be checked", e));
        if (path.front() != '/') return refuse(fmt::format("{}, a path relative to the current folder", path));
        if (auto why = RootControlled(path)) return refuse(why.Message());
      }
    }
  }
  return {};
}

}  // namespace vek::ipc::peercheck
