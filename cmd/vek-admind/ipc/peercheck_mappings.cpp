// What a process runs code from: the executable mappings of its smaps, each
// of a root-owned file that group and others cannot write and unchanged since
// it was mapped, or memory that no file backs (the kernel's own pages, and
// the code that a runtime compiles as it runs).
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/vek-admind/ipc/peercheck.h"
#include "cmd/vek-admind/ipc/peercheck_internal.h"

namespace vek::ipc {

namespace {

bool Hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The next field of line (separated by spaces), taken off its front.
std::string_view NextField(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  size_t end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

}  // namespace

namespace peercheck {

errors::Error CheckCode(const std::string& dir, bool& retry) {
  retry = false;
  auto text = ReadProc(dir + "/smaps", size_t{64} << 20);
  if (!text) return text.error();
  auto maps = ParseCodeMappings(*text);
  if (!maps) return maps.error();
  for (const auto& m : *maps) {
    // Memory that no file backs: the kernel's [vdso] and the like, and
    // what a runtime's compiler (a JavaScript engine, a regular-expression
    // JIT) writes its code to. Only the process itself, or one that may
    // trace it, can put code there; a tracer is refused on its own.
    if (m.inode == 0) continue;
    const std::string& shown = m.name;
    // The file behind the mapping itself, whatever has become of its path.
    // Only a service with CAP_SYS_ADMIN may look there; without it, the
    // file now at the mapping's path is the mapped one when it is the same
    // inode of the same device (the mapping keeps the inode in use, so its
    // number cannot have passed to another file).
    struct stat st {};
    if (::stat(fmt::format("{}/map_files/{}", dir, m.range).c_str(), &st) != 0) {
      if (errno != EPERM) {
        retry = errno == ENOENT;
        return Sys(fmt::format("its code mapping {}", shown), errno);
      }
      if (::stat(m.name.c_str(), &st) != 0 || major(st.st_dev) != m.devMajor || minor(st.st_dev) != m.devMinor ||
          st.st_ino != m.inode)
        return errors::New(fmt::format("it runs code from {}, which is no longer at that path", shown));
    }
    // A memfd or a deleted file of a user's is a file like any other here:
    // not the root's.
    if (!S_ISREG(st.st_mode)) return errors::New(fmt::format("it runs code from {}, which is not a regular file", shown));
    if (st.st_uid != 0) return errors::New(fmt::format("it runs code from {}, which is not owned by root", shown));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return errors::New(fmt::format("it runs code from {}, which is writable by group or others", shown));
    if (m.anonymousKB > 0)
      return errors::New(fmt::format("its code from {} has been written to since it was mapped", shown));
  }
  return {};
}

}  // namespace peercheck

Result<std::vector<CodeMapping>> ParseCodeMappings(std::string_view smaps) {
  std::vector<CodeMapping> out;
  std::optional<CodeMapping> cur;
  auto flush = [&] {
    if (cur && cur->perms.size() == 4 && cur->perms[2] == 'x') out.push_back(std::move(*cur));
    cur.reset();
  };
  for (size_t at = 0; at < smaps.size();) {
    size_t end = smaps.find('\n', at);
    if (end == std::string_view::npos) end = smaps.size();
    std::string_view line = smaps.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::string_view rest = line;
    std::string_view first = NextField(rest);
    const size_t dash = first.find('-');
    if (dash != std::string_view::npos && Hex(first.substr(0, dash)) && Hex(first.substr(dash + 1))) {
      // "start-end perms offset dev inode   name"
      flush();
      CodeMapping m;
      // smaps pads the addresses to 8 digits; map_files does not.
      auto bare = [](std::string_view hex) {
        while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
        return hex;
      };
      m.range = fmt::format("{}-{}", bare(first.substr(0, dash)), bare(first.substr(dash + 1)));
      m.perms = std::string(NextField(rest));
      std::string_view offset = NextField(rest), dev = NextField(rest), inode = NextField(rest);
      const size_t colon = dev.find(':');
      if (m.perms.size() != 4 || !Hex(offset) || colon == std::string_view::npos || !Hex(dev.substr(0, colon)) ||
          !Hex(dev.substr(colon + 1)))
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      auto hexNumber = [](std::string_view hex, unsigned& out) {
        auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), out, 16);
        return ec == std::errc() && p == hex.data() + hex.size();
      };
      if (!hexNumber(dev.substr(0, colon), m.devMajor) || !hexNumber(dev.substr(colon + 1), m.devMinor))
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      auto [p, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), m.inode);
      if (ec != std::errc() || p != inode.data() + inode.size() || inode.empty())
        return Fail(errors::New(fmt::format("smaps: cannot read the mapping line \"{}\"", line)));
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      m.name = std::string(rest);
      cur = std::move(m);
      continue;
    }
    if (!cur) return Fail(errors::New("smaps: a field before the first mapping"));
    if (first == "Anonymous:") {
      std::string_view kb = NextField(rest);
      auto [p, ec] = std::from_chars(kb.data(), kb.data() + kb.size(), cur->anonymousKB);
      if (ec != std::errc() || p != kb.data() + kb.size() || kb.empty())
        return Fail(errors::New(fmt::format("smaps: cannot read \"{}\"", line)));
    }
  }
  flush();
  return out;
}

}  // namespace vek::ipc
