#include "cmd/common/certificateutil/certificateutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/exec/exec.h"
#include "cmd/vek-admind/config/device_config.h"
#include "tests/unit/test_util.h"

namespace fs = std::filesystem;
using vek::certificateutil::certificateUtil;
using vek::certificateutil::CsrBundle;
using vek::certificateutil::CsrProps;

namespace {

// Checks each request with the openssl command-line tool.
class CertificateUtil : public ::testing::Test {
 protected:
  CsrBundle Generate(const CsrProps& props) {
    auto bundle = util_.GenerateCSR(context::Background(), props);
    EXPECT_TRUE(bundle.has_value()) << bundle.error().Message();
    return bundle.value_or(CsrBundle{});
  }
  fs::path Save(const std::string& name, const std::string& pem) {
    fs::path p = tmp_.path() / name;
    std::ofstream(p) << pem;
    return p;
  }
  // The standard output of openssl args...; a failure fails the test.
  static std::string OpenSSL(const std::vector<std::string>& args) {
    auto out = exec::Run(context::Background(), "openssl", args);
    if (!out) {
      const auto* run = out.error().As<exec::RunError>();
      ADD_FAILURE() << "openssl: " << out.error().Message() << " " << (run ? run->output.stderr_data : "");
      return {};
    }
    return out->stdout_data;
  }
  // The line after the one that contains label in text, trimmed.
  static std::string LineAfter(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return {};
    size_t begin = text.find('\n', at) + 1;
    std::string line = text.substr(begin, text.find('\n', begin) - begin);
    return line.substr(line.find_first_not_of(' '));
  }
  // Checks the request's signature and returns its text form.
  std::string VerifiedText(const CsrBundle& b) {
    fs::path csr = Save("req.pem", b.CSR);
    // openssl 3.0 exits with 0 also when the check fails: read its verdict.
    auto verify = exec::Run(context::Background(), "openssl", {"req", "-verify", "-noout", "-in", csr});
    EXPECT_TRUE(verify.has_value() &&
                (verify->stderr_data + verify->stdout_data).find("verify OK") != std::string::npos)
        << (verify ? verify->stderr_data : verify.error().Message());
    return OpenSSL({"req", "-text", "-noout", "-nameopt", "oneline,-esc_msb", "-in", csr});
  }

  certificateUtil util_;
  testutil::TempDir tmp_{"certificateutil_test"};
};

TEST_F(CertificateUtil, RequestCarriesSubjectAndAltNamesInOrder) {
  const std::string serial = "SN-42/\xff";
  const std::string serialDNS = "serial." + encoding::EncodeBase64(serial, encoding::Base64::kRawURL);
  ASSERT_EQ(serialDNS, "serial.U04tNDIv_w");  // URL-safe alphabet, no padding

  struct Case {
    const char* name;
    CsrProps props;
    std::string subject;
    std::string sans;  // empty: no subject alternative name extension at all
  };
  const Case cases[] = {
      {"staging request",
       {"ManagedDevice-VLM-AcmeCorp Ltd", serial, "", "Acme Corp Ltd", {}},
       "CN = ManagedDevice-VLM-AcmeCorp Ltd, OU = Acme Corp Ltd",
       "DNS:" + serialDNS},
      {"every kind of entry, e-mail ignored",
       {"device",
        serial,
        "ignored@example.com",
        "",
        {"host.example", "a@b.example", "10.1.2.3", "2001:db8::1", "b.example"}},
       "CN = device",
       "DNS:" + serialDNS +
           ", DNS:host.example, DNS:b.example, email:a@b.example, IP Address:10.1.2.3, IP "
           "Address:2001:DB8:0:0:0:0:0:1"},
      {"no serial, no SAN, no OU", {"device", "", "", "", {}}, "CN = device", ""},
      {"SAN without serial",
       {"device", "", "", "", {"::ffff:10.0.0.1", "10.0.0.256"}},
       "CN = device",
       "DNS:10.0.0.256, IP Address:10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = VerifiedText(Generate(c.props));
    EXPECT_NE(text.find("Subject: " + c.subject + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    if (c.sans.empty()) {
      EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
    } else {
      EXPECT_EQ(LineAfter(text, "X509v3 Subject Alternative Name"), c.sans) << text;
    }
  }
}

TEST_F(CertificateUtil, KeysArePKCS1AndPKIXOfOneNewPair) {
  CsrBundle b = Generate({"device", "SN1", "", "Org", {}});
  EXPECT_TRUE(b.PrivateKey.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << b.PrivateKey;
  EXPECT_TRUE(b.PublicKey.starts_with("-----BEGIN PUBLIC KEY-----\n")) << b.PublicKey;
  EXPECT_TRUE(b.CSR.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << b.CSR;

  fs::path key = Save("key.pem", b.PrivateKey);
  EXPECT_NE(OpenSSL({"rsa", "-check", "-noout", "-text", "-in", key}).find("Private-Key: (2048 bit"),
            std::string::npos);
  // The public key, the request's key and the private key's public half agree.
  EXPECT_EQ(OpenSSL({"rsa", "-pubout", "-in", key}), b.PublicKey);
  EXPECT_EQ(OpenSSL({"req", "-pubkey", "-noout", "-in", Save("req.pem", b.CSR)}), b.PublicKey);

  CsrBundle other = Generate({"device", "SN1", "", "Org", {}});
  EXPECT_NE(other.PrivateKey, b.PrivateKey);
}

TEST_F(CertificateUtil, CommonNameCutAtCharacterBoundaryMakesValidRequest) {
  // "ManagedDevice-VLM-" is 18 bytes; the names below put a multi-byte
  // character across byte 64 in every position.
  struct Case {
    std::string org;
    std::string wantCN;
  };
  const std::string e = "\xc3\xa9";             // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";      // €, 3 bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // 𝄞, 4 bytes
  const std::string prefix = "ManagedDevice-VLM-";
  const Case cases[] = {
      {std::string(60, 'a'), prefix + std::string(46, 'a')},  // plain cut at 64
      {"Acme " + std::string(40, 'x') + e + "z",
       prefix + "Acme" + std::string(40, 'x') + e},                        // é ends at 64 once the blank is gone
      {std::string(45, 'a') + e + "b", prefix + std::string(45, 'a')},     // é would end at byte 65
      {std::string(44, 'a') + euro + "b", prefix + std::string(44, 'a')},  // € at bytes 63-65
      {std::string(43, 'a') + clef, prefix + std::string(43, 'a')},        // 𝄞 at bytes 62-65
      {std::string(42, 'a') + clef + "b", prefix + std::string(42, 'a') + clef},  // 𝄞 ends at byte 64
      {std::string(23, 'a') + euro + euro + euro + euro + euro + euro + euro + euro,
       prefix + std::string(23, 'a') + euro + euro + euro + euro + euro + euro + euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    std::string cn = vek::config::CommonName(c.org);
    EXPECT_EQ(cn, c.wantCN);
    EXPECT_LE(cn.size(), 64u);
    std::string text = VerifiedText(Generate({cn, "SN1", "", "", {}}));
    EXPECT_NE(text.find("Subject: CN = " + cn + "\n"), std::string::npos) << text;
  }

  // What the byte cut alone would give is refused as a request.
  std::string split = prefix + std::string(45, 'a') + "\xc3";
  auto bad = util_.GenerateCSR(context::Background(), {split, "", "", "", {}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to create certificate request: ")) << bad.error().Message();
}

TEST_F(CertificateUtil, NonASCIIAltNameIsRefused) {
  auto r = util_.GenerateCSR(context::Background(), {"device", "", "", "", {"caf\xc3\xa9.example"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "failed to create certificate request: SAN \"caf\xc3\xa9.example\" cannot be encoded as an IA5String");
}

}  // namespace
