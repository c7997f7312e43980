/*
 * Exercises sealing, base64 helpers and file hashing through round trips, exact error texts and
 * comparison with an outside tool. Encrypt returns base64 of nonce, ciphertext and tag; ToV4
 * rearranges that output, so one sealed text feeds both Decrypt and DecryptV4. Raw and B64 move
 * between text and bytes where a test needs to measure or alter them. The hashing tests share a
 * fixture whose temporary directory holds the files, links and FIFOs they hash.
 */
#include "cmd/common/crypto/crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/encoding/encoding.h"
#include "base/exec/exec.h"
#include "base/random/random.h"
#include "tests/unit/test_util.h"

namespace {

namespace crypto = vek::crypto;
using encoding::Base64;

// The text is hex, so both letters must be hex digits: 64 characters decode to 32 bytes of 0xAA
// here and of 0xBB below.
const std::string kKey = std::string(64, 'a');  // 32 bytes
const std::string kOtherKey = std::string(64, 'b');

std::string B64(std::string_view raw) { return encoding::EncodeBase64(raw, Base64::kStd); }

std::string Raw(const std::string& b64) {
  auto r = encoding::DecodeBase64(b64, Base64::kStd);
  EXPECT_TRUE(r.has_value()) << b64;
  return r.value_or("");
}

// The older layout of the same sealed bytes: nonce ‖ tag ‖ ciphertext.
std::string ToV4(const std::string& standardB64) {
  // Needs at least 28 decoded bytes. For a 7-byte plaintext there are 35: the nonce is bytes 0-11,
  // the tag is the last 16 from byte 19, and the ciphertext is the 7 bytes from 12.
  std::string b = Raw(standardB64);
  return B64(b.substr(0, 12) + b.substr(b.size() - 16) + b.substr(12, b.size() - 28));
}

std::string Sealed(std::string_view plaintext, const std::string& key = kKey) {
  auto r = crypto::Encrypt(plaintext, key);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

TEST(Crypto, RoundTripWithEveryKeySizeAndBothLayouts) {
  for (size_t keyBytes : {16, 24, 32}) {
    std::string key = encoding::EncodeHex(std::string(keyBytes, '\x5a'));
    // The empty text seals to nonce and tag alone, 28 bytes, and the 5000 zero bytes would come
    // back short if some step stopped at a NUL.
    for (std::string plain :
         {std::string(), std::string("x"), std::string(R"({"reporting":"r","access":"a"})"), std::string(5000, '\0')}) {
      SCOPED_TRACE(testing::Message() << keyBytes << "-byte key, " << plain.size() << "-byte plaintext");
      std::string sealed = Sealed(plain, key);
      EXPECT_EQ(Raw(sealed).size(), 12 + plain.size() + 16);
      // The fallback differs from each plaintext, so a failed decryption cannot pass for the empty
      // one.
      EXPECT_EQ(crypto::Decrypt(sealed, key).value_or("<fail>"), plain);
      EXPECT_EQ(crypto::DecryptV4(ToV4(sealed), key).value_or("<fail>"), plain);
    }
  }
}

TEST(Crypto, UpperCaseKeyHexIsAccepted) {
  std::string sealed = Sealed("secret");
  std::string upper(64, 'A');
  EXPECT_EQ(crypto::Decrypt(sealed, upper).value_or("<fail>"), "secret");
}

TEST(Crypto, EveryEncryptionUsesANewNonce) {
  std::string a = Raw(Sealed("same"));
  std::string b = Raw(Sealed("same"));
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a, b);
}

TEST(Crypto, LineBreaksInTheBase64AreSkipped) {
  std::string sealed = Sealed(std::string(200, 'q'));
  std::string wrapped;
  // 200 bytes seal to 228, which is 304 base64 characters, so this makes four full lines of 76,
  // each ended by CR LF.
  for (size_t i = 0; i < sealed.size(); i += 76) wrapped += sealed.substr(i, 76) + "\r\n";
  for (const std::string& text : {sealed + "\n", sealed + "\r\n", "\n" + sealed, wrapped}) {
    EXPECT_EQ(crypto::Decrypt(text, kKey).value_or("<fail>"), std::string(200, 'q')) << text;
  }
  EXPECT_EQ(crypto::DecryptV4(ToV4(sealed) + "\n", kKey).value_or("<fail>"), std::string(200, 'q'));
}

TEST(Crypto, EncryptFailures) {
  // The first two keys fail as hex. The others decode and then fail on size: 20 characters give 10
  // bytes, 66 give 33, and the empty key gives 0.
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"zz", "error in decoding key, err: invalid hex byte 'z' at input byte 0"},
      {"abc", "error in decoding key, err: odd length hex string"},
      {"", "error in creating cipher, err: invalid key size 0"},
      {std::string(20, 'a'), "error in creating cipher, err: invalid key size 10"},
      {std::string(66, 'a'), "error in creating cipher, err: invalid key size 33"},
  };
  for (const auto& c : cases) {
    auto r = crypto::Encrypt("x", c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Crypto, DecryptFailuresInTheirOrder) {
  const std::string sealed = Sealed("payload");
  std::string tampered = Raw(sealed);
  // Byte 14 is the third ciphertext byte in the standard layout, but in the older one, altered
  // below, it is the third tag byte, so both kinds of damage are covered.
  tampered[14] ^= 1;
  std::string v4Tampered = Raw(ToV4(sealed));
  v4Tampered[14] ^= 1;
  // Decrypt reports this below 12 bytes, the nonce alone; DecryptV4 reports it below 28, since it
  // must also find the tag. So 27 bytes fail on authentication in one and on length in the other.
  const std::string kTooShort = "error in validating data length, err: data too short";
  const std::string kAuth = "error in decrypting data, err: message authentication failed";

  enum Fn { kStd, kV4, kBoth };
  struct Case {
    const char* name;
    Fn fn;
    std::string data;
    std::string key;
    std::string want;
  } cases[] = {
      {"bad key before bad base64", kBoth, "!!", "zz",
       "error in decoding key, err: invalid hex byte 'z' at input byte 0"},
      {"bad base64", kBoth, "!!!!", kKey, "error in decoding base64 data, err: illegal base64 data at input byte 0"},
      {"3 bytes", kBoth, "QUJD", kKey, kTooShort},
      {"missing padding", kBoth, "QUI", kKey,
       "error in decoding base64 data, err: illegal base64 data at input byte 3"},
      {"short key before short data", kBoth, B64("x"), std::string(30, 'a'),
       "error in creating cipher, err: invalid key size 15"},
      {"empty", kBoth, "", kKey, kTooShort},
      {"11 bytes", kStd, B64(std::string(11, 'n')), kKey, kTooShort},
      {"12 bytes: nonce without tag", kStd, B64(std::string(12, 'n')), kKey, kAuth},
      {"27 bytes: shorter than nonce and tag", kStd, B64(std::string(27, 'n')), kKey, kAuth},
      {"27 bytes in the older layout", kV4, B64(std::string(27, 'n')), kKey, kTooShort},
      {"28 bytes in the older layout", kV4, B64(std::string(28, 'n')), kKey, kAuth},
      {"other key", kStd, sealed, kOtherKey, kAuth},
      {"other key, older layout", kV4, ToV4(sealed), kOtherKey, kAuth},
      {"altered byte", kStd, B64(tampered), kKey, kAuth},
      {"altered byte, older layout", kV4, B64(v4Tampered), kKey, kAuth},
      {"standard layout read as the older one", kV4, sealed, kKey, kAuth},
      {"older layout read as the standard one", kStd, ToV4(sealed), kKey, kAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A kBoth row passes both conditions, so the two functions must give the same text for it.
    // Rows with two defects show which check comes first: with a 15-byte key and 1 byte of data,
    // the key size is reported.
    if (c.fn != kV4) {
      auto r = crypto::Decrypt(c.data, c.key);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
    if (c.fn != kStd) {
      auto r = crypto::DecryptV4(c.data, c.key);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Crypto, DecodeBase64) {
  EXPECT_EQ(crypto::DecodeBase64("aGk=").value_or("<fail>"), "hi");
  EXPECT_EQ(crypto::DecodeBase64("").value_or("<fail>"), "");
  EXPECT_EQ(crypto::DecodeBase64(B64(std::string("\0\xff", 2))).value_or("<fail>"), std::string("\0\xff", 2));
  // Unlike Decrypt, this refuses a trailing line break, as well as missing padding and the URL
  // alphabet's '-'. Only the start of the message is compared, because the offset at its end
  // depends on the input.
  for (const char* bad : {"aGk", "a-k=", "aGk=\n"}) {
    auto r = crypto::DecodeBase64(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("error decoding : illegal base64 data at input byte "))
        << r.error().Message();
  }
}

TEST(Crypto, RandomBytesBase64) {
  for (size_t n : {0, 1, 32, 33}) {
    auto r = crypto::RandomBytesBase64(n);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Raw(*r).size(), n);
  }
  EXPECT_NE(crypto::RandomBytesBase64(32).value(), crypto::RandomBytesBase64(32).value());
}

// ---- file hashing ----

class SHA256OfFile : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return (tmp_.path() / name).string(); }

  static std::string Sha256sum(const std::string& path) {
    auto out = exec::Run(context::Background(), "sha256sum", {"-b", path});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    // The digest is the first 64 characters of the line. sha256sum puts a backslash before it when
    // the name holds a backslash or line break, so hash only plain names here.
    return out ? out->stdout_data.substr(0, 64) : "";
  }

  testutil::TempDir tmp_{"sha256"};
};

TEST_F(SHA256OfFile, AgreesWithSha256sum) {
  auto big = cryptorand::Bytes((1 << 20) + 12345);  // many read chunks and a partial one
  ASSERT_TRUE(big.has_value());
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", *big}};
  for (const auto& c : cases) {
    std::string p = Write(c.name, c.content);
    auto h = crypto::SHA256OfFile(p);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(*h, Sha256sum(p)) << c.name;
  }
  EXPECT_EQ(crypto::SHA256OfFile(Path("empty")).value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::filesystem::create_symlink(Path("abc"), Path("link"));
  EXPECT_EQ(crypto::SHA256OfFile(Path("link")).value_or(""), Sha256sum(Path("abc")));
}

TEST_F(SHA256OfFile, OpenFailuresQuoteThePath) {
  // The path appears twice in the message: quoted with escapes, then raw after "open". Inside the
  // quotes the UTF-8 bytes C3 A9 stay as they are, while the stray FF is spelled out as an escape.
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"missing", "\"" + Path("missing") + "\""},
      {"a\"b\\c\nd\te\x01", "\"" + Path("") + "a\\\"b\\\\c\\nd\\te\\x01\""},
      {"caf\xc3\xa9-\xff", "\"" + Path("") + "caf\xc3\xa9-\\xff\""},
  };
  for (const auto& c : cases) {
    std::string p = Path(c.name);
    auto r = crypto::SHA256OfFile(p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), "error opening file " + c.quoted + ": open " + p + ": No such file or directory");
    EXPECT_TRUE(fileutil::IsNotExist(r.error()));
  }
}

TEST_F(SHA256OfFile, RefusesWhatIsNotARegularFile) {
  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = Path("dir");
  std::filesystem::create_directory(dir);

  for (const std::string& p : {fifo, dir}) {
    // A FIFO without a writer would block a plain open for ever: run it aside
    // and, should it hang, open the writer end to let it go.
    auto fut = std::async(std::launch::async, [p] { return crypto::SHA256OfFile(p); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "SHA256OfFile blocked on " << p;
      // O_NONBLOCK keeps this open from hanging in turn: without a reader it fails at once, hence
      // the check on w.
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    // A future from std::async waits for its task when destroyed, so without the release above a
    // hung open would hang the test as well.
    auto r = fut.get();
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), "error opening file \"" + p + "\": not a regular file");
  }
}

}  // namespace
