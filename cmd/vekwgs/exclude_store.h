// Two small stores of the tunnel service's state directory.
//
// excRouteStore, the exclude-route journal (excroute): one route destination
// a line, appended before the host routes for public exclude domains are
// added through the gateway, so that a start after a crash can delete them.
// The journal is only deleted once its routes have been replayed (Delete) or
// the tunnel that added them is torn down (Close); opening it again keeps the
// lines it holds.
//
// excludeDomainStore (urlfilter_excdomains): the global and the
// organisation's exclude domains of URL filtering, saved as JSON so that they
// survive a restart, and matched against names without regard to case.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cmd/vekwgs/records.h"

namespace vek::wgs {

inline constexpr const char* kExcRouteStorePath = "/etc/korvathvek/vekwgs/excroute";
inline constexpr const char* kExcDomainsStorePath = "/etc/korvathvek/vekwgs/urlfilter_excdomains";

// The entries of a journal's text: every complete line (ended by a line
// feed), trimmed of white space, blank lines left out. A last line without
// its line feed was cut short by a crash and is not an entry.
std::vector<std::string> parseExcRouteJournal(std::string_view text);

class excRouteStore {
 public:
  explicit excRouteStore(std::string path = kExcRouteStorePath) : path_(std::move(path)) {}
  ~excRouteStore();
  excRouteStore(const excRouteStore&) = delete;
  excRouteStore& operator=(const excRouteStore&) = delete;

  // Opens the journal for appending (created 0644 when missing). The lines it
  // already holds stay; a line that a crash cut short is dropped.
  errors::Error Init();
  // Writes each entry (an address or a CIDR) as a line and syncs the file.
  errors::Error Append(const std::vector<std::string>& ips);
  // Calls deleteRoute with every entry of the journal, going on after a
  // failure, then closes the store (the journal is deleted). The error is
  // the last failure, or the open error when there is no journal.
  errors::Error Delete(const std::function<errors::Error(const std::string&)>& deleteRoute);
  // Closes the journal and deletes it.
  void Close();

 private:
  void lockedClose();
  void lockedCloseFile();
  errors::Error lockedFlush();

  std::mutex mu_;
  std::string path_;
  int fileDes_ = -1;
  bool writer_ = false;
  std::string buffer_;  // the writer's buffer, at most kWriterBuffer bytes
};

class ExcludeDomainStore {
 public:
  virtual ~ExcludeDomainStore() = default;
  virtual errors::Error AddExcDomains(const URLFilterExcDomains& domains) = 0;
  virtual bool MatchFQDNWithExcDomains(const std::string& name, bool forURLFiltering) = 0;
  virtual errors::Error RestoreExcDomains() = 0;
};

class excludeDomainStore : public ExcludeDomainStore {
 public:
  explicit excludeDomainStore(std::string storeToFile = kExcDomainsStorePath) : storeToFile_(std::move(storeToFile)) {}

  errors::Error AddExcDomains(const URLFilterExcDomains& domains) override;
  bool MatchFQDNWithExcDomains(const std::string& name, bool forURLFiltering) override;
  errors::Error RestoreExcDomains() override;

 private:
  errors::Error lockedAddExcDomains(const URLFilterExcDomains& domains);
  errors::Error saveExcDomains(const URLFilterExcDomains& domains);

  std::shared_mutex mu_;
  std::set<std::string> glbExcDomains_;  // lower case
  std::set<std::string> orgExcDomains_;  // lower case
  std::string storeToFile_;
};

std::shared_ptr<ExcludeDomainStore> newExcludeDomainStore(std::string storeToFile = kExcDomainsStorePath);

// The file's text: URLFilterExcDomains with a one-space indent.
Result<std::string> encodeExcDomains(const URLFilterExcDomains& domains);
// Reads the file's text strictly (an object of two lists of texts or nulls).
Result<URLFilterExcDomains> decodeExcDomains(std::string_view text);

}  // namespace vek::wgs
