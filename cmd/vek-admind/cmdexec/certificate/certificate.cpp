/*
 * Puts certificates into the host's system trust store, takes them out again, and turns PEM text
 * into a record of common name, SHA-1 fingerprint, expiry and type. Installing parses the PEM for
 * a file name, writes the text as a .crt file in the anchor folder and runs the platform's refresh
 * tool; removing deletes that file and runs the same tool. Both derive the name through fileName
 * and pass it through checkName, so the record of a PEM that parses leads back to the file it was
 * installed under. The manager keeps no list of its own: the folder on disk is the record.
 */
#include "cmd/vek-admind/cmdexec/certificate/certificate.h"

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
#include <string_view>
#include <utility>

#include "base/fileutil/fileutil.h"
#include "base/random/random.h"
#include "cmd/common/crypto/crypto.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cmdexec::certificate {

namespace {

// Tool and folder belong together: each tool gathers anchors from the folder of its own family, so
// changing one of a pair means changing the other. update-ca-certificates takes up only files
// ending in .crt, hence the suffix used below.
constexpr const char* kDebianTool = "update-ca-certificates";
constexpr const char* kOtherTool = "update-ca-trust";
constexpr const char* kDebianFolder = "/usr/local/share/ca-certificates";
constexpr const char* kOtherFolder = "/etc/pki/ca-trust/source/anchors";
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0600;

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

// The subject's first common name as UTF-8, embedded NULs kept so that the
// name rule sees them.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  // A name that cannot be converted is returned as its raw bytes instead of failing the parse; the
  // OpenSSL error queue is emptied so that a later failure does not report this one.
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
  // The time is UTC, hence timegm and not mktime, which would apply the local zone: 1970-01-02
  // 00:00:00 gives 86400 seconds, returned as 86400000.
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

Result<std::string> certificateType(X509* cert) {
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  // A null result with crit at -1 means that the extension is absent, which is no error and leads
  // to the client type. Null with another value, such as -2 for an extension that occurs twice, is
  // refused.
  if (bc == nullptr && crit != -1) {
    // The extension is present but does not decode.
    ERR_clear_error();
    return Fail(errors::New("malformed basic constraints"));
  }
  bool isCA = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  if (!isCA) return std::string(config::kCertificateTypeClient);
  // For a CA the two key identifiers decide, not a signature: no authority identifier, or one
  // equal to the subject's own, means root; a differing one, or a missing subject identifier,
  // means intermediate.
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

  // d2i_X509 moves p past what it has read, so der keeps the start for the digest and for the
  // check that nothing follows the certificate: with 880 of 900 bytes read, p stops 20 short and
  // the block is refused.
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
  // Taken over the DER bytes, not the PEM text, so line breaks or labels do not change it; its 20
  // bytes become 40 hex digits.
  SHA1(der, static_cast<size_t>(len), digest);
  Config cfg;
  cfg.cn = commonName(cert.get());
  cfg.fingerprint = hex(digest, sizeof digest);
  cfg.expiry = *expiry;
  cfg.type = *type;
  return cfg;
}

class certificateManager final : public Manager {
 public:
  certificateManager(std::shared_ptr<const CommandExecutor> executor, std::shared_ptr<system::Service> systemService,
                     ManagerOptions options)
      : executor_(std::move(executor)), systemService_(std::move(systemService)), options_(std::move(options)) {
    // An empty folder selects the platform's default. The member is used here because the
    // parameter systemService has already been moved from.
    if (options_.certificateFolder.empty()) {
      options_.certificateFolder = systemService_->IsDebian() ? kDebianFolder : kOtherFolder;
    }
  }

  // The flag is ignored: root and other certificates go to the same folder. A PEM that does not
  // parse is still written, under fallbackName or, if that is empty, under the random spare name.
  errors::Error InstallSystemCertificate(const context::Context& ctx, bool, const std::string& pem,
                                         const std::string& fallbackName) override {
    std::string tool = refreshTool();
    auto uuid = cryptorand::UUIDv4();
    if (!uuid) return errors::Errorf("failed to make a certificate name: {}", uuid.error());
    std::string spareName = fmt::format("velmora-{}", *uuid);

    std::string base;
    if (auto parsed = ParseCertificateConfigFromPEM(pem)) {
      base = fileName(*parsed);
    } else {
      base = fallbackName.empty() ? spareName : fallbackName;
    }
    if (auto err = checkName(base)) return err;

    if (auto err = fileutil::MkdirAll(options_.certificateFolder, kFolderMode)) {
      return errors::Errorf("failed to create directory {}: {}", options_.certificateFolder, err);
    }
    // A new file renamed into place: a link of that name is replaced, never
    // followed, and a reader sees the old anchor or the new one.
    std::string path = options_.certificateFolder + "/" + base + ".crt";
    if (auto err =
            fileutil::WriteFileAtomic(path, pem, fileutil::WriteOptions{.mode = kFileMode, .dir_mode = kFolderMode})) {
      return errors::Errorf("failed to write certificate: {}", err);
    }
    return refresh(ctx, tool);
  }

  // Parsing first refuses a malformed PEM before anything is written, so the empty fallback name
  // handed on is never used.
  Result<Config> ParseAndInstallSystemCertificate(const context::Context& ctx, const std::string& pem) override {
    auto cfg = ParseCertificateConfigFromPEM(pem);
    if (!cfg) return Fail(errors::Errorf("error while parsing certificate, error : {}", cfg.error()));
    if (auto err = InstallSystemCertificate(ctx, cfg->type == config::kCertificateTypeRoot, pem, "")) return Fail(err);
    return *cfg;
  }

  Result<Config> ParseCertificateConfigFromPEM(const std::string& pem) override { return ParseCertificatePEM(pem); }

  errors::Error RemoveSystemCertificate(const context::Context& ctx, const Config& cert) override {
    std::string tool = refreshTool();
    std::string base = fileName(cert);
    if (auto err = checkName(base)) return err;
    std::string path = options_.certificateFolder + "/" + base + ".crt";

    // unlink removes a link itself, never what it points to.
    if (::unlink(path.c_str()) != 0) {
      // errno is saved before another call can change it. A file that is already gone counts as
      // removed, so removing twice succeeds, and the refresh tool is not run for it.
      int e = errno;
      if (e == ENOENT) {
        logger::ServerLogger()->Warn(ctx, "certificate file not found", {logger::String("certificate_path", path)});
        return {};
      }
      return errors::Errorf("failed to remove certificate: {}", fileutil::SysError("remove", path, e));
    }
    logger::ServerLogger()->Info(ctx, "removed certificate file", {logger::String("certificate_path", path)});
    return refresh(ctx, tool);
  }

  errors::Error SetCertificateSuppression(const context::Context&, const std::vector<SuppressionConfig>&) override {
    return {};
  }

 private:
  std::string refreshTool() { return systemService_->IsDebian() ? kDebianTool : kOtherTool; }

  // A certificate's file is named after its common name, or after its
  // fingerprint when it has none.
  static const std::string& fileName(const Config& cert) { return cert.cn.empty() ? cert.fingerprint : cert.cn; }

  // One name inside the folder: no separator, and nothing that a path
  // cannot hold (NUL) or that splits a line of the refresh tool's listing
  // (a line feed would hand it a second, arbitrary path).
  static errors::Error checkName(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name.find('\n') != std::string_view::npos) {
      return errors::New("invalid certificate name: it must be one file name without \"/\", NUL or new line");
    }
    return {};
  }

  // Runs after the folder has changed and undoes nothing on failure: the caller gets an error
  // while the file stays written or removed.
  errors::Error refresh(const context::Context& ctx, const std::string& tool) {
    auto out = executor_->Execute(ctx, tool, {});
    if (!out) return errors::Errorf("error while executing command: {}, error: {}", tool, out.error());
    logger::ServerLogger()->Debug(ctx, "certificate store updated", {logger::String("command_response", *out)});
    return {};
  }

  std::shared_ptr<const CommandExecutor> executor_;
  std::shared_ptr<system::Service> systemService_;
  ManagerOptions options_;
};

}  // namespace

// A folder set in options replaces only the default folder; the refresh tool still follows the
// platform.
std::shared_ptr<Manager> NewManager(std::shared_ptr<const CommandExecutor> executor,
                                    std::shared_ptr<system::Service> systemService, ManagerOptions options) {
  return std::make_shared<certificateManager>(std::move(executor), std::move(systemService), std::move(options));
}

}  // namespace vek::cmdexec::certificate
