#include "tests/sandbox/harness/cloud_standin.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/common/constant/fixed_hosts.h"
#include "tests/common/net_test_util.h"
#include "tests/sandbox/harness/proxy_peers.h"

namespace sandbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, so Requests finds no entries when there
// is no log yet.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns -1 for anything but a hex digit, which QueryUnescape uses as its validity test. tolower
// needs the unsigned char cast, since a negative char would be undefined behaviour.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes "a%2Fb+c" to "a/b c". A "%" without two hex digits behind it is kept as it stands, so
// "100%" comes back unchanged instead of failing.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/". The index then moves over the two
      // digits, and the loop's own step moves over the "%".
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string StringMember(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// These names are a contract with the script: Launch builds option names from them, SetReply sends
// them as "host", and Requests compares them with the logged host.
std::string_view CloudHostName(CloudHost host) {
  switch (host) {
    case CloudHost::kManagement: return "management";
    case CloudHost::kTrust: return "trust";
    case CloudHost::kUpload: return "upload";
    case CloudHost::kLookup: return "lookup";
  }
  return "";
}

// When a header was sent more than once, the first one in sent order is returned.
std::optional<std::string> CloudRequest::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// With the query "code=a%2Fb&flag", the key "code" gives "a/b", "flag" gives an empty string and
// "x" gives nullopt, so a key without a value still counts as present.
std::optional<std::string> CloudRequest::QueryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = part.find('=');
    // Keys are decoded before the comparison, so the caller passes the plain key. The split is at
    // the first "=", which leaves later ones in the value: "a=b=c" gives "b=c".
    if (QueryUnescape(part.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : QueryUnescape(part.substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::unique_ptr<CloudStandin>> CloudStandin::Start(CloudStandinOptions options) {
  if (options.lookupHost.empty()) options.lookupHost = std::string(vek::constant::kInviteCodeLookupHost);
  std::unique_ptr<CloudStandin> c(new CloudStandin(std::move(options)));
  // On failure c is destroyed here, and its destructor stops a process already started and removes
  // a mount already made.
  if (auto err = c->Launch()) return Fail(err);
  return c;
}

// Does the work of Start. Each resource is recorded in a member as soon as it exists, so that Stop
// can undo a launch that failed half way.
errors::Error CloudStandin::Launch() {
  if (opts_.dir.empty()) {
    char tmpl[] = "/run/cloud-standin-XXXXXX";
    // mkdtemp writes the generated name back into tmpl, which is why it is a writable array and
    // not a string literal.
    if (!mkdtemp(tmpl)) return errors::New("mkdtemp failed");
    opts_.dir = tmpl;
  }
  std::error_code ec;
  fs::create_directories(opts_.dir, ec);
  if (ec) return errors::Errorf("create {}: {}", opts_.dir, ec.message());
  // The certificate has to hold each name a client connects by, since TLS clients check the host
  // they asked for against it.
  std::vector<std::string> names{opts_.managementHost, opts_.trustHost, opts_.uploadHost, opts_.lookupHost};
  if (!opts_.localHost.empty()) names.push_back(opts_.localHost);
  if (auto err = MakeCerts(certs_, names)) {
    return errors::Errorf("make certificates: {}", err);
  }
  // Appending keeps the entries that are already there. The flush below brings a write error to
  // light now rather than as a failed name lookup later in a test.
  if (opts_.writeHosts) {
    std::ofstream hosts("/etc/hosts", std::ios::app);
    for (auto h : {CloudHost::kManagement, CloudHost::kTrust, CloudHost::kUpload, CloudHost::kLookup})
      hosts << Address(h) << '\t' << HostName(h) << '\n';
    if (!opts_.localHost.empty()) hosts << "127.0.0.1\t" << opts_.localHost << '\n';
    if (!hosts.flush()) return errors::New("append to /etc/hosts failed");
  }
  if (opts_.trustCA) {
    // A bind mount hides the system bundle without changing the file beneath it. It needs the
    // right to mount and an existing target file.
    if (mount(certs_.ca.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0)
      return errors::Errorf("bind-mount the test CA: {}", strerror(errno));
    // Set only once the mount has succeeded, so that Stop does not unmount something this object
    // never mounted.
    mountedCA_ = true;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", VEK_CLOUD_STANDIN_SCRIPT,
                                   "--dir", opts_.dir,
                                   "--cert", certs_.serverCert,
                                   "--key", certs_.serverKey,
                                   "--ca", certs_.ca,
                                   "--port", std::to_string(opts_.port),
                                   "--org-id", opts_.orgId,
                                   "--device-id", opts_.deviceId,
                                   "--invite-code", opts_.inviteCode};
  for (auto h : {CloudHost::kManagement, CloudHost::kTrust, CloudHost::kUpload, CloudHost::kLookup}) {
    std::string role(CloudHostName(h));
    argv.insert(argv.end(), {"--" + role + "-host", HostName(h), "--" + role + "-address", Address(h)});
  }
  auto p = Process::Start(argv);
  if (!p) return errors::Errorf("start the cloud stand-in: {}", p.error());
  // Kept in the member before the waiting starts, so that an early return below still leads to the
  // process being stopped.
  process_.emplace(std::move(*p));

  const fs::path ready = fs::path(opts_.dir) / "ready.json";
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(ready)) {
    // Checked in every round, so a script that dies at once is reported with its output instead of
    // after the full 20 seconds.
    if (process_->Status())
      return errors::Errorf("the cloud stand-in ended before it was ready: {}", process_->Output());
    if (std::chrono::steady_clock::now() > until)
      return errors::Errorf("the cloud stand-in was not ready in time: {}", process_->Output());
    std::this_thread::sleep_for(20ms);
  }
  auto info = json::Parse(ReadWhole(ready));
  if (!info || !(*info)["control_port"].is_number_integer())
    return errors::New("the cloud stand-in's ready.json is unreadable");
  controlPort_ = (*info)["control_port"].get<uint16_t>();
  // The probes run one after the other, and the first host that does not accept connections ends
  // the launch with its name in the error.
  for (auto h : {CloudHost::kManagement, CloudHost::kTrust, CloudHost::kUpload, CloudHost::kLookup})
    if (auto err = WaitListening(Address(h), opts_.port, 5s))
      return errors::Errorf("the cloud stand-in's {} host: {}", CloudHostName(h), err);
  auto health = Control("GET", "/health");
  if (!health) return health.error();
  if (health->first != 200) return errors::New("the cloud stand-in's control API is not healthy");
  return {};
}

CloudStandin::~CloudStandin() { Stop(); }

// May be called again, as the destructor does after an explicit call: the reset process and the
// cleared flag turn the second call into a no-op.
void CloudStandin::Stop() {
  if (process_) {
    process_->Stop(2s);
    process_.reset();
  }
  if (mountedCA_) {
    // MNT_DETACH takes the mount out of the tree even while some process still has the bundle
    // open, where a plain unmount would fail as busy.
    umount2("/etc/ssl/certs/ca-certificates.crt", MNT_DETACH);
    mountedCA_ = false;
  }
}

std::string CloudStandin::URL(CloudHost host) const {
  std::string url = "https://" + HostName(host);
  if (opts_.port != 443) url += ":" + std::to_string(opts_.port);
  return url;
}

std::string CloudStandin::AuthorizeURL() const { return TrustProviderURL() + "/oauth2/authorize"; }
std::string CloudStandin::TokenURL() const { return TrustProviderURL() + "/oauth2/token"; }

// The lookup host leaves the switch by break, so the return at the end serves it and gives the
// function a result on every path. The reference stays valid as long as this object lives.
const std::string& CloudStandin::HostName(CloudHost host) const {
  switch (host) {
    case CloudHost::kManagement: return opts_.managementHost;
    case CloudHost::kTrust: return opts_.trustHost;
    case CloudHost::kUpload: return opts_.uploadHost;
    case CloudHost::kLookup: break;
  }
  return opts_.lookupHost;
}

const std::string& CloudStandin::Address(CloudHost host) const {
  switch (host) {
    case CloudHost::kManagement: return opts_.managementAddress;
    case CloudHost::kTrust: return opts_.trustAddress;
    case CloudHost::kUpload: return opts_.uploadAddress;
    case CloudHost::kLookup: break;
  }
  return opts_.lookupAddress;
}

// These three only join a file name to the state directory; they do not check that the file
// exists.
std::string CloudStandin::DeviceCAFile() const { return opts_.dir + "/device-ca.pem"; }
std::string CloudStandin::URLFilterCAFile() const { return opts_.dir + "/url-filter-ca.pem"; }
std::string CloudStandin::URLFilterCAKeyFile() const { return opts_.dir + "/url-filter-ca.key"; }

// Reads and parses the whole log on each call and filters afterwards, so the result is a snapshot.
// The path must match exactly: the "*" prefix form of SetReply has no meaning here.
std::vector<CloudRequest> CloudStandin::Requests(std::string_view path, std::optional<CloudHost> host) const {
  std::vector<CloudRequest> out;
  std::istringstream in(ReadWhole(fs::path(opts_.dir) / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written has no line feed yet
    auto v = json::Parse(line);
    if (!v || !v->is_object() || !v->contains("method")) continue;  // TLS failures carry no request
    CloudRequest r;
    r.time = StringMember(*v, "time");
    r.host = StringMember(*v, "host");
    r.method = StringMember(*v, "method");
    r.path = StringMember(*v, "path");
    r.query = StringMember(*v, "query");
    r.body = StringMember(*v, "body");
    r.clientCertSubject = StringMember(*v, "client_cert_subject");
    // A numeric, boolean or header member that is missing or of another type leaves the default of
    // CloudRequest in place and does not drop the entry.
    if (auto it = v->find("body_size"); it != v->end() && it->is_number_integer()) r.bodySize = it->get<size_t>();
    if (auto it = v->find("status"); it != v->end() && it->is_number_integer()) r.status = it->get<int>();
    if (auto it = v->find("override"); it != v->end() && it->is_boolean()) r.overridden = it->get<bool>();
    if (auto it = v->find("headers"); it != v->end() && it->is_object())
      for (const auto& [k, hv] : it->items())
        if (hv.is_string()) r.headers.emplace_back(k, hv.get<std::string>());
    if (!path.empty() && r.path != path) continue;
    // The log holds the short name such as "trust", not the DNS name that HostName returns.
    if (host && r.host != CloudHostName(*host)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Running out of time is not an error: the result may then hold fewer than count requests, so the
// caller has to check its size. The log is read at least once, even when within is zero.
std::vector<CloudRequest> CloudStandin::WaitForRequests(std::string_view path, size_t count,
                                                       std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto found = Requests(path);
    if (found.size() >= count || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(20ms);
  }
}

// Sends one hand-written HTTP request per call. Any status but 200 becomes an error that carries
// the reply's body, so a successful result holds 200.
Result<std::pair<int, json::Value>> CloudStandin::Control(std::string_view method, std::string_view path,
                                                          const json::Value& body) const {
  const std::string payload = json::Dump(body);
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                        "\r\nConnection: close\r\n\r\n" + payload;
  std::string reply = vek::testutil::Exchange(controlPort_, request, 10s);
  int status = 0;
  // In "HTTP/1.1 200 OK" the status starts at index 9, so 12 characters are the least that can
  // hold it. atoi gives 0 for text that is not a number, which counts as no reply too.
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || (status = std::atoi(reply.c_str() + 9)) == 0)
    return Fail(errors::Errorf("cloud stand-in control {} {}: no reply", method, path));
  auto v = json::Parse(vek::testutil::Body(reply));
  if (!v) return Fail(errors::Errorf("cloud stand-in control {} {}: {}", method, path, v.error()));
  if (status != 200)
    return Fail(errors::Errorf("cloud stand-in control {} {}: status {}: {}", method, path, status,
                                          json::Dump(*v)));
  return std::pair{status, std::move(*v)};
}

errors::Error CloudStandin::SetReply(CloudHost host, std::string_view method, std::string_view path,
                                     const CloudReply& reply) {
  json::Value req = {{"host", CloudHostName(host)},
                     {"method", method},
                     {"path", path},
                     {"status", reply.status},
                     {"body", reply.body},
                     {"content_type", reply.contentType},
                     {"headers", json::Value::object()},
                     {"delay_ms", reply.delay.count()},
                     {"times", reply.times}};
  // The "headers" member starts as an empty object, so a reply without extra headers still sends
  // an object and not null.
  for (const auto& [k, v] : reply.headers) req["headers"][k] = v;
  // Sent only when set, because 0 is a meaningful value: the head goes out and no body byte
  // follows.
  if (reply.stallAfter) req["stall_after"] = *reply.stallAfter;
  auto r = Control("POST", "/reply", req);
  return r ? errors::Error() : r.error();
}

errors::Error CloudStandin::FailNext(CloudHost host, std::string_view method, std::string_view path, int n,
                                     int status) {
  CloudReply reply;
  reply.status = status;
  reply.body = Envelope(nullptr, status, status == 429 ? "too many requests" : "internal error");
  reply.times = n;
  return SetReply(host, method, path, reply);
}

errors::Error CloudStandin::ClearReplies() {
  auto r = Control("DELETE", "/reply");
  return r ? errors::Error() : r.error();
}

Result<std::string> CloudStandin::QueueInboxMessage(std::string_view type, std::optional<json::Value> payload) {
  json::Value req = {{"message_type", type}};
  // Without a payload the member is left out rather than sent as null.
  if (payload) req["payload"] = std::move(*payload);
  auto r = Control("POST", "/inbox/messages", req);
  if (!r) return Fail(r.error());
  return StringMember(r->second, "message_id");
}

errors::Error CloudStandin::SetPollingInterval(int seconds) {
  auto r = Control("POST", "/inbox/interval", {{"seconds", seconds}});
  return r ? errors::Error() : r.error();
}

// A reply without a "responses" array gives an empty list, not an error.
Result<std::vector<json::Value>> CloudStandin::InboxResponses() const {
  auto r = Control("GET", "/inbox");
  if (!r) return Fail(r.error());
  std::vector<json::Value> out;
  if (auto it = r->second.find("responses"); it != r->second.end() && it->is_array())
    for (const auto& v : *it) out.push_back(v);
  return out;
}

Result<std::string> CloudStandin::IssueReportingToken(std::string_view deviceId,
                                                      std::chrono::system_clock::time_point exp) {
  // The expiry is sent in whole seconds since the epoch and a fraction is cut off: 1000.9 becomes
  // 1000.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  auto r = Control("POST", "/token", {{"device_id", deviceId}, {"exp", seconds}});
  if (!r) return Fail(r.error());
  return StringMember(r->second, "token");
}

Result<std::string> CloudStandin::PresignedUploadURL() {
  auto r = Control("POST", "/upload_url");
  if (!r) return Fail(r.error());
  return StringMember(r->second, "url_to_upload");
}

errors::Error CloudStandin::SetOrgConfigDetails(const json::Value& details) {
  auto r = Control("POST", "/org_config", {{"details", details}});
  if (!r) return r.error();
  if (r->first != 200) return errors::Errorf("org configuration refused ({}): {}", r->first, r->second.dump());
  return {};
}

errors::Error CloudStandin::AddInviteCode(std::string_view code) {
  auto r = Control("POST", "/invite_codes", {{"invite_code", code}});
  return r ? errors::Error() : r.error();
}

// Orders by modification time and then by name, so files with equal times still come in a fixed
// order. Names that start with a dot are skipped, and a missing uploads directory gives an empty
// list.
std::vector<std::string> CloudStandin::UploadedNames() const {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(opts_.dir) / "uploads", ec)) {
    auto name = e.path().filename().string();
    if (!name.empty() && name[0] != '.' && e.is_regular_file()) found.emplace_back(e.last_write_time(), name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [t, n] : found) out.push_back(std::move(n));
  return out;
}

Result<std::string> CloudStandin::Uploaded(std::string_view name) const {
  // The name has to be a single path component: refusing "/" and a leading dot also rules out
  // "..", so the path stays inside uploads. The empty test comes first because name[0] needs a
  // character.
  if (name.empty() || name.find('/') != std::string_view::npos || name[0] == '.')
    return Fail(errors::Errorf("bad upload name {}", name));
  const fs::path p = fs::path(opts_.dir) / "uploads" / std::string(name);
  if (!fs::is_regular_file(p)) return Fail(errors::Errorf("nothing uploaded as {}", name));
  return ReadWhole(p);
}

// The request id and timestamp are constants, so equal arguments give equal text that a test can
// compare. FailNext uses this for its bodies.
std::string CloudStandin::Envelope(const json::Value& data, int errorCode, std::string_view description) {
  return json::Dump(json::Value{{"request_id", "standin-request"},
                                {"error_code", errorCode},
                                {"error_description", description},
                                {"timestamp", "2026-01-01T00:00:00Z"},
                                {"data", data}});
}

}  // namespace sandbox
