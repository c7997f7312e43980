// The vantor host-name tracker: keeps the list of the organisation's vantor
// addresses (host names and IP addresses) that the administration service
// sends, saves it to vnt_fqdns, resolves the host names in the background
// through the host's resolver and answers whether a host resolves to one of
// the vantors' addresses.
//
// Look-ups block. They never run under the tracker's lock: the background
// resolution runs on one worker thread that the tracker owns, and
// MatchFQDNWithResolvedFQDNIPs resolves on the caller's thread (which must be
// one that may block, never an I/O thread) before it takes the lock to read.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/textlog/textlog.h"

namespace vek::fqdn_tracker {

inline constexpr const char* kStoreToFile = "/etc/korvathvek/vekwgs/vnt_fqdns";
inline constexpr mode_t kStoreFileMode = 0744;

// The addresses of one tracked host name.
struct FQDNData {
  std::set<std::string> IPs;  // canonical texts
  std::chrono::system_clock::time_point Updated;
};

// The content of vnt_fqdns: the list exactly as last received (null when it
// was given as none).
struct FQDNStore {
  std::optional<std::vector<std::string>> FQDNs;
  static constexpr auto kFields = std::make_tuple(json::Field("fqdns", &FQDNStore::FQDNs));
};

// Parses the content of vnt_fqdns. Errors are the JSON decoder's.
Result<FQDNStore> ParseFQDNStore(std::string_view text);
// The file's content: indented by one space, no line feed after it.
Result<std::string> EncodeFQDNStore(const FQDNStore& store);

// The canonical text of an IP address (dotted quad, compressed lower-case
// IPv6), or nullopt when text is no IP address.
std::optional<std::string> CanonicalIP(const std::string& text);

// Resolves a host name to its IPv4 and IPv6 addresses (canonical texts, in
// the resolver's order, each once) through the host's resolver
// configuration. Blocks until the resolver answers or gives up.
using LookupFunc = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> LookupHost(const std::string& host);

class ResolveFQDNStore {
 public:
  virtual ~ResolveFQDNStore() = default;
  // Applies a new list: saves it, splits it into IP addresses and host names
  // and resolves the host names in the background.
  virtual void FQDNHandler(const std::optional<std::vector<std::string>>& fqdns) = 0;
  // True when host resolves, now, to an address of a tracked name or to a
  // vantor address given as a literal. Blocks for the look-up.
  virtual bool MatchFQDNWithResolvedFQDNIPs(const std::string& host) = 0;
  // Reloads the saved list and applies it; a missing or empty file is no
  // error and changes nothing.
  virtual errors::Error RestoreFQDNsFromFile() = 0;
};

struct Options {
  // The local-proxy log; the global logger when null.
  std::shared_ptr<textlog::Logger> flog;
  std::string storeToFile = kStoreToFile;
  // The host's resolver when empty.
  LookupFunc lookup;
  // The system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Runs each background resolution; an exception escaping it ends the
  // process (the service passes its recovery guard here).
  std::function<void(const std::function<void()>&)> guard;
};

// A snapshot of the tracker's sets, for tests and diagnostics.
struct TrackerState {
  std::map<std::string, FQDNData> fqdnData;
  std::set<std::string> unresolved;
  std::set<std::string> resolvedIPs;
  std::set<std::string> vntIPs;
};

class Tracker : public ResolveFQDNStore {
 public:
  virtual TrackerState Snapshot() = 0;
  // Waits until the background worker has no resolution running or waiting
  // (tests); false when that did not happen within timeout.
  virtual bool WaitIdle(std::chrono::milliseconds timeout) = 0;
};

std::shared_ptr<Tracker> NewResolveFQDNStore(Options opts = {});

}  // namespace vek::fqdn_tracker
