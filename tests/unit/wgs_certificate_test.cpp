#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vekwgs/certificate.h"
#include "cmd/common/keyfile/keyfile.h"
#include "tests/unit/test_util.h"

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

std::vector<std::string> SANIPs(X509* cert, int* dnsNames) {
  std::vector<std::string> ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) ++*dnsNames;
    if (n->type != GEN_IPADD) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int len = ASN1_STRING_length(n->d.ip);
    inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.ip), text, sizeof text);
    ips.emplace_back(text);
  }
  GENERAL_NAMES_free(names);
  return ips;
}

TEST(WgsCertificate, SelfSignedAsSpecified) {
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto a = vek::wgs::SelfSignedCert();
  auto b = vek::wgs::SelfSignedCert();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(a->certPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(a->keyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_NE(a->keyPEM, b->keyPEM);
  EXPECT_NE(a->certPEM, b->certPEM);

  for (const auto* pair : {&*a, &*b}) {
    auto cert = ParseCert(pair->certPEM);
    ASSERT_TRUE(cert);
    X509* c = cert.get();
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c)), 1);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, cn, sizeof cn);
    EXPECT_EQ(cn, vek::wgs::getCommonName());
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
    // Valid from its creation (not back-dated) for 3650 days.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
    time_t justBefore = before - 1;  // X509_cmp_time counts "equal" as earlier
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(c), &justBefore), 1);
    // Signed by its own key with SHA-256 with RSA, 2048 bits.
    EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(c, X509_get0_pubkey(c)), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(c)), 2048);
    // Usage: digital signature and key encipherment, server authentication, not a CA.
    EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_ext_by_NID(c, NID_basic_constraints, -1), -1);
    int dns = 0;
    auto ips = SANIPs(c, &dns);
    EXPECT_EQ(dns, 0);
    EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
    EXPECT_EQ(ips.size(), vek::wgs::getIPAddresses().size());
    // The key PEM is the certificate's key.
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(pair->keyPEM.data(), -1), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(c, key.get()), 1);
  }
}

TEST(WgsCertificate, PublishedReadableByAll) {
  testutil::TempDir dir("wgs-cert");
  testutil::ScopedUmask um(077);
  auto path = dir.path() / "vekwgs" / "control-api.pem";
  ASSERT_FALSE(vek::wgs::publishCertificate("old", path.string()));
  ASSERT_FALSE(vek::wgs::publishCertificate("PEM", path.string()));
  EXPECT_EQ(testutil::ReadAll(path), "PEM");
  EXPECT_EQ(testutil::Mode(path), 0644);
  EXPECT_EQ(testutil::Mode(path.parent_path()), 0755);
}

TEST(WgsControlKey, CreatedOnceRootOnlyAndPrintable) {
  testutil::TempDir dir("wgs-key");
  testutil::ScopedUmask um(0);
  auto path = (dir.path() / "vekwgs" / "control-api.key").string();
  auto key = vek::keyfile::LoadControlAPIKey(path);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 18u);
  EXPECT_TRUE(std::all_of(key->begin(), key->end(), [](char c) { return c > 0x20 && c < 0x7f; })) << *key;
  EXPECT_EQ(testutil::Mode(path), 0600);
  EXPECT_EQ(testutil::ReadAll(path), *key);
  auto again = vek::keyfile::LoadControlAPIKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  // Only the key file is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "vekwgs"), {}), 1);
}

TEST(WgsControlKey, ConcurrentCreatorsAgree) {
  for (int round = 0; round < 20; ++round) {
    testutil::TempDir dir("wgs-key");
    auto path = (dir.path() / "control-api.key").string();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<Result<std::string>>> results;
    for (int i = 0; i < 6; ++i) {
      results.push_back(std::async(std::launch::async, [&, start] {
        start.wait();
        return vek::keyfile::LoadControlAPIKey(path);
      }));
    }
    go.set_value();
    std::set<std::string> keys;
    for (auto& r : results) {
      auto k = r.get();
      ASSERT_TRUE(k) << k.error().Message();
      keys.insert(*k);
    }
    EXPECT_EQ(keys.size(), 1u) << "round " << round;
    EXPECT_EQ(testutil::ReadAll(path), *keys.begin());
  }
}

TEST(WgsControlKey, RefusesMalformedFile) {
  testutil::TempDir dir("wgs-key");
  auto path = (dir.path() / "k").string();
  for (std::string content : {"short", "Ab3dEf6hIj9kLm2n p", "Ab3dEf6hIj9kLm2nOpQ", ""}) {
    ASSERT_FALSE(fileutil::WriteFileAtomic(path, content));
    EXPECT_FALSE(vek::keyfile::LoadControlAPIKey(path)) << content;
  }
  ASSERT_FALSE(fileutil::WriteFileAtomic(path, "Ab3dEf6hIj9kLm2nOp\n"));
  auto k = vek::keyfile::LoadControlAPIKey(path);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "Ab3dEf6hIj9kLm2nOp");
}

}  // namespace
