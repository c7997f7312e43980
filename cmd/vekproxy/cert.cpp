#include "cmd/vekproxy/cert.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/fileutil/fileutil.h"
#include "base/textlog/textlog.h"
#include "cmd/vekproxy/vekproxy.h"
#include "gopkg/vek_proxy/http/http.h"

namespace vek::vekproxy {

std::string notifyLoginURL = "http://127.0.0.1:8118/login_for_proxy";
std::function<std::time_t()> certNow;
std::chrono::milliseconds notifyLoginTimeout{30000};

namespace {

constexpr size_t kLoginFileMaxSize = 1 << 20;

// "op path: no such file or directory", keeping the errno for IsNotExist.
errors::Error PathFailure(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errors::WithCause(fmt::format("{} {}: {}", op, path, text), fileutil::SysError(op, path, err));
}

// A login file: only a regular file of bounded size that this program's user
// owns is read, from the descriptor that was checked. A link in its place is
// followed only when the user or root owns it, so that another user's file,
// readable or not, is never taken for the user's login.
Result<std::string> readLoginFile(const std::string& path) {
  auto data = fileutil::ReadOwnedFile(path, ::geteuid(), kLoginFileMaxSize);
  if (data) return data;
  errors::Error err = data.error();
  if (const auto* pe = err.As<fileutil::PathError>()) err = PathFailure(pe->op, pe->path, pe->err);
  return Fail(errors::MakeWithCause(err, LoginFileError{err.Message()}));
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "malformed";
}

// The DER of the first PEM block in text, whatever its type; nullopt: none.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<X509Ptr> ParseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(c);
    return Fail(errors::New("x509: malformed certificate: " + OpenSSLReason()));
  }
  return X509Ptr(c, X509_free);
}

// The CA file's first block as a certificate (the checks both set-ups make).
Result<X509Ptr> LoadCA(const std::string& caPath) {
  auto text = readLoginFile(caPath);
  if (!text) return Fail(text.error());
  auto der = FirstPEMBlock(*text);
  if (!der) return Fail(errors::New("failed to decode ca cert pem"));
  return ParseCertificate(*der);
}

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key{nullptr, EVP_PKEY_free};
};

// Every CERTIFICATE block of the certificate file (the leaf and its chain)
// and the private key of the key file, which must match the leaf.
Result<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readLoginFile(certPath);
  if (!certText) return Fail(certText.error());
  auto keyText = readLoginFile(keyPath);
  if (!keyText) return Fail(keyText.error());
  KeyPair kp;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(certText->data(), static_cast<int>(certText->size())), BIO_free);
  for (;;) {
    X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    kp.chain.emplace_back(c, X509_free);
  }
  ERR_clear_error();
  if (kp.chain.empty()) return Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())),
                                               BIO_free);
  // An empty pass phrase: an encrypted key fails instead of prompting.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>(""));
  if (k == nullptr) {
    ERR_clear_error();
    return Fail(errors::New("tls: failed to find any PEM data in key input"));
  }
  kp.key.reset(k);
  if (X509_check_private_key(kp.chain.front().get(), k) != 1) {
    ERR_clear_error();
    return Fail(errors::New("tls: private key does not match public key"));
  }
  return kp;
}

// Puts the key pair on an SSL_CTX or an SSL.
template <class Use, class UseKey, class AddChain>
errors::Error Present(KeyPair& kp, Use use, UseKey useKey, AddChain addChain) {
  if (use(kp.chain.front().get()) != 1 || useKey(kp.key.get()) != 1) {
    return errors::New("tls: cannot use the key pair: " + OpenSSLReason());
  }
  for (size_t i = 1; i < kp.chain.size(); ++i) {
    if (addChain(kp.chain[i].get()) != 1) return errors::New("tls: cannot use the chain: " + OpenSSLReason());
  }
  return {};
}

std::time_t Now() { return certNow ? certNow() : std::time(nullptr); }

Result<std::time_t> TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail(errors::New("x509: malformed validity"));
  return timegm(&tm);
}

void PromptLogin() {
  if (auto err = notifyToLogin()) {
    stderrLogger().Printf("User login error: %s\n", err.Message());
    textlog::Info("notify to login, error: %s", err.Message());
  }
}

// Where a redirect's Location leads from url.
std::string Resolve(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto u = vek_proxy::http::ParseURL(url);
  if (!u) return location;
  std::string origin = u->scheme + "://" + vek_proxy::http::HostPort(*u);
  if (location.starts_with("//")) return u->scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  std::string dir = u->target.substr(0, u->target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

}  // namespace

errors::Error checkCertsExist(const std::string& keyPath, const std::string& certPath, const std::string& caPath) {
  for (const std::string* p : {&caPath, &keyPath, &certPath}) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return PathFailure("stat", *p, errno);
  }
  return {};
}

errors::Error CheckCert(const std::string& keyPath, const std::string& certPath, const std::string& caPath) {
  if (keyPath.empty() || certPath.empty() || caPath.empty()) return errors::New("empty filename");
  if (auto err = checkCertsExist(keyPath, certPath, caPath)) {
    stderrLogger().Printf("User is not logged in: %s\n", err.Message());
    PromptLogin();
    return err;
  }
  auto text = readLoginFile(certPath);
  if (!text) return text.error();
  auto der = FirstPEMBlock(*text);
  if (!der) return errors::New("failed to decode PEM");
  auto cert = ParseCertificate(*der);
  if (!cert) return cert.error();
  auto notBefore = TimeOf(X509_get0_notBefore(cert->get()));
  if (!notBefore) return notBefore.error();
  auto notAfter = TimeOf(X509_get0_notAfter(cert->get()));
  if (!notAfter) return notAfter.error();
  std::time_t now = Now();
  if (now > *notAfter) {
    stderrLogger().Printf("User is not logged in: %s\n", "certificate has expired");
    PromptLogin();
    return errors::New("certificate has expired");
  }
  if (now < *notBefore) return errors::New("certificate is not yet valid");
  return {};
}

errors::Error notifyToLogin() {
  stderrLogger().Print("Launching a browser window so you can log into the VEK App\n");
  textlog::Info("Prompting user to log in");
  // A direct client (the environment's proxy settings must not send a
  // loopback request elsewhere) that follows up to 10 redirects, all of it
  // within one bound so that a stuck service cannot hold the proxy.
  auto deadline = std::chrono::steady_clock::now() + notifyLoginTimeout;
  std::string url = notifyLoginURL;
  for (int redirects = 0;; ++redirects) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return errors::Errorf("Get \"{}\": context deadline exceeded", url);
    }
    vek_proxy::http::TransportOptions opts;
    opts.connectTimeout = left;
    opts.exchangeTimeout = left;
    opts.maxBodyBytes = 1 << 20;
    vek_proxy::http::Client client(vek_proxy::http::NewTransport(opts));
    auto resp = client.Get(url);
    if (!resp) return errors::Errorf("Get \"{}\": {}", url, resp.error());
    int status = resp->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string location;
      for (const auto& [k, v] : resp->headers) {
        if (strcasecmp(k.c_str(), "Location") == 0) location = v;
      }
      if (!location.empty()) {
        if (redirects == 10) return errors::Errorf("Get \"{}\": stopped after 10 redirects", url);
        url = Resolve(url, location);
        continue;
      }
    }
    if (status != 200) return errors::New("failed to get success response for notify login");
    return {};
  }
}

namespace {

std::atomic<int> bundleLoads{0};

// The roots of the system's bundle file. The bundle holds a few hundred
// certificates and every dial builds a new configuration, so they are read
// again only when the file changes.
struct BundleRoots {
  std::string path;
  struct stat st {};
  std::shared_ptr<std::vector<std::shared_ptr<X509>>> certs;
};

std::shared_ptr<std::vector<std::shared_ptr<X509>>> SystemFileRoots() {
  static std::mutex mu;
  static BundleRoots cache;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  if (file == nullptr) file = X509_get_default_cert_file();
  struct stat st {};
  bool found = ::stat(file, &st) == 0;
  std::lock_guard lock(mu);
  if (cache.certs && cache.path == file && found && cache.st.st_ino == st.st_ino && cache.st.st_dev == st.st_dev &&
      cache.st.st_size == st.st_size && cache.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      cache.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
    return cache.certs;
  }
  auto certs = std::make_shared<std::vector<std::shared_ptr<X509>>>();
  ERR_set_mark();
  X509_STORE* store = X509_STORE_new();
  X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
  if (lookup != nullptr && X509_LOOKUP_load_file(lookup, file, X509_FILETYPE_PEM) == 1) {
    STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
    for (int i = 0; all != nullptr && i < sk_X509_num(all); ++i) certs->emplace_back(sk_X509_value(all, i), X509_free);
    sk_X509_free(all);  // the references taken belong to the vector now
  }
  X509_STORE_free(store);
  ERR_pop_to_mark();  // a missing bundle leaves the directory alone
  cache = BundleRoots{file, st, certs};
  if (!found) cache.certs.reset();
  return certs;
}

// The bundle's roots go into a store only when a verification first asks
// for a name its own certificates (the login CA) do not answer: a chain
// under the login CA never pays for reading and parsing the bundle, while
// any other chain sees the same roots, in the same order before the hashed
// directory, as if they had been there from the start.
struct LazyBundle {
  std::once_flag once;
  std::atomic<bool> loaded{false};
};

int LazyBundleIndex() {
  static int idx = X509_STORE_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<LazyBundle*>(ptr); });
  return idx;
}

LazyBundle* LazyBundleOf(const X509_STORE* st) {
  return st ? static_cast<LazyBundle*>(X509_STORE_get_ex_data(st, LazyBundleIndex())) : nullptr;
}

// Puts the bundle's roots into st, once. Runs inside a verification: the
// store's lock is not held there, and the error queue is left as it was.
void LoadBundleInto(X509_STORE* st, LazyBundle& lb) {
  std::call_once(lb.once, [&] {
    ERR_set_mark();
    try {
      auto roots = SystemFileRoots();
      for (const auto& x : *roots) (void)X509_STORE_add_cert(st, x.get());
    } catch (const std::exception&) {
      // Out of memory: the verification goes on with what the store has.
    }
    ERR_pop_to_mark();
    bundleLoads.fetch_add(1);
    lb.loaded = true;
  });
}

// The lookup the store asks when none of its certificates carries a name:
// loads the bundle, then answers with the store's certificate of that name.
// The answer is lent, as the built-in lookups lend theirs: the store keeps
// the reference.
int BundleBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  X509_STORE* st = X509_LOOKUP_get_store(lu);
  LazyBundle* lb = LazyBundleOf(st);
  if (lb == nullptr) return 0;
  LoadBundleInto(st, *lb);
  if (X509_STORE_lock(st) != 1) return 0;
  X509_OBJECT* o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(st), X509_LU_X509, name);
  X509* match = o != nullptr ? X509_OBJECT_get0_X509(o) : nullptr;
  int ok = match != nullptr && X509_OBJECT_set1_X509(ret, match) == 1;
  if (ok) X509_free(match);
  X509_STORE_unlock(st);
  return ok;
}

X509_LOOKUP_METHOD* BundleOnFirstNeed() {
  static X509_LOOKUP_METHOD* m = [] {
    X509_LOOKUP_METHOD* meth = X509_LOOKUP_meth_new("system bundle, on first need");
    if (meth != nullptr) X509_LOOKUP_meth_set_get_by_subject(meth, BundleBySubject);
    return meth;
  }();
  return m;
}

// What the verification's own check of an issuer's validity period says.
bool WithinValidity(X509* c, X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  unsigned long flags = X509_VERIFY_PARAM_get_flags(p);
  if (flags & X509_V_FLAG_NO_CHECK_TIME) return true;
  std::time_t t = (flags & X509_V_FLAG_USE_CHECK_TIME) ? X509_VERIFY_PARAM_get_time(p) : std::time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(c), &t) == -1 && X509_cmp_time(X509_get0_notAfter(c), &t) == 1;
}

// The store's certificates answer a name without asking the lookups. When
// the one they answer with cannot be the issuer (a system root that shares
// the login CA's name, or the login CA out of its period), the bundle's
// roots are brought in and the search runs again, so that it chooses among
// the same certificates as with the bundle loaded from the start.
int GetIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  int r = X509_STORE_CTX_get1_issuer(issuer, ctx, x);
  X509_STORE* st = X509_STORE_CTX_get0_store(ctx);
  LazyBundle* lb = LazyBundleOf(st);
  if (r < 0 || lb == nullptr || lb->loaded.load()) return r;
  if (r == 1) {
    if (WithinValidity(*issuer, ctx)) return r;
    X509_free(*issuer);
    *issuer = nullptr;
  }
  LoadBundleInto(st, *lb);
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

}  // namespace

int systemBundleLoads() { return bundleLoads.load(); }

// The system's roots for st: the bundle file's (cached, and put into the
// store on first need), then the hashed directory, which is read lazily at
// each verification.
errors::Error addSystemRoots(X509_STORE* st) {
  auto failed = [] { return errors::New("x509: failed to load system roots: " + OpenSSLReason()); };
  if (LazyBundleOf(st) == nullptr) {
    auto lb = std::make_unique<LazyBundle>();
    if (X509_STORE_set_ex_data(st, LazyBundleIndex(), lb.get()) != 1) return failed();
    lb.release();  // the store's now
  }
  if (BundleOnFirstNeed() == nullptr || X509_STORE_add_lookup(st, BundleOnFirstNeed()) == nullptr) return failed();
  X509_STORE_set_get_issuer(st, GetIssuer);
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(st, X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return failed();
  X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
  ERR_clear_error();
  return {};
}

Result<local_proxy::TLSConfig> NewTLSConfig(const std::string& keyPath, const std::string& certPath,
                                            const std::string& caPath, const std::string& host) {
  auto kp = LoadKeyPair(certPath, keyPath);
  if (!kp) return Fail(kp.error());
  auto ca = LoadCA(caPath);
  if (!ca) return Fail(ca.error());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(errors::New("tls: " + OpenSSLReason()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The system's roots (SSL_CERT_FILE and SSL_CERT_DIR where set) plus the
  // login CA.
  if (auto err = addSystemRoots(SSL_CTX_get_cert_store(ctx.get()))) return Fail(err);
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca->get()) != 1) ERR_clear_error();
  SSL_CTX* c = ctx.get();
  if (auto err = Present(
          *kp, [c](X509* x) { return SSL_CTX_use_certificate(c, x); },
          [c](EVP_PKEY* k) { return SSL_CTX_use_PrivateKey(c, k); },
          [c](X509* x) { return static_cast<int>(SSL_CTX_add1_chain_cert(c, x)); })) {
    return Fail(err);
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return local_proxy::TLSConfig{ctx, host};
}

namespace {

struct DynamicFiles {
  std::string keyPath, certPath;
};

int DynamicIndex() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<DynamicFiles*>(ptr);
      });
  return idx;
}

// Loads the login key pair for this handshake; a failure ends it with the
// load error.
int PresentLoginCertificate(SSL* ssl, void*) {
  auto* files = static_cast<DynamicFiles*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), DynamicIndex()));
  if (files == nullptr) return 0;
  auto kp = LoadKeyPair(files->certPath, files->keyPath);
  errors::Error err = kp ? errors::Error{} : kp.error();
  if (kp) {
    err = Present(
        *kp, [ssl](X509* x) { return SSL_use_certificate(ssl, x); },
        [ssl](EVP_PKEY* k) { return SSL_use_PrivateKey(ssl, k); },
        [ssl](X509* x) { return static_cast<int>(SSL_add1_chain_cert(ssl, x)); });
  }
  if (err) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_CERT_CB_ERROR, "%s", err.Message().c_str());
    return 0;
  }
  return 1;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewTLSConfigDynamic(const std::string& keyPath, const std::string& certPath,
                                                     const std::string& caPath) {
  auto ca = LoadCA(caPath);
  if (!ca) return Fail(ca.error());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(errors::New("tls: " + OpenSSLReason()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_ex_data(ctx.get(), DynamicIndex(), new DynamicFiles{keyPath, certPath});
  SSL_CTX_set_cert_cb(ctx.get(), PresentLoginCertificate, nullptr);
  return ctx;
}

}  // namespace vek::vekproxy
