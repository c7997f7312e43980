/*
 * Tests how the hardware identity file is created, completed, read and given a machine id. On disk
 * the values are base64 text inside JSON; Get returns the identifiers decoded and the key as hex.
 * The fixture writes older or damaged files with Put and PutRecord, and reads the stored form back
 * with Raw or CheckShape. Comparing inode numbers shows whether the file was replaced, and a new
 * manager on the same path plays the part of the next program start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "cmd/vek-admind/config/hardware_id.h"
#include "cmd/vek-admind/logger/logger.h"
#include "tests/unit/test_util.h"

namespace {

namespace fs = std::filesystem;
using vek::config::HardwareIDConfig;
using vek::config::HardwareIDConfigManager;
using testutil::Mode;
using testutil::ReadAll;

// Compiled on first use, not when the program starts: every test process
// (and every worker it starts as a fresh image) would pay for it.
const std::regex& UUIDPattern() {
  // Accepts lower-case random UUIDs: the third group starts with the version digit 4, the fourth
  // with one of 8, 9, a or b.
  static const std::regex r("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return r;
}
// The whole file as written: five keys in order, two-space indent, standard
// padded base64 values (an empty id).
const std::regex& FileShape() {
  // The lengths follow from base64. A 32-byte key gives 40 characters for its first 30 bytes, then
  // three and one "=" for the other two, 44 in all. A UUID is 36 characters of text, which gives
  // 48 without padding. No newline follows the closing brace.
  static const std::regex r(
    "\\{\n"
    "  \"id\": \"([A-Za-z0-9+/]*={0,2})\",\n"
    "  \"key\": \"([A-Za-z0-9+/]{43}=)\",\n"
    "  \"updaterId\": \"([A-Za-z0-9+/]{48})\",\n"
    "  \"utilityId\": \"([A-Za-z0-9+/]{48})\",\n"
    "  \"userAgentId\": \"([A-Za-z0-9+/]{48})\"\n"
    "\\}");
  return r;
}

std::string B64(std::string_view s) { return encoding::EncodeBase64(s); }

// A key of 32 known bytes 0x00..0x1f.
std::string KnownKey() {
  // Built byte by byte because the key starts with a zero byte, where a C string would end.
  std::string k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(i));
  return k;
}

class HardwareIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(vek::logger::SetupLogger(false, log_, (logs_.path() / "n.log").string(),
                                          (logs_.path() / "f.log").string(), (logs_.path() / "a.log").string()));
    // Lowered so that info lines reach the log file, which the log checks need. The level outlasts
    // the fixture, so TearDown sets it back.
    vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kDebug);
  }
  void TearDown() override { vek::logger::SetAllLoggersLevel(ctx_, vek::logger::Level::kWarn); }

  std::shared_ptr<HardwareIDConfigManager> NewManager() { return vek::config::NewHardwareIDConfigManager(path_); }
  // Writes the text exactly as given, damaged or not. The stream is closed before the chmod, so
  // the mode asked for is the one the code under test meets.
  void Put(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  void PutRecord(const HardwareIDConfig& raw, mode_t mode = 0600) { Put(*json::Marshal(raw, "  "), mode); }
  // The file as stored (values still encoded).
  HardwareIDConfig Raw() {
    HardwareIDConfig raw;
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function returning
    // void.
    EXPECT_FALSE(json::Unmarshal(ReadAll(path_), raw));
    return raw;
  }
  // A file replaced by rename gets another inode. An unchanged number therefore means that it was
  // not replaced, even by identical content.
  ino_t Inode() {
    struct stat st {};
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }
  // Checks the whole file against the fixed shape and returns its values.
  std::optional<HardwareIDConfig> CheckShape() {
    // Must stay a named variable: the match results point into this string.
    std::string text = ReadAll(path_);
    std::smatch m;
    if (!std::regex_match(text, m, FileShape())) {
      ADD_FAILURE() << "file shape:\n" << text;
      // The failure is already recorded, but the test goes on, so callers check the optional
      // before using it.
      return std::nullopt;
    }
    EXPECT_EQ(Mode(path_), 0600u);
    // The groups follow the order of the keys in the file, which is also the order of the struct's
    // fields.
    return HardwareIDConfig{m[1], m[2], m[3], m[4], m[5]};
  }

  const context::Context ctx_ = context::Background();
  testutil::ScopedUmask umask_{022};
  testutil::TempDir tmp_{"hardware-id"};
  testutil::TempDir logs_{"hardware-id-logs"};
  // The parent directory does not exist at first, so Load has to create it as well. Like log_,
  // this must be declared after the directory it is built from.
  const std::string path_ = (tmp_.path() / "korvathvek" / "hardware-id").string();
  const std::string log_ = (logs_.path() / "vek-admind.log").string();
};

TEST_F(HardwareIDTest, LoadCreatesFile) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  auto raw = CheckShape();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->ID, "");
  EXPECT_EQ(raw->Key.size(), 44u);

  auto got = m->Get(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "");
  EXPECT_TRUE(std::regex_match(got->Key, std::regex("[0-9a-f]{64}"))) << got->Key;
  // The same 32 bytes in two encodings: hex from Get, base64 in the file.
  EXPECT_EQ(*encoding::DecodeHex(got->Key), *encoding::DecodeBase64(raw->Key));
  for (const std::string* id : {&got->UpdaterID, &got->UtilityID, &got->UserAgentID}) {
    EXPECT_TRUE(std::regex_match(*id, UUIDPattern())) << *id;
  }
  // Three identifiers are generated; a single value reused for its neighbour would fail here.
  EXPECT_NE(got->UpdaterID, got->UtilityID);
  EXPECT_NE(got->UtilityID, got->UserAgentID);

  // The next start changes nothing.
  ino_t ino = Inode();
  // A new manager, so that nothing remembered by the first one can hide a rewrite.
  ASSERT_FALSE(NewManager()->Load());
  EXPECT_EQ(Inode(), ino);
  EXPECT_EQ(Raw(), *raw);
}

// Every write leaves the file 0600, whatever the umask or the older file's mode.
TEST_F(HardwareIDTest, ModeIsAlways0600) {
  struct Case {
    std::string name;
    mode_t umask;
    std::optional<mode_t> old_mode;  // nullopt: no file before
  } cases[] = {
      {"new file, umask 000", 000, std::nullopt},
      {"new file, umask 077", 077, std::nullopt},
      {"older 0644 file", 022, 0644},
      {"older 0666 file, umask 000", 000, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed in each round, so the cases without an older file really begin with none.
    fs::remove_all(fs::path(path_).parent_path());
    testutil::ScopedUmask um(c.umask);
    // The last two identifiers are empty, which forces Load to write. A complete record would be
    // left alone, and its mode with it.
    if (c.old_mode) PutRecord({"", B64(KnownKey()), B64("u-1"), "", ""}, *c.old_mode);
    ASSERT_FALSE(NewManager()->Load());
    EXPECT_EQ(Mode(path_), 0600u);
    if (c.old_mode) {
      // Load has just narrowed the file, so the mode is loosened again to show that SetMachineID
      // narrows it by itself.
      ASSERT_EQ(chmod(path_.c_str(), *c.old_mode), 0);
    }
    ASSERT_FALSE(NewManager()->SetMachineID(ctx_, "dev-1"));
    EXPECT_EQ(Mode(path_), 0600u);
  }
}

TEST_F(HardwareIDTest, LoadCompletesOlderFile) {
  // The first three fields are as an older file would have them, the id still empty; only the last
  // two are for Load to add.
  const HardwareIDConfig old{"", B64(KnownKey()), B64("0b7e2f9c-3a41-4d5e-9f60-1a2b3c4d5e6f"), "", ""};
  PutRecord(old);
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  auto raw = CheckShape();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Key, old.Key);
  EXPECT_EQ(raw->UpdaterID, old.UpdaterID);
  EXPECT_TRUE(std::regex_match(*encoding::DecodeBase64(raw->UtilityID), UUIDPattern()));
  EXPECT_TRUE(std::regex_match(*encoding::DecodeBase64(raw->UserAgentID), UUIDPattern()));

  // Complete now: a second Load writes nothing.
  ino_t ino = Inode();
  // Loading again must not replace identifiers that were made a moment ago.
  ASSERT_FALSE(m->Load());
  EXPECT_EQ(Inode(), ino);
  EXPECT_EQ(Raw(), *raw);
}

// The key is made only with the file: one without a key gets none (the
// identifiers it lacks are still added), and Get hands out an empty key.
TEST_F(HardwareIDTest, LoadNeverMakesOrChangesTheKey) {
  // The missing utility id gives Load a reason to write, so the empty key goes through a real
  // rewrite and must come out empty.
  const HardwareIDConfig old{B64("machine-1"), "", B64("u-1"), "", B64("a-1")};
  PutRecord(old, 0644);
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  auto raw = Raw();
  EXPECT_EQ(raw.Key, "");
  EXPECT_EQ(raw.ID, old.ID);
  EXPECT_EQ(raw.UpdaterID, old.UpdaterID);
  EXPECT_EQ(raw.UserAgentID, old.UserAgentID);
  EXPECT_TRUE(std::regex_match(*encoding::DecodeBase64(raw.UtilityID), UUIDPattern()));
  // The file started as 0644; completing it narrowed the mode too.
  EXPECT_EQ(Mode(path_), 0600u);

  auto got = m->Get(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Key, "");
  EXPECT_EQ(got->ID, "machine-1");

  // A key that does not decode is kept as it is too.
  const HardwareIDConfig badKey{"", "not base64!", B64("u-1"), B64("t-1"), B64("a-1")};
  PutRecord(badKey);
  ASSERT_FALSE(NewManager()->Load());
  EXPECT_EQ(Raw(), badKey);
}

// A file that fails to load is left as it is, byte for byte: one cut short,
// and one of zero bytes (this service never writes one). A missing file is
// no such file: it is made (LoadCreatesFile).
TEST_F(HardwareIDTest, LoadLeavesAFileThatFailsToLoad) {
  // Half of a valid record is no longer valid JSON, as after an interrupted write.
  const std::string whole =
      *json::Marshal(HardwareIDConfig{"", B64(KnownKey()), B64("u-1"), B64("t-1"), B64("a-1")}, "  ");
  struct Case {
    std::string name, content, err;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), "read hardware config: unmarshal json " + path_ + ": "},
      {"empty", "", "read hardware config: " + path_ + " is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0640 is not a mode the manager sets, so finding it unchanged below shows that the file was
    // not rewritten.
    Put(c.content, 0640);
    ino_t ino = Inode();
    auto err = NewManager()->Load();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    EXPECT_EQ(ReadAll(path_), c.content);
    EXPECT_EQ(Inode(), ino);
    EXPECT_EQ(Mode(path_), 0640u);
    // The listing would also reveal a temporary file or a renamed copy left beside the original.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"hardware-id"});
  }
}

// Each case runs Get without a Load before it. A missing file gives an empty record and no error,
// while an empty file is an error. Of the stored values only the user agent id may be undecodable:
// it comes back empty, and the others make Get fail.
TEST_F(HardwareIDTest, GetCases) {
  const std::string key = B64(KnownKey());
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::string err_prefix;           // empty: success
    HardwareIDConfig want;
  } cases[] = {
      {"missing file", std::nullopt, "", {}},
      {"empty file", "", "error reading hardware config: " + path_ + " is empty", {}},
      {"valid",
       *json::Marshal(HardwareIDConfig{B64("dev-7"), key, B64("u-1"), B64("t-1"), B64("a-1")}),
       "",
       {"dev-7", encoding::EncodeHex(KnownKey()), "u-1", "t-1", "a-1"}},
      {"bad user agent id is dropped",
       *json::Marshal(HardwareIDConfig{"", key, B64("u-1"), B64("t-1"), "%%%"}),
       "",
       {"", encoding::EncodeHex(KnownKey()), "u-1", "t-1", ""}},
      {"no key", *json::Marshal(HardwareIDConfig{"", "", B64("u-1"), B64("t-1"), B64("a-1")}), "",
       {"", "", "u-1", "t-1", "a-1"}},
      {"invalid json", "[", "error reading hardware config: unmarshal json ", {}},
      {"bad id", *json::Marshal(HardwareIDConfig{"a", key, "", "", ""}),
       "error decoding id, err: error decoding : illegal base64 data at input byte ", {}},
      {"bad updater id", *json::Marshal(HardwareIDConfig{"", key, "u-1", "", ""}),
       "error decoding updater id, err: error decoding : illegal base64 data", {}},
      {"bad utility id", *json::Marshal(HardwareIDConfig{"", key, "", "dA", ""}),
       "error decoding utility id, err: error decoding : illegal base64 data", {}},
      {"key not base64", *json::Marshal(HardwareIDConfig{"", "not base64!", "", "", ""}),
       "error decoding key, err: illegal base64 data at input byte ", {}},
      {"key in url alphabet", *json::Marshal(HardwareIDConfig{"", "-_8=", "", "", ""}),
       "error decoding key, err: illegal base64 data", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the directory, so the case without a file starts from nothing.
    fs::remove_all(fs::path(path_).parent_path());
    if (c.file) Put(*c.file);
    auto got = NewManager()->Get(ctx_);
    if (c.err_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.err_prefix)) << got.error().Message();
    }
    if (c.file) {
      EXPECT_EQ(ReadAll(path_), *c.file);  // Get never writes
    }
  }
}

// Get's log: a warning for an unusable user-agent id, the identifiers at info
// level, and never the key or the utility id.
TEST_F(HardwareIDTest, GetLogsNoSecrets) {
  // A fixed value, so that the log can be searched for exactly this text.
  const std::string utility = "5e8b1f2a-0c4d-4e6f-8a9b-0123456789ab";
  // The user agent id "%%%" cannot be decoded, which provokes the warning looked for below.
  PutRecord({B64("dev-7"), B64(KnownKey()), B64("u-1"), B64(utility), "%%%"});
  auto got = NewManager()->Get(ctx_);
  ASSERT_TRUE(got) << got.error().Message();

  std::string log = ReadAll(log_);
  EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"unable to decode user agent id, continuing without it")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Config ID")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("ID":"dev-7")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("UpdaterID":"u-1")"), std::string::npos) << log;
  // Both secrets are looked for in stored and in decoded form, since either one in the log would
  // give the value away.
  for (const std::string& secret : {B64(KnownKey()), encoding::EncodeHex(KnownKey()), utility, B64(utility)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(HardwareIDTest, SetMachineID) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  const HardwareIDConfig before = Raw();

  ASSERT_FALSE(m->SetMachineID(ctx_, "device-42"));
  HardwareIDConfig after = Raw();
  EXPECT_EQ(after.ID, B64("device-42"));
  // The id was empty before, so clearing it leaves two records that must agree in all the other
  // fields.
  after.ID.clear();
  EXPECT_EQ(after, before);  // nothing else changes
  ASSERT_TRUE(CheckShape());

  // Set once: a second call keeps the first value and says so.
  ino_t ino = Inode();
  // The second call reports success although "device-43" is dropped; a caller learns of it only
  // from the log or from Get.
  ASSERT_FALSE(m->SetMachineID(ctx_, "device-43"));
  EXPECT_EQ(Inode(), ino);
  EXPECT_EQ(Raw().ID, B64("device-42"));
  EXPECT_NE(ReadAll(log_).find(R"("msg":"machine id already exists")"), std::string::npos);
  EXPECT_EQ(m->Get(ctx_)->ID, "device-42");
}

TEST_F(HardwareIDTest, SetMachineIDWithoutValueUsesNewUUID) {
  auto m = NewManager();
  ASSERT_FALSE(m->Load());
  // An empty value asks for a generated id.
  ASSERT_FALSE(m->SetMachineID(ctx_, ""));
  auto raw = CheckShape();
  ASSERT_TRUE(raw);
  // 36 characters of UUID text give 48 of base64.
  EXPECT_EQ(raw->ID.size(), 48u);
  auto got = m->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::regex_match(got->ID, UUIDPattern())) << got->ID;
  EXPECT_NE(got->ID, got->UpdaterID);
}

// SetMachineID reads the file itself, without a Load first, and must stop at one it cannot read.
// Writing a new record over it would lose the key and the identifiers it may still hold.
TEST_F(HardwareIDTest, SetMachineIDReadFailure) {
  for (const std::string content : {"not json", ""}) {
    Put(content);
    auto err = NewManager()->SetMachineID(ctx_, "x");
    ASSERT_TRUE(err) << content;
    EXPECT_TRUE(err.Message().starts_with("read hardware config: ")) << err.Message();
    EXPECT_EQ(ReadAll(path_), content);
  }
}

}  // namespace
