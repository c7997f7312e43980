#include "cmd/vek-admind/cmdexec/certificate/certificate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/fileutil/fileutil.h"
#include "base/json/json.h"
#include "base/random/random.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::certificate {

namespace {

constexpr const char* kDebianTool = "update-ca-certificates";
constexpr const char* kOtherTool = "update-ca-trust";
constexpr const char* kDebianFolder = "/usr/local/share/ca-certificates";
constexpr const char* kOtherFolder = "/etc/pki/ca-trust/source/anchors";
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0600;
// A trust-anchor file is a certificate or a short chain; anything larger is
// not one of ours.
constexpr size_t kMaxAnchorFile = 1 << 20;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
  }
  return out;
}

bool isFingerprint(std::string_view s) {
  if (s.size() != 2 * SHA_DIGEST_LENGTH) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The subject's first common name as UTF-8, embedded NULs kept so that the
// name rule sees them.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Result<int64_t> notAfterMillis(X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Fail(errors::New("invalid not-after time"));
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

Result<std::string> certificateType(X509* cert) {
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  if (bc == nullptr && crit != -1) {
    // The extension is present but does not decode.
    ERR_clear_error();
    return Fail(errors::New("malformed basic constraints"));
  }
  bool isCA = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  if (!isCA) return std::string(config::kCertificateTypeClient);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
  if (aki == nullptr || ASN1_STRING_length(aki) == 0) return std::string(config::kCertificateTypeRoot);
  if (ski != nullptr && ASN1_OCTET_STRING_cmp(aki, ski) == 0) return std::string(config::kCertificateTypeRoot);
  return std::string(config::kCertificateTypeIntermediate);
}

// The record of the first PEM block of text, whatever its label.
Result<Config> ParseCertificatePEM(std::string_view pem) {
  auto block = crypto::FirstPEMBlock(pem);
  if (!block) return Fail(errors::New("invalid PEM block"));
  const auto* der = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());

  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), X509_free);
  if (!cert)
    return Fail(errors::Errorf("failed to parse certificate: {}", crypto::OpenSSLError("malformed certificate")));
  if (p != der + len) return Fail(errors::Errorf("failed to parse certificate: {}", errors::New("trailing data")));

  auto type = certificateType(cert.get());
  if (!type) return Fail(errors::Errorf("failed to parse certificate: {}", type.error()));
  auto expiry = notAfterMillis(cert.get());
  if (!expiry) return Fail(errors::Errorf("failed to parse certificate: {}", expiry.error()));

  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(len), digest);
  Config cfg;
  cfg.cn = commonName(cert.get());
  cfg.fingerprint = hex(digest, sizeof digest);
  cfg.expiry = *expiry;
  cfg.type = *type;
  return cfg;
}

// One entry of the record of installed anchors.
struct anchorRecord {
  std::string file;         // name inside the trust-anchor folder
  std::string fingerprint;  // of the first certificate in it; empty for text that did not parse
  std::string cn;

  bool operator==(const anchorRecord&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("file", &anchorRecord::file), json::Field("fingerprint", &anchorRecord::fingerprint),
                      json::Field("cn", &anchorRecord::cn));
};

struct anchorRecords {
  std::vector<anchorRecord> anchors;
  static constexpr auto kFields = std::make_tuple(json::Field("anchors", &anchorRecords::anchors));
};

class certificateManager final : public Manager {
 public:
  certificateManager(std::shared_ptr<const CommandExecutor> executor, std::shared_ptr<system::Service> systemService,
                     ManagerOptions options)
      : executor_(std::move(executor)), systemService_(std::move(systemService)), options_(std::move(options)) {
    if (options_.certificateFolder.empty()) {
      options_.certificateFolder = systemService_->IsDebian() ? kDebianFolder : kOtherFolder;
    }
  }

  errors::Error InstallSystemCertificate(const context::Context& ctx, bool, const std::string& pem,
                                         const std::string& fallbackName) override {
    std::string tool = refreshTool();
    auto uuid = cryptorand::UUIDv4();
    if (!uuid) return errors::Errorf("failed to make a certificate name: {}", uuid.error());
    std::string spareName = fmt::format("velmora-{}", *uuid);

    anchorRecord entry;
    if (auto parsed = ParseCertificateConfigFromPEM(pem)) {
      if (auto err = checkName(parsed->cn)) return err;
      entry = anchorRecord{parsed->fingerprint + ".crt", parsed->fingerprint, parsed->cn};
    } else {
      std::string base = fallbackName.empty() ? spareName : fallbackName;
      if (auto err = checkName(base)) return err;
      entry = anchorRecord{base + ".crt", "", ""};
    }
    std::string path = options_.certificateFolder + "/" + entry.file;

    std::lock_guard lock(mu_);
    if (auto err = fileutil::MkdirAll(options_.certificateFolder, kFolderMode)) {
      return errors::Errorf("failed to create directory {}: {}", options_.certificateFolder, err);
    }
    // The record comes first: an anchor on disk is always one the manager
    // knows of, whatever step a crash stops at.
    auto records = readRecords();
    if (!records) return records.error();
    bool known = false;
    for (auto& r : records->anchors) {
      if (r.file == entry.file) {
        r = entry;
        known = true;
      }
    }
    if (!known) records->anchors.push_back(entry);
    if (auto err = writeRecords(*records)) return err;

    if (auto err =
            fileutil::WriteFileAtomic(path, pem, fileutil::WriteOptions{.mode = kFileMode, .dir_mode = kFolderMode})) {
      if (!known) dropRecord(entry.file);
      return errors::Errorf("failed to write certificate: {}", err);
    }
    return refresh(ctx, tool);
  }

  Result<Config> ParseAndInstallSystemCertificate(const context::Context& ctx, const std::string& pem) override {
    auto cfg = ParseCertificateConfigFromPEM(pem);
    if (!cfg) return Fail(errors::Errorf("error while parsing certificate, error : {}", cfg.error()));
    if (auto err = InstallSystemCertificate(ctx, cfg->type == config::kCertificateTypeRoot, pem, "")) return Fail(err);
    return *cfg;
  }

  Result<Config> ParseCertificateConfigFromPEM(const std::string& pem) override { return ParseCertificatePEM(pem); }

  errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) override {
    std::string tool = refreshTool();
    if (auto err = checkName(cert.cn)) return err;
    if (!isFingerprint(cert.fingerprint)) {
      return errors::New("failed to remove certificate: the record has no valid fingerprint");
    }
    std::string file = cert.fingerprint + ".crt";
    std::string path = options_.certificateFolder + "/" + file;

    std::lock_guard lock(mu_);
    auto records = readRecords();
    if (!records) return records.error();
    const anchorRecord* entry = nullptr;
    for (const auto& r : records->anchors) {
      if (r.file == file && r.fingerprint == cert.fingerprint) entry = &r;
    }

    auto onDisk = fingerprintOfFile(path);
    if (!onDisk && fileutil::IsNotExist(onDisk.error())) {
      logger::ServerLogger()->Warn(ctx, "certificate file not found", {logger::String("certificate_path", path)});
      if (entry != nullptr) dropRecord(file);
      return {};
    }
    if (entry == nullptr) {
      return errors::Errorf("failed to remove certificate: {} was not installed by this service", path);
    }
    if (!onDisk) return errors::Errorf("failed to remove certificate: {}", onDisk.error());
    if (*onDisk != cert.fingerprint) {
      return errors::Errorf("failed to remove certificate: {} holds another certificate", path);
    }
    if (::unlink(path.c_str()) != 0) {
      int e = errno;
      if (e != ENOENT) return errors::Errorf("failed to remove certificate: {}", fileutil::SysError("remove", path, e));
    }
    logger::ServerLogger()->Info(ctx, "removed certificate file", {logger::String("certificate_path", path)});
    dropRecord(file);
    return refresh(ctx, tool);
  }

  errors::Error SetCertificateSuppression(const context::Context&, const std::vector<SuppressionConfig>&) override {
    return {};
  }

 private:
  std::string refreshTool() { return systemService_->IsDebian() ? kDebianTool : kOtherTool; }

  // One name inside the folder: no separator, no parent step, nothing that
  // ends or splits a line of the refresh tool's listing.
  static errors::Error checkName(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || name.find('\n') != std::string_view::npos) {
      return errors::New("invalid certificate name: it must be one file name without \"/\", \"..\", NUL or new line");
    }
    return {};
  }

  errors::Error refresh(const context::Context& ctx, const std::string& tool) {
    auto out = executor_->Execute(ctx, tool, {});
    if (!out) return errors::Errorf("error while executing command: {}, error: {}", tool, out.error());
    logger::ServerLogger()->Debug(ctx, "certificate store updated", {logger::String("command_response", *out)});
    return {};
  }

  // The fingerprint of the first certificate in a file of the folder, read
  // without following a link and only from a regular file.
  Result<std::string> fingerprintOfFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(fileutil::SysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxAnchorFile)) {
      ::close(fd);
      return Fail(errors::Errorf("{} is not a certificate file", path));
    }
    auto text = fileutil::ReadFd(fd, path);
    ::close(fd);
    if (!text) return Fail(text.error());
    auto cfg = ParseCertificatePEM(*text);
    if (!cfg) return Fail(cfg.error());
    return cfg->fingerprint;
  }

  Result<anchorRecords> readRecords() {
    anchorRecords out;
    auto text = fileutil::ReadFile(options_.recordPath);
    if (!text) {
      if (fileutil::IsNotExist(text.error())) return out;
      return Fail(errors::Errorf("read certificate record: {}", text.error()));
    }
    if (auto err = json::Unmarshal(*text, out)) return Fail(errors::Errorf("read certificate record: {}", err));
    return out;
  }

  errors::Error writeRecords(const anchorRecords& records) {
    auto text = json::Marshal(records, "  ");
    if (!text) return errors::Errorf("write certificate record: {}", text.error());
    if (auto err =
            fileutil::WriteFileAtomic(options_.recordPath, *text + "\n", fileutil::WriteOptions{.mode = kFileMode})) {
      return errors::Errorf("write certificate record: {}", err);
    }
    return {};
  }

  // Forgets a file the manager no longer keeps; a failure only leaves an
  // entry whose file is gone, which a later removal clears.
  void dropRecord(const std::string& file) {
    auto records = readRecords();
    if (!records) return;
    std::erase_if(records->anchors, [&](const anchorRecord& r) { return r.file == file; });
    (void)writeRecords(*records);
  }

  std::shared_ptr<const CommandExecutor> executor_;
  std::shared_ptr<system::Service> systemService_;
  ManagerOptions options_;
  // One change of the folder, its record and the trust store at a time.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor,
                                    std::shared_ptr<system::Service> systemService, ManagerOptions options) {
  return std::make_shared<certificateManager>(std::move(executor), std::move(systemService), std::move(options));
}

}  // namespace vek::cmdexec::certificate
