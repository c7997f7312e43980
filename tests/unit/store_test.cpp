/*
 * Checks JSONFileStore and TextFileStore against real files in a temporary directory, covering
 * contents, permission bits and exact error texts. JSON tests pass Settings values through the
 * field table to disk and back, while ReadAll and Mode look at the file without going through the
 * store. Read gives a value or an error, whereas Write and Delete return an error that is true on
 * failure. The fixture supplies the directory and a fixed umask, so expected modes do not depend
 * on the shell that starts the tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/fileutil/fileutil.h"
#include "cmd/vek-admind/store/store.h"
#include "tests/unit/test_util.h"

namespace {

using vek::store::ErrNotExist;
using vek::store::JSONFileStore;
using vek::store::Sensitivity;
using vek::store::TextFileStore;
using testutil::Mode;
using testutil::ReadAll;

struct Settings {
  std::string helmDeckUrl;
  int64_t orgId = 0;
  bool debug = false;
  // A double can hold NaN, which JSON has no form for. The failed-write test uses this to make
  // marshalling itself fail.
  double weight = 0;
  bool operator==(const Settings&) const = default;
  // The first two fields are written even when empty, but debug and weight vanish at false and 0.
  // A record with only a URL and orgId 7 therefore produces two keys.
  static constexpr auto kFields = std::make_tuple(json::Field("helmDeckUrl", &Settings::helmDeckUrl),
                                                  json::Field("orgId", &Settings::orgId),
                                                  json::Field("debug", &Settings::debug, json::kOmitEmpty),
                                                  json::Field("weight", &Settings::weight, json::kOmitEmpty));
};

class Store : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& p, const std::string& data, mode_t mode = 0644) {
    // The stream is a temporary that is closed at the end of this statement, so the data is on
    // file before chmod runs. chmod then sets the exact mode, which the umask could have narrowed
    // at creation.
    std::ofstream(p, std::ios::binary) << data;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }

  testutil::ScopedUmask umask_{022};
  testutil::TempDir tmp_{"store-test"};
  // Members are built in declaration order, so this must stay below tmp_, whose path it copies.
  const std::string dir_ = tmp_.path();
};

TEST_F(Store, JsonReadCases) {
  // Only an absent file is an error here. An empty file and a JSON null both read as a default
  // record, unknown keys are skipped, and key names match in any case.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    Settings want;
    bool not_exist;
  } cases[] = {
      {"missing", std::nullopt, {}, true},
      {"empty", "", {}, false},
      {"null", "null", {}, false},
      {"unknown keys", R"({"helmDeckUrl":"https://h","extra":{"x":[1,2]},"more":null})", {"https://h", 0, false, 0}, false},
      {"other case", R"({"OrgId":42,"HELMDECKURL":"u","Debug":true})", {"u", 42, true, 0}, false},
      {"escaped", R"({"helmDeckUrl":"a\u0026b\u003c"})", {"a&b<", 0, false, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Path(c.name);
    if (c.content) Put(p, *c.content);
    JSONFileStore<Settings> s(p, vek::store::kSettingsFileMode);
    auto r = s.Read();
    if (c.not_exist) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrNotExist));
      EXPECT_EQ(r.error().Message(), "store: file does not exist");
      // There is no value to compare in this case, and dereferencing the result below would be
      // invalid.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(Store, JsonReadFailures) {
  std::string bad = Path("bad.json");
  // A fraction in an integer field must be refused, not cut down to 1. The message names the file,
  // the field and the offending number.
  Put(bad, R"({"orgId":1.5})");
  auto r = JSONFileStore<Settings>(bad, 0755).Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unmarshal json " + bad + ": json: cannot unmarshal number 1.5 into field orgId of type int64");

  std::string truncated = Path("cut.json");
  Put(truncated, R"({"orgId":1)");
  EXPECT_EQ(JSONFileStore<Settings>(truncated, 0755).Read().error().Message(),
            "unmarshal json " + truncated + ": unexpected end of JSON input");

  std::string dir = Path("adir");
  // A directory exists but cannot be read as a file, so the error must not be mistaken for
  // ErrNotExist, which callers may treat as a first start.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto d = JSONFileStore<Settings>(dir, 0755).Read();
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Is(ErrNotExist));
  EXPECT_EQ(d.error().Message(), "read file " + dir + ": read " + dir + ": Is a directory");
  ASSERT_NE(d.error().As<fileutil::PathError>(), nullptr) << "the cause stays available";
}

TEST_F(Store, JsonWriteFormat) {
  std::string p = Path("vek-admind.json");
  JSONFileStore<Settings> s(p, vek::store::kSettingsFileMode);
  Settings v{"https://a.example/?x=1&y=<2>", 7, false, 0};
  ASSERT_FALSE(s.Write(v));
  EXPECT_EQ(ReadAll(p), "{\n  \"helmDeckUrl\": \"https://a.example/?x=1\\u0026y=\\u003c2\\u003e\",\n  \"orgId\": 7\n}");
  EXPECT_EQ(s.Read().value(), v);
}

TEST_F(Store, WriteCreatesDirectoriesAndModesExactly) {
  // Mask 077 would shrink 0755 to 0700 if modes were left to the system, and mask 000 would remove
  // nothing. The same modes must come out under both.
  for (mode_t mask : {mode_t{077}, mode_t{000}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    umask(mask);
    // The mask becomes part of the name in decimal, giving product63 and product0, so the second
    // round also has to create its directories from nothing.
    std::string product = Path("product" + std::to_string(mask));
    JSONFileStore<Settings> settings(product + "/vek-admind.json", vek::store::kSettingsFileMode);
    JSONFileStore<Settings> hw(product + "/hardware-id", vek::store::kSecretFileMode, Sensitivity::kSecret);
    TextFileStore pac(product + "/sub/proxy.pac", vek::store::kPACFileMode);
    ASSERT_FALSE(settings.Write({}));
    ASSERT_FALSE(hw.Write({}));
    ASSERT_FALSE(pac.Write("function FindProxyForURL(u, h) { return \"DIRECT\"; }"));
    EXPECT_EQ(Mode(product), 0755u);
    EXPECT_EQ(Mode(product + "/sub"), 0755u);
    EXPECT_EQ(Mode(product + "/vek-admind.json"), 0755u);
    EXPECT_EQ(Mode(product + "/hardware-id"), 0600u);
    EXPECT_EQ(Mode(product + "/sub/proxy.pac"), 0644u);
  }
}

TEST_F(Store, ExistingModeIsKeptUnlessTheStoreHoldsSecrets) {
  std::string plain = Path("org-config.json");
  // 0640 differs from the 0755 the store would give a new file, so the check below can tell a kept
  // mode from a reset one.
  Put(plain, "{}", 0640);
  ASSERT_FALSE(JSONFileStore<Settings>(plain, vek::store::kSettingsFileMode).Write({"x", 1, true, 0}));
  EXPECT_EQ(Mode(plain), 0640u);
  EXPECT_EQ(ReadAll(plain), "{\n  \"helmDeckUrl\": \"x\",\n  \"orgId\": 1,\n  \"debug\": true\n}");

  std::string tokens = Path("tokens.json");
  // The old token file is readable by everyone. A store marked kSecret must tighten it to 0600 on
  // write instead of keeping the mode it finds.
  Put(tokens, "old", 0644);
  ASSERT_FALSE(TextFileStore(tokens, vek::store::kSecretFileMode, Sensitivity::kSecret).Write("blob"));
  EXPECT_EQ(Mode(tokens), 0600u);
  EXPECT_EQ(ReadAll(tokens), "blob");
}

TEST_F(Store, FailedWritesLeaveTheOldFileWhole) {
  std::string p = Path("settings.json");
  Put(p, R"({"orgId":5})", 0644);
  JSONFileStore<Settings> s(p, 0755);

  // Marshalling fails before anything is written, so the old contents must still be there byte for
  // byte.
  Settings nan{"x", 1, false, std::nan("")};
  EXPECT_EQ(s.Write(nan).Message(), "marshal json: json: unsupported value: NaN");
  EXPECT_EQ(ReadAll(p), R"({"orgId":5})");

  std::string isdir = Path("isdir");
  // Here the failure comes late: the new data is already written elsewhere and only the rename
  // onto a directory fails. The listing at the end shows whether that temporary file was cleaned
  // up.
  ASSERT_EQ(mkdir(isdir.c_str(), 0755), 0);
  auto err = JSONFileStore<Settings>(isdir, 0755).Write({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write file " + isdir + ": rename ")) << err.Message();

  std::string blocker = Path("blocker");
  Put(blocker, "x");
  err = TextFileStore(blocker + "/sub/f", 0644).Write("data");
  EXPECT_EQ(err.Message(), "create dir " + blocker + "/sub: mkdir " + blocker + ": Not a directory");

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocker", "isdir", "settings.json"})) << "no temporary files left";
}

TEST_F(Store, TextStoreKeepsBytesExactly) {
  std::string p = Path("proxy.pac");
  TextFileStore s(p, vek::store::kPACFileMode);
  auto missing = s.Read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  static constexpr char kRaw[] = "  line one\r\n\tline two \n\0 bin\xff";
  // The length is passed explicitly because the text contains a zero byte, where a plain C string
  // would end. The 1 taken off is the terminator the compiler adds.
  std::string text(kRaw, sizeof kRaw - 1);
  ASSERT_FALSE(s.Write(text));
  EXPECT_EQ(ReadAll(p), text);
  EXPECT_EQ(s.Read().value(), text);

  // Writing empty text still creates a file, so reading it succeeds with an empty string, unlike
  // the missing file at the start.
  ASSERT_FALSE(s.Write(""));
  auto empty = s.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(Store, DeleteAndExists) {
  std::string p = Path("tokens.json");
  TextFileStore s(p, 0600, Sensitivity::kSecret);
  EXPECT_FALSE(s.Exists());
  // Deleting what is not there reports ErrNotExist, so a caller that does not mind must check for
  // it.
  EXPECT_TRUE(s.Delete().Is(ErrNotExist));
  ASSERT_FALSE(s.Write("x"));
  EXPECT_TRUE(s.Exists());
  EXPECT_FALSE(s.Delete());
  EXPECT_FALSE(s.Exists());
  EXPECT_TRUE(s.Delete().Is(ErrNotExist));

  EXPECT_TRUE(TextFileStore(dir_, 0600).Exists()) << "any kind of path counts";
  std::string full = Path("full");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  // The file inside makes the directory impossible to remove, which gives a delete failure that is
  // not ErrNotExist.
  Put(full + "/f", "x");
  auto err = TextFileStore(full, 0600).Delete();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNotExist));
  EXPECT_EQ(err.Message(), "delete file " + full + ": remove " + full + ": Directory not empty");
}

}  // namespace
