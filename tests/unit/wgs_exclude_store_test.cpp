/*
 * Checks two stores that keep their state in files, each test in a temporary directory of its own.
 * The route journal is opened by Init, grows by one line per destination with Append, and is read
 * back by Delete, which passes each destination to a callback and then removes the file. A second
 * store object on the same path plays the next process after a crash. The exclude-domain store
 * answers matches from sets in memory, writes them as JSON in AddExcDomains and loads them again
 * in RestoreExcDomains.
 */
#include "cmd/vekwgs/exclude_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fileutil/fileutil.h"
#include "tests/unit/test_util.h"

namespace {

namespace wgs = vek::wgs;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
// statement, so the text is in the file on return. The parent directory must exist.
void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The destinations a Delete hands to its callback.
Strings Replay(wgs::excRouteStore& s, errors::Error* out = nullptr) {
  Strings seen;
  auto err = s.Delete([&](const std::string& ip) {
    seen.push_back(ip);
    // One fixed destination fails to delete; a test gets a failing replay by putting it in the
    // journal.
    return ip == "198.18.7.7/32" ? errors::New("no such route") : errors::Error{};
  });
  if (out) *out = err;
  return seen;
}

class WgsExcRouteStore : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // The vekwgs directory does not exist at the start, so Init has to create it as well as the
  // file.
  fs::path path_ = dir_.path() / "vekwgs" / "excroute";
};

TEST_F(WgsExcRouteStore, AppendBeforeInitAndAfterClose) {
  wgs::excRouteStore s(path_.string());
  auto err = s.Append({"198.18.5.1/32"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exclude route file writer is not initialised, ips:[198.18.5.1/32]");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Append({"198.18.5.1/32"}));
  // Closing removes the journal although it still holds a line, and afterwards Append is refused
  // as it was before Init.
  s.Close();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(s.Append({"198.18.5.2/32"}));
}

TEST_F(WgsExcRouteStore, LinesOnDiskAfterEachAppendThenReplayed) {
  // This mask would turn a plain 0644 creation into 0600, so the check below shows that the mode
  // does not depend on the caller's umask.
  testutil::ScopedUmask umask(077);
  wgs::excRouteStore s(path_.string());
  ASSERT_FALSE(s.Init());
  EXPECT_EQ(testutil::Mode(path_) & 07777, 0644u);
  ASSERT_FALSE(s.Append({"198.18.5.1/32", "198.18.7.7/32"}));
  EXPECT_EQ(testutil::ReadAll(path_), "198.18.5.1/32\n198.18.7.7/32\n");
  // More lines than one buffer holds: every line whole, in order.
  Strings many;
  for (int i = 0; i < 600; ++i) many.push_back("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32");
  ASSERT_FALSE(s.Append(many));
  Strings want = {"198.18.5.1/32", "198.18.7.7/32"};
  want.insert(want.end(), many.begin(), many.end());
  EXPECT_EQ(wgs::parseExcRouteJournal(testutil::ReadAll(path_)), want);

  // A failing deletion does not stop the replay; the journal goes.
  wgs::excRouteStore next(path_.string());
  errors::Error err;
  // Delete works from the path alone; this object was never initialised. The failing entry is the
  // second of 602, and the 600 after it are still handed over.
  EXPECT_EQ(Replay(next, &err), want);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no such route");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(WgsExcRouteStore, EntryThatIsNoDestinationIsRefused) {
  wgs::excRouteStore s(path_.string());
  ASSERT_FALSE(s.Init());
  // Written as it stands, the middle entry would become two lines, and a replay would then delete
  // a /16 route that was never added.
  auto err = s.Append({"198.18.5.1/32", "198.18.5.2/32\n198.18.0.0/16", "198.18.5.3/32"});
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the wording after "err:" is left open.
  EXPECT_EQ(err.Message().rfind("failed to write the ip:198.18.5.2/32\n198.18.0.0/16, err:", 0), 0u) << err.Message();
  // Nothing of the call reached the file.
  EXPECT_EQ(testutil::ReadAll(path_), "");
}

TEST_F(WgsExcRouteStore, DeleteWithoutJournal) {
  wgs::excRouteStore s(path_.string());
  errors::Error err;
  EXPECT_TRUE(Replay(s, &err).empty());
  ASSERT_TRUE(err);
  // A missing journal stays recognisable as such, so a caller can tell "nothing to replay" from a
  // failed read.
  EXPECT_TRUE(fileutil::IsNotExist(err)) << err.Message();
}

// A second Init keeps what the journal holds: those routes are still on the
// host and must be replayed after a crash.
TEST_F(WgsExcRouteStore, SecondInitKeepsTheJournal) {
  wgs::excRouteStore s(path_.string());
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Append({"198.18.5.1/32"}));
  // No Close in between, since that would remove the file this test is about.
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Append({"198.18.5.2/32"}));
  EXPECT_EQ(testutil::ReadAll(path_), "198.18.5.1/32\n198.18.5.2/32\n");
}

// What a crash can leave: a cut last line, blank lines, white space.
TEST_F(WgsExcRouteStore, CutAndUntidyJournal) {
  fs::create_directories(path_.parent_path());
  // The cut line reads as a valid /3 prefix, so only the missing line end shows that it is
  // incomplete.
  WriteText(path_, "198.18.5.1/32\n\n  198.18.5.2/32 \r\n198.18.5.3/3");
  wgs::excRouteStore s(path_.string());
  ASSERT_FALSE(s.Init());
  ASSERT_FALSE(s.Append({"198.18.5.4/32"}));
  EXPECT_EQ(testutil::ReadAll(path_), "198.18.5.1/32\n\n  198.18.5.2/32 \r\n198.18.5.4/32\n");
  EXPECT_EQ(Replay(s), (Strings{"198.18.5.1/32", "198.18.5.2/32", "198.18.5.4/32"}));
  // A line without its end is ignored even when it looks whole, because nothing tells it from a
  // cut one.
  EXPECT_EQ(wgs::parseExcRouteJournal("198.18.5.9/32"), Strings{});
}

TEST_F(WgsExcRouteStore, JournalThatIsNoRegularFile) {
  fs::create_directories(path_.parent_path());
  // The link is refused for being a link, whatever it points to, so the journal's lines cannot end
  // up in another file.
  fs::create_symlink("/etc/passwd", path_);
  wgs::excRouteStore s(path_.string());
  auto err = s.Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to open file to store exclude route, err:", 0), 0u) << err.Message();
}

class WgsExcDomainStore : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  fs::path path_ = dir_.path() / "urlfilter_excdomains";
};

TEST_F(WgsExcDomainStore, MatchesNamesAndParentsWithoutRegardToCase) {
  wgs::excludeDomainStore s(path_.string());
  // The first list is the global one, the second the organisation's. Global entries count only
  // when URL filtering is asked for, organisation entries in both cases.
  ASSERT_FALSE(s.AddExcDomains({Strings{"Global.Example"}, Strings{"example.com", "Corp.EXAMPLE"}}));
  struct Case {
    std::string name;
    bool urlFiltering, want;
  } cases[] = {
      {"example.com", false, true},        {"Sub.Example.COM", false, true}, {"a.b.example.com", false, true},
      {"notexample.com", false, false},    {"com", false, false},            {"x.corp.example", false, true},
      {"global.example", false, false},    {"global.example", true, true},   {"a.GLOBAL.example", true, true},
      {"example.com.evil", false, false},  {"", false, false},               {".", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.MatchFQDNWithExcDomains(c.name, c.urlFiltering), c.want) << c.name;
  // The file keeps the lists as they came.
  EXPECT_EQ(testutil::ReadAll(path_),
            "{\n \"global_exclude_domains\": [\n  \"Global.Example\"\n ],\n \"org_exclude_domains\": [\n  "
            "\"example.com\",\n  \"Corp.EXAMPLE\"\n ]\n}");
  EXPECT_EQ(testutil::Mode(path_) & 07777, 0744u);
}

TEST_F(WgsExcDomainStore, RestoreNullMissingEmptyAndCorrupt) {
  {
    wgs::excludeDomainStore s(path_.string());
    // Neither a missing nor an empty file is an error; there is just nothing to load.
    EXPECT_FALSE(s.RestoreExcDomains());  // missing
    WriteText(path_, "");
    EXPECT_FALSE(s.RestoreExcDomains());
    WriteText(path_, "{\"global_exclude_domains\":[\"g.example\"],\"org_exclude_domains\":null}");
    // Differs from the 0744 a new file gets, so the later check can tell a kept mode from a fresh
    // one.
    chmod(path_.c_str(), 0600);
    ASSERT_FALSE(s.RestoreExcDomains());
    EXPECT_TRUE(s.MatchFQDNWithExcDomains("g.example", true));
    EXPECT_FALSE(s.MatchFQDNWithExcDomains("g.example", false));
    // Rewritten with the one-space indent; an existing file keeps its mode.
    EXPECT_EQ(testutil::ReadAll(path_),
              "{\n \"global_exclude_domains\": [\n  \"g.example\"\n ],\n \"org_exclude_domains\": null\n}");
    EXPECT_EQ(testutil::Mode(path_) & 07777, 0600u);

    // A corrupt or half-written file changes nothing.
    for (const char* bad : {"{\"global_exclude_domains\":[\"x.example\"", "[]", "{\"org_exclude_domains\":[1]}",
                            "{\"global_exclude_domains\":\"x\"}", "\x01\x02"}) {
      WriteText(path_, bad);
      EXPECT_TRUE(s.RestoreExcDomains()) << bad;
      EXPECT_TRUE(s.MatchFQDNWithExcDomains("g.example", true)) << bad;
      // The first bad text names x.example before it breaks off, so this catches a load that takes
      // over entries before the whole text has been parsed.
      EXPECT_FALSE(s.MatchFQDNWithExcDomains("x.example", true)) << bad;
    }
  }
  // Empty lists empty the sets.
  wgs::excludeDomainStore s(path_.string());
  // path_ still holds the last bad text here; saving does not depend on what the file held before.
  ASSERT_FALSE(s.AddExcDomains({Strings{}, Strings{}}));
  EXPECT_FALSE(s.MatchFQDNWithExcDomains("g.example", true));
}

TEST_F(WgsExcDomainStore, SaveFailureKeepsTheNewSets) {
  // A regular file takes the place of the parent directory, so saving fails whatever rights the
  // test runs with.
  wgs::excludeDomainStore s((dir_.path() / "file" / "below").string());
  WriteText(dir_.path() / "file", "not a directory");
  auto err = s.AddExcDomains({std::nullopt, Strings{"corp.example"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to save the exclude domains to file");
  // The sets are replaced even though the save failed, so matching follows the new lists while the
  // caller still gets the error.
  EXPECT_TRUE(s.MatchFQDNWithExcDomains("a.corp.example", false));
}

}  // namespace
