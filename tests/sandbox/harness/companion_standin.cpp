#include "tests/sandbox/harness/companion_standin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "tests/sandbox/harness/proxy_peers.h"

namespace sandbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, not as an error; Requests() therefore
// returns an empty list while there is no log.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp fills in the X characters in the string's own buffer, so tmpl holds the real name
// afterwards, and creates the directory with mode 0700.
Result<std::string> makeDir(const char* prefix) {
  std::string tmpl = std::string("/run/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(errors::Errorf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return tmpl;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7f can be
  // negative; hence the casts.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string DefaultSegmentPath() { return "/run/updater-root/Global\\Omnivane_Port_SHM"; }

// Port 8443 with the default magic gives {"port":8443,"timestamp":<Unix
// seconds>,"magic":305419896}: the magic is written in decimal.
std::string SegmentPayload(int port, int64_t magic) {
  return fmt::format(R"({{"port":{},"timestamp":{},"magic":{}}})", port,
                     std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count(),
                     magic);
}

errors::Error WriteSegmentFile(const std::string& path, std::string_view payload, size_t padding) {
  std::string data;
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Lowest byte first, whatever the host's byte order: a payload of 300 bytes (0x12c) starts with
  // 2c 01 00 00. The padding is not counted in this length.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  data.append(payload);
  data.append(padding, '\0');
  return fileutil::WriteFileAtomic(path, data, {.mode = 0644});
}

// When a header was sent more than once, the first one logged wins.
std::optional<std::string> CompanionRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<CompanionStandin>> CompanionStandin::Start(CompanionOptions options) {
  std::unique_ptr<CompanionStandin> c(new CompanionStandin(std::move(options)));
  if (c->opts_.dir.empty()) {
    auto d = makeDir("companion");
    if (!d) return Fail(d.error());
    c->opts_.dir = *d;
  }
  c->segment_ = c->opts_.segmentPath.empty() ? DefaultSegmentPath() : c->opts_.segmentPath;
  // From here on an empty segment_ means that no segment is written; launch(), WriteSegment() and
  // RemoveSegment() test for that.
  if (c->segment_ == "-") c->segment_.clear();
  c->port_ = c->opts_.port;
  // Written before the launch, so the server finds a control file from its first request on.
  if (auto err = c->writeControl()) return Fail(err);
  if (auto err = c->launch()) return Fail(err);
  return c;
}

CompanionStandin::~CompanionStandin() { Stop(); }

// Resetting proc_ makes Running() false and Output() empty, so read the output before stopping. A
// second call does nothing.
void CompanionStandin::Stop() {
  if (proc_) {
    proc_->Stop(2s);
    proc_.reset();
  }
}

// Expects port_ to hold the wanted port, 0 for a free one, and replaces it with the real one. The
// old info.json goes first: the wait below takes the file's existence as the sign that the new
// process is up, and a leftover would end it at once with the previous port.
errors::Error CompanionStandin::launch() {
  ::unlink((opts_.dir + "/info.json").c_str());
  std::vector<std::string> argv = {"/usr/bin/python3", VEK_COMPANION_STANDIN_SCRIPT, "--dir", opts_.dir, "--port",
                                   std::to_string(port_), "--token-lifetime",
                                   std::to_string(opts_.tokenLifetimeSeconds)};
  auto p = Process::Start(argv);
  if (!p) return errors::Errorf("start the companion stand-in: {}", p.error());
  proc_.emplace(std::move(*p));
  const std::string info = opts_.dir + "/info.json";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(info)) {
    // Checked on each round so that a crash at start is reported at once with its output, not
    // after the 30 seconds.
    if (proc_->Status()) return errors::Errorf("the companion stand-in ended at start: {}", proc_->Output());
    if (std::chrono::steady_clock::now() > until)
      return errors::Errorf("the companion stand-in was not ready in time: {}", proc_->Output());
    std::this_thread::sleep_for(20ms);
  }
  auto v = json::Parse(readWhole(info));
  if (!v || !(*v)["port"].is_number_integer()) return errors::New("the companion stand-in's info.json is unreadable");
  port_ = (*v)["port"].get<uint16_t>();
  if (auto err = WaitListening("127.0.0.1", port_, 10s)) return err;
  // Last step: whoever reads the port from the segment can already connect to it.
  if (!segment_.empty()) return WriteSegment();
  return {};
}

// With newPort 0 the system may hand out the old port again, for example 40001 after 40001; that
// server is stopped and another is tried, up to 20 times. A given port is accepted on the first
// launch, even if it equals the old one.
errors::Error CompanionStandin::Restart(uint16_t newPort) {
  uint16_t old = port_;
  Stop();
  for (int i = 0; i < 20; ++i) {
    port_ = newPort;
    if (auto err = launch()) return err;
    if (newPort != 0 || port_ != old) return {};
    Stop();  // the system gave the same port again
  }
  return errors::New("the companion stand-in found no other port");
}

errors::Error CompanionStandin::RotateCA() {
  uint16_t port = port_;
  Stop();
  // Removed while the server is down, key and certificate together, so that none of the old pairs
  // is left for the next start. Failed unlinks are ignored, as a file may not exist.
  for (const char* f : {"/ca.crt", "/ca.key", "/server.crt", "/server.key"}) ::unlink((opts_.dir + f).c_str());
  port_ = port;
  return launch();
}

std::string CompanionStandin::CAFile() const { return opts_.dir + "/ca.crt"; }
std::string CompanionStandin::CAPEM() const { return readWhole(CAFile()); }

errors::Error CompanionStandin::WriteSegment() const { return WriteSegment(port_); }

// The port need not be the server's own, so a test can publish a wrong one.
errors::Error CompanionStandin::WriteSegment(int port, int64_t magic) const {
  if (segment_.empty()) return errors::New("the companion stand-in writes no segment");
  return WriteSegmentFile(segment_, SegmentPayload(port, magic));
}

errors::Error CompanionStandin::RemoveSegment() const {
  if (!segment_.empty() && ::unlink(segment_.c_str()) != 0 && errno != ENOENT)
    return errors::Errorf("remove {}: {}", segment_, std::strerror(errno));
  return {};
}

// Rebuilds the file from the members each time, so a setter must change its member first and then
// call this. The atomic write keeps the server, which reads the file on each request, from seeing
// half of it.
errors::Error CompanionStandin::writeControl() {
  json::Value rules = json::Value::array();
  for (const auto& r : rules_) {
    rules.push_back({{"id", r.id},
                     {"method", r.method},
                     {"path", r.path},
                     {"status", r.reply.status},
                     {"body", r.reply.body},
                     {"content_type", r.reply.contentType},
                     {"times", r.reply.times},
                     {"hold", r.reply.hold}});
  }
  json::Value ctl = {{"rules", rules}};
  if (lifetime_) ctl["token_lifetime"] = *lifetime_;
  if (!expiresAt_.empty()) ctl["expires_at"] = expiresAt_;
  return fileutil::WriteFileAtomic(opts_.dir + "/control.json", json::Dump(ctl), {.mode = 0644});
}

errors::Error CompanionStandin::SetReply(const std::string& method, const std::string& path, CompanionReply reply) {
  // Ids keep rising after ClearReplies(): with rules 1 and 2 cleared, the next one is 3, so it
  // cannot be mistaken for an old rule with the same method and path.
  rules_.push_back(Rule{method, path, std::move(reply), nextRule_++});
  return writeControl();
}

errors::Error CompanionStandin::ClearReplies() {
  rules_.clear();
  return writeControl();
}

int CompanionStandin::Held() const {
  const std::string out = Output();
  int n = 0;
  for (size_t at = out.find("held "); at != std::string::npos; at = out.find("held ", at + 1)) {
    // Only a line that begins with "held " counts; the same text further along a line does not.
    // The output is that of the current process, so the count starts again after a restart.
    if (at == 0 || out[at - 1] == '\n') ++n;
  }
  return n;
}

errors::Error CompanionStandin::ReleaseHeld() {
  return fileutil::WriteFileAtomic(opts_.dir + "/release", "", {.mode = 0644});
}

errors::Error CompanionStandin::SetTokenLifetime(int64_t seconds) {
  lifetime_ = seconds;
  // Drops a fixed expiry set earlier, so the control file carries the lifetime alone.
  expiresAt_.clear();
  return writeControl();
}

errors::Error CompanionStandin::SetTokenExpiresAt(const std::string& rfc3339) {
  expiresAt_ = rfc3339;
  return writeControl();
}

Result<std::vector<CompanionRequest>> CompanionStandin::Requests() const {
  std::vector<CompanionRequest> out;
  std::istringstream in(readWhole(opts_.dir + "/requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = json::Parse(line);
    // One line that does not parse fails the whole call; no partial list is returned.
    if (!v) return Fail(errors::Errorf("companion request log: {}", v.error()));
    CompanionRequest r;
    r.method = (*v)["method"].get<std::string>();
    r.path = (*v)["path"].get<std::string>();
    for (const auto& h : (*v)["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    r.body = (*v)["body"].get<std::string>();
    r.clientCN = (*v)["client_cn"].get<std::string>();
    r.status = (*v)["status"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<CompanionRequest>> CompanionStandin::RequestsFor(const std::string& path) const {
  auto all = Requests();
  if (!all) return all;
  std::vector<CompanionRequest> out;
  for (auto& r : *all)
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

errors::Error CompanionStandin::ClearRequests() {
  // Truncating keeps the same file in place, so a writer that has it open goes on writing to it;
  // unlinking would leave that writer with a file nobody can find.
  if (::truncate((opts_.dir + "/requests.jsonl").c_str(), 0) != 0 && errno != ENOENT)
    return errors::Errorf("clear the companion's request log: {}", std::strerror(errno));
  return {};
}

Result<std::unique_ptr<ForeignListener>> ForeignListener::Start(uint16_t port, uid_t uid, bool tls, bool wildcard) {
  std::unique_ptr<ForeignListener> f(new ForeignListener());
  auto d = makeDir("foreign");
  if (!d) return Fail(d.error());
  f->dir_ = *d;
  // mkdtemp made the directory for the current user alone; without the chown the server, running
  // as uid, could not use it.
  if (::chown(f->dir_.c_str(), uid, uid) != 0)
    return Fail(errors::Errorf("chown {}: {}", f->dir_, std::strerror(errno)));
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", "/usr/bin/python3", VEK_COMPANION_STANDIN_SCRIPT,
                                   "--foreign", "--dir", f->dir_, "--port", std::to_string(port)};
  if (tls) argv.push_back("--tls");
  if (wildcard) argv.push_back("--wildcard");
  auto p = Process::Start(argv);
  if (!p) return Fail(errors::Errorf("start the foreign listener: {}", p.error()));
  f->proc_.emplace(std::move(*p));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (f->proc_->Output().find("listening") == std::string::npos) {
    if (f->proc_->Status()) return Fail(errors::Errorf("the foreign listener ended: {}", f->proc_->Output()));
    if (std::chrono::steady_clock::now() > until)
      return Fail(errors::Errorf("the foreign listener did not listen in time: {}", f->proc_->Output()));
    std::this_thread::sleep_for(20ms);
  }
  // The port is the one asked for, not one read back, so the caller must pass a concrete number.
  f->port_ = port;
  return f;
}

ForeignListener::~ForeignListener() {
  // The process ends before its directory is removed, so it cannot write there during the removal.
  if (proc_) proc_->Stop(2s);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

int ForeignListener::Accepted() const {
  std::string out = Output();
  int n = 0;
  // Counts the word wherever it occurs, not just at the start of a line as Held() does.
  for (size_t pos = out.find("accepted"); pos != std::string::npos; pos = out.find("accepted", pos + 1)) ++n;
  return n;
}

}  // namespace sandbox
