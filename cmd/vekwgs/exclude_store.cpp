/*
 * Keeps two kinds of state that must outlast the process: a line-per-route journal and a JSON file
 * of domain lists mirrored in memory. Journal entries are checked, gathered in a buffer, written
 * and synced within one Append, which needs a successful Init first; Delete reads the file back by
 * its path and hands each entry to the caller's function. Domain lists go into two lower-case sets
 * and then to the file, and a restore sends the file's content down that same path. Each store has
 * its own mutex, and the methods with the locked prefix expect the caller to hold it already.
 */
#include "cmd/vekwgs/exclude_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/filepath/filepath.h"
#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "base/strings/strings.h"
#include "base/textlog/textlog.h"
#include "cmd/vekwgs/netcmd.h"

namespace vek::wgs {

namespace {

constexpr size_t kWriterBuffer = 4096;

const std::string& msg(const errors::Error& e) { return e.Message(); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string showList(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// An absent list and an empty one both print as [], so the log does not tell them apart.
std::string showList(const TextList& v) { return v ? showList(*v) : "[]"; }

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  // write may accept only part of the data, so the loop goes on with the rest: if 1000 of 4096
  // bytes are taken, the next round offers 3096. A call interrupted by a signal before it wrote
  // anything is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Drops a last line that a crash cut short, so that the next line appended
// does not run into it.
void dropCutLine(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  // The descriptor is open for writing only, so the content is read through the path.
  auto text = fileutil::ReadFile(path);
  if (!text || text->empty() || text->back() == '\n') return;
  size_t keep = text->rfind('\n');
  keep = keep == std::string::npos ? 0 : keep + 1;
  textlog::Warn("exclude route store ends in a cut line, dropped: %s", text->substr(keep));
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0)
    textlog::Error("failed to drop the cut line of the exclude route store, err:%s", std::strerror(errno));
}

}  // namespace

std::vector<std::string> parseExcRouteJournal(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // no line feed: cut short
    auto line = strings::TrimSpace(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return out;
}

excRouteStore::~excRouteStore() {
  // The journal outlives the object: only Close and Delete remove it.
  std::lock_guard lock(mu_);
  lockedCloseFile();
}

errors::Error excRouteStore::Init() {
  std::lock_guard lock(mu_);
  if (fileDes_ >= 0) {
    // The lines of the journal stay: their routes are still on the host.
    textlog::Warn("exclude route store file descriptor was not closed before, why?");
    // This also resets the writer state, so if a later step of Init fails, Append refuses instead
    // of using a closed descriptor.
    lockedCloseFile();
  }
  if (auto err = fileutil::MkdirAll(filepath::Dir(path_), 0755))
    return errors::WithCause(fmt::format("failed to open file to store exclude route, err:{}", msg(err)), err);
  // O_EXCL tells a new file from an existing one. Only a new file gets fchmod, since the umask may
  // have narrowed 0644; an existing file keeps its mode. O_NOFOLLOW on the second open makes a
  // symbolic link at the path an error.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (::fchmod(fd, 0644) != 0) textlog::Error("failed to set the mode of %s, err:%s", path_, std::strerror(errno));
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    auto err = fileutil::SysError("open", path_, errno);
    return errors::WithCause(fmt::format("failed to open file to store exclude route, err:{}", msg(err)), err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    auto err = fileutil::SysError("open", path_, EINVAL);
    return errors::WithCause(fmt::format("failed to open file to store exclude route, err:{}", msg(err)), err);
  }
  dropCutLine(fd, path_);
  fileDes_ = fd;
  writer_ = true;
  buffer_.clear();
  return {};
}

// Needs mu_ held and an open descriptor. The buffer is emptied even when the write fails, so a
// later Append does not write this call's entries. Success means fdatasync has returned, not just
// that the kernel took the bytes.
errors::Error excRouteStore::lockedFlush() {
  auto err = writeAll(fileDes_, buffer_, path_);
  buffer_.clear();
  if (!err && ::fdatasync(fileDes_) != 0) err = fileutil::SysError("sync", path_, errno);
  return err;
}

errors::Error excRouteStore::Append(const std::vector<std::string>& ips) {
  std::lock_guard lock(mu_);
  textlog::Info("store exclude route to the file, ips:%s", showList(ips));
  if (!writer_) return errors::New(fmt::format("exclude route file writer is not initialised, ips:{}", showList(ips)));
  for (const auto& ip : ips) {
    // One destination a line: a text that is no address or CIDR (a line feed
    // in it, say) would break the journal.
    if (auto dst = CanonicalIPOrCIDR(ip); !dst) {
      // Drops the entries gathered so far, or the next Append would write them. Lines already
      // pushed out by a full buffer stay in the file.
      buffer_.clear();
      return errors::WithCause(fmt::format("failed to write the ip:{}, err:{}", ip, msg(dst.error())), dst.error());
    }
    // A line is never split between two writes: a crash leaves whole lines.
    if (buffer_.size() + ip.size() + 1 > kWriterBuffer) {
      if (auto err = writeAll(fileDes_, buffer_, path_)) {
        buffer_.clear();
        return errors::WithCause(fmt::format("failed to write the ip:{}, err:{}", ip, msg(err)), err);
      }
      buffer_.clear();
    }
    buffer_ += ip;
    buffer_ += '\n';
  }
  if (auto err = lockedFlush())
    return errors::WithCause(fmt::format("failed to flush to exclude file store, err:{}", msg(err)), err);
  return {};
}

// Works without Init, because it reads by path. mu_ stays locked while deleteRoute runs, so that
// function must not call back into this store or it would deadlock. Append needs a new Init
// afterwards.
errors::Error excRouteStore::Delete(const std::function<errors::Error(const std::string&)>& deleteRoute) {
  std::lock_guard lock(mu_);
  auto text = fileutil::ReadFile(path_);
  if (!text) {
    if (fileutil::IsNotExist(text.error()))
      textlog::Info("exclude route file does not exist, skip deletion");
    else
      textlog::Error("failed to open exclude route store file, %s", msg(text.error()));
    lockedClose();
    return text.error();
  }
  errors::Error last;
  for (const auto& ip : parseExcRouteJournal(*text)) {
    if (auto err = deleteRoute(ip)) {
      textlog::Error("delete route failed for ip:%s with err:%s", ip, msg(err));
      last = err;
    }
  }
  // The journal goes only after the loop, so a crash during the replay leaves it for another run.
  // deleteRoute can then be given routes that were already removed.
  lockedClose();
  return last;
}

void excRouteStore::Close() {
  std::lock_guard lock(mu_);
  lockedClose();
}

// Can be called repeatedly: a descriptor of -1 is skipped. The state is reset even if close
// reports an error, as Linux has released the descriptor by then and a retry could close someone
// else's.
void excRouteStore::lockedCloseFile() {
  if (fileDes_ >= 0 && ::close(fileDes_) != 0)
    textlog::Error("failed to close the file to store exclude route ips, err:%s", std::strerror(errno));
  fileDes_ = -1;
  writer_ = false;
  buffer_.clear();
}

void excRouteStore::lockedClose() {
  lockedCloseFile();
  // A missing file is expected here, for instance when Close follows Delete.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    textlog::Error("failed to delete the exclude route store %s, err:%s", path_, std::strerror(errno));
}

// ---- Exclude domains ----

Result<std::string> encodeExcDomains(const URLFilterExcDomains& domains) { return json::Marshal(domains, " "); }

Result<URLFilterExcDomains> decodeExcDomains(std::string_view text) {
  URLFilterExcDomains d;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  // Text such as [] or null is valid JSON and passes the parser, so it is turned away here.
  if (!v->is_object()) return Fail(errors::New("exclude domains: not a JSON object"));
  if (auto err = json::FromValue(*v, d)) return Fail(err);
  return d;
}

std::shared_ptr<ExcludeDomainStore> newExcludeDomainStore(std::string storeToFile) {
  return std::make_shared<excludeDomainStore>(std::move(storeToFile));
}

errors::Error excludeDomainStore::saveExcDomains(const URLFilterExcDomains& domains) {
  auto text = encodeExcDomains(domains);
  if (!text) return errors::WithCause(fmt::format("failed to marshal exclude domains, err:{}", msg(text.error())), text.error());
  fileutil::WriteOptions opts;
  opts.mode = 0744;
  opts.keep_existing_mode = true;
  if (auto err = fileutil::WriteFileAtomic(storeToFile_, *text, opts))
    return errors::WithCause(fmt::format("failed to save exclude domains to file, err:{}", msg(err)), err);
  return {};
}

// Needs mu_ held exclusively. The new lists replace the old ones rather than adding to them, and
// an absent list empties its set. The sets change before the save, so matching uses the new lists
// even when an error is returned.
errors::Error excludeDomainStore::lockedAddExcDomains(const URLFilterExcDomains& domains) {
  glbExcDomains_.clear();
  orgExcDomains_.clear();
  for (const auto& d : domains.GlobalExcludeDomains.value_or(std::vector<std::string>{})) glbExcDomains_.insert(lower(d));
  for (const auto& d : domains.OrgExcludeDomains.value_or(std::vector<std::string>{})) orgExcDomains_.insert(lower(d));
  // Saves the lists as received, so the file keeps their spelling while the sets hold lower case.
  if (auto err = saveExcDomains(domains)) {
    textlog::Error("failed to save the exclude domains to file");
    return errors::WithCause("failed to save the exclude domains to file", err);
  }
  textlog::Info("add exclude domains");
  return {};
}

errors::Error excludeDomainStore::AddExcDomains(const URLFilterExcDomains& domains) {
  std::unique_lock lock(mu_);
  return lockedAddExcDomains(domains);
}

// A missing or empty file counts as success and leaves the sets as they are, as does a decoding
// error, which is returned. The lock spans reading and replacing, so no AddExcDomains can slip in
// between.
errors::Error excludeDomainStore::RestoreExcDomains() {
  std::unique_lock lock(mu_);
  auto text = fileutil::ReadFile(storeToFile_);
  if (!text) {
    if (fileutil::IsNotExist(text.error())) {
      textlog::Info("config file not present");
      return {};
    }
    return errors::WithCause(fmt::format("failed to read config file {}", msg(text.error())), text.error());
  }
  if (text->empty()) {
    textlog::Info("no configs in the file");
    return {};
  }
  auto domains = decodeExcDomains(*text);
  if (!domains) {
    textlog::Error("failed to unmarshal exclude domain configurations %s", msg(domains.error()));
    return domains.error();
  }
  textlog::Info("retrieved exclude domains from file, exclude domains:{GlobalExcludeDomains:%s OrgExcludeDomains:%s}",
                showList(domains->GlobalExcludeDomains), showList(domains->OrgExcludeDomains));
  // Calls the locked variant because mu_ is not recursive. It also writes the file again.
  if (auto err = lockedAddExcDomains(*domains)) {
    textlog::Error("%s", msg(err));
    return err;
  }
  return {};
}

// Takes the lock shared, so lookups can run side by side. The global set counts only when
// forURLFiltering is true; the organisation's set counts either way.
bool excludeDomainStore::MatchFQDNWithExcDomains(const std::string& name, bool forURLFiltering) {
  std::shared_lock lock(mu_);
  std::string n = lower(name);
  if (forURLFiltering && glbExcDomains_.contains(n)) {
    textlog::Debug("matched global exclude domain:%s", n);
    return true;
  }
  if (orgExcDomains_.contains(n)) {
    textlog::Debug("matched org-specific exclude domain:%s", n);
    return true;
  }
  std::string_view parent = n;
  // Strips one leading label a round: a.b.example.com is tried as b.example.com, example.com and
  // com. Cutting at dots means an entry example.com covers its subdomains but not notexample.com.
  for (size_t dot = parent.find('.'); dot != std::string_view::npos; dot = parent.find('.')) {
    parent.remove_prefix(dot + 1);
    // The sets' default comparison takes no string_view, so each parent is copied into a string.
    std::string p(parent);
    if (forURLFiltering && glbExcDomains_.contains(p)) {
      textlog::Debug("subdomain:%s matched global exclude domain:%s", n, p);
      return true;
    }
    if (orgExcDomains_.contains(p)) {
      textlog::Debug("subdomain:%s matched org-specific exclude domain:%s", n, p);
      return true;
    }
  }
  return false;
}

}  // namespace vek::wgs
