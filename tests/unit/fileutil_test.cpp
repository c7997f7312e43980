/*
 * Exercises atomic file replacement, file touching, symbolic link replacement and owner-checked
 * reading against real files in a temporary directory. The FileUtil fixture supplies that
 * directory and a known umask; UserFile adds a home directory owned by another uid, which takes
 * root to set up. A test builds its starting state with plain system calls, calls fileutil, then
 * looks at content, mode, owner or the directory listing, so that a leftover temporary file is
 * noticed too. Many checks compare the error text, so rewording a message in fileutil means
 * changing them here.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/fileutil/fileutil.h"
#include "tests/unit/test_util.h"

namespace {

using testutil::Mode;
using testutil::ReadAll;

class FileUtil : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // ASSERT_EQ returns from this helper only. The calling test is marked failed but goes on with
  // its next line.
  static void Put(const std::string& p, const std::string& data, mode_t mode) {
    // The unnamed stream is closed at the end of this statement, so the data is in the file before
    // the chmod. The chmod is needed because the umask takes part in the mode a new file gets.
    std::ofstream(p) << data;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  // Names in a directory, "." and ".." left out.
  static std::vector<std::string> List(const std::string& d) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename());
    // directory_iterator gives names in no fixed order; sorting lets the tests compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::ScopedUmask umask_{022};
  testutil::TempDir tmp_{"fileutil-test"};
  // Members are initialised in the order they are declared, so this must stay below tmp_.
  const std::string dir_ = tmp_.path();
};

// Runs each file mode under the strictest and the loosest umask. With 077 a plain open would cut
// 0644 down to 0600; with 000 nothing is masked, so bits asked for too generously would show.
TEST_F(FileUtil, ModesAreExactWhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{000}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0755}}) {
      SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << " mode " << mode);
      umask(mask);
      // std::to_string writes decimal, so umask 077 with mode 0600 gives "m63-384". A new name for
      // each pair means the three directories are really created in each round.
      std::string sub = Path("m" + std::to_string(mask) + "-" + std::to_string(mode));
      std::string file = sub + "/a/b/file";
      fileutil::WriteOptions opts;
      opts.mode = mode;
      // 0751 differs from all the file modes above, so mixing up the two options cannot pass
      // unnoticed.
      opts.dir_mode = 0751;
      // The returned error converts to true on failure, so ASSERT_FALSE means that the write
      // succeeded.
      ASSERT_FALSE(fileutil::WriteFileAtomic(file, "data", opts));
      EXPECT_EQ(Mode(file), mode);
      EXPECT_EQ(Mode(sub), 0751u);
      EXPECT_EQ(Mode(sub + "/a"), 0751u);
      EXPECT_EQ(Mode(sub + "/a/b"), 0751u);
      EXPECT_EQ(ReadAll(file), "data");
      EXPECT_EQ(List(sub + "/a/b"), std::vector<std::string>{"file"}) << "no temporary file is left";
    }
  }
  EXPECT_EQ(Mode(dir_), 0700u) << "existing directories keep their mode";
}

TEST_F(FileUtil, ReplacingKeepsOrSetsTheModeAsAsked) {
  std::string file = Path("f");
  // 0640 is neither the requested 0600 nor the 0644 a new file would get under umask 022, so only
  // a mode taken from the old file passes.
  Put(file, "old", 0640);
  fileutil::WriteOptions keep{.mode = 0600, .keep_existing_mode = true};
  ASSERT_FALSE(fileutil::WriteFileAtomic(file, "new", keep));
  EXPECT_EQ(ReadAll(file), "new");
  EXPECT_EQ(Mode(file), 0640u);

  fileutil::WriteOptions narrow{.mode = 0600, .keep_existing_mode = false};
  // Widened first, because the file must have bits to lose for the next check to mean something.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_FALSE(fileutil::WriteFileAtomic(file, "secret", narrow));
  EXPECT_EQ(Mode(file), 0600u) << "a file holding secrets is narrowed at every write";

  std::string fresh = Path("fresh");
  // Empty data still has to create the file, and keep_existing_mode has nothing to keep here, so
  // the mode option applies.
  ASSERT_FALSE(fileutil::WriteFileAtomic(fresh, "", keep));
  EXPECT_EQ(Mode(fresh), 0600u) << "a new file gets the mode";
  EXPECT_EQ(ReadAll(fresh), "");
}

TEST_F(FileUtil, ReplacingKeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string file = Path("owned");
  Put(file, "old", 0644);
  // The numbers need no account on the machine, and uid and gid differ so that a swap is caught. A
  // file put in place by rename belongs to whoever created it, so the owner has to be carried over
  // explicitly.
  ASSERT_EQ(chown(file.c_str(), 4321, 4322), 0);
  ASSERT_FALSE(fileutil::WriteFileAtomic(file, "new", {.mode = 0644, .keep_existing_mode = true}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(FileUtil, SymbolicLinkIsReplacedNotFollowed) {
  std::string target = Path("target");
  Put(target, "target content", 0644);
  std::string link = Path("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(fileutil::WriteFileAtomic(link, "new", {.mode = 0600, .keep_existing_mode = true}));
  struct stat st {};
  // lstat looks at the link's own place; stat would follow a link that was still there and report
  // the target as a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // On Linux a symbolic link reports mode 0777. Keeping the "existing mode" of the link would
  // therefore give a file open to everyone, instead of the 0600 asked for.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a link's bits are not kept";
  EXPECT_EQ(ReadAll(target), "target content");
}

TEST_F(FileUtil, FailedWriteLeavesTheOldFileWhole) {
  std::string file = Path("f");
  Put(file, "old content", 0644);

  // The file-size limit makes write(2) fail with EFBIG part-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets write(2) return EFBIG to the code under
  // test.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. Of the 100000 bytes written below, at most 4096 fit.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = fileutil::WriteFileAtomic(file, std::string(100000, 'x'), {.mode = 0644});
  // Limit and handler go back before the first assertion: an ASSERT that fails leaves the test at
  // once, and later tests in this process would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  // The temporary file lies beside its target, as "." plus the name plus ".tmp-" and a varying
  // end. That is why only the start and the end of the message are compared.
  EXPECT_TRUE(err.Message().starts_with("write " + dir_ + "/.f.tmp-")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(": File too large")) << err.Message();
  ASSERT_NE(err.As<fileutil::PathError>(), nullptr);
  EXPECT_EQ(err.As<fileutil::PathError>()->err, EFBIG);
  EXPECT_EQ(ReadAll(file), "old content");
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(List(dir_), std::vector<std::string>{"f"}) << "the temporary file is removed";
}

TEST_F(FileUtil, FailedRenameRemovesTheTemporaryFile) {
  std::string target = Path("isdir");
  // rename(2) refuses to put a regular file over a directory, even for root, so the failure comes
  // after the data has been written.
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  Put(target + "/inside", "kept", 0644);
  auto err = fileutil::WriteFileAtomic(target, "data");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rename " + dir_ + "/.isdir.tmp-")) << err.Message();
  EXPECT_EQ(List(dir_), std::vector<std::string>{"isdir"});
  EXPECT_EQ(ReadAll(target + "/inside"), "kept");
}

TEST_F(FileUtil, ParentThatIsAFileFails) {
  std::string blocker = Path("plain");
  Put(blocker, "x", 0644);
  auto err = fileutil::WriteFileAtomic(blocker + "/sub/f", "data");
  ASSERT_TRUE(err);
  // The message names the file that blocks the way, not the "sub" directory that was to be made
  // under it.
  EXPECT_EQ(err.Message(), "mkdir " + blocker + ": Not a directory");
  err = fileutil::MkdirAll(blocker + "/sub", 0755);
  EXPECT_EQ(err.Message(), "mkdir " + blocker + ": Not a directory");
}

TEST_F(FileUtil, ReadFileReportsWhatWentWrong) {
  auto missing = fileutil::ReadFile(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fileutil::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + Path("none") + ": No such file or directory");

  auto dir = fileutil::ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(fileutil::IsNotExist(dir.error()));
  // On Linux a directory can be opened for reading and the failure comes with the first read,
  // hence "read" here and "open" for the missing file.
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": Is a directory");

  std::string bin(200000, '\0');
  // 7 shares no factor with 256, so the low byte runs through all 256 values, zero and newline
  // included: i = 36 gives 252 and i = 37 gives 259, stored as 3. Code that stops at a zero byte
  // would fail.
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(fileutil::WriteFileAtomic(Path("bin"), bin));
  EXPECT_EQ(ReadAll(Path("bin")), bin);
}

}  // namespace

namespace {

TEST_F(FileUtil, TouchCreatesWithTheExactModeAndKeepsAnExistingFile) {
  // Under this umask a plain create would give 0600, so the 0644 below must have been set
  // explicitly.
  umask(077);
  const std::string created = Path("new.log");
  ASSERT_FALSE(fileutil::TouchFile(created, 0644));
  EXPECT_EQ(Mode(created), 0644u);
  const std::string existing = Path("old.log");
  Put(existing, "kept", 0600);
  ASSERT_FALSE(fileutil::TouchFile(existing, 0644));
  EXPECT_EQ(Mode(existing), 0600u);
  EXPECT_EQ(ReadAll(existing), "kept");
  // The parent is missing, and TouchFile reports that rather than creating it.
  EXPECT_TRUE(fileutil::TouchFile(Path("missing/dir.log"), 0644));
}

TEST_F(FileUtil, ReplaceSymlinkPointsTheLinkAtTheNewTargetInOneStep) {
  const std::string link = Path("pointer");
  // symlink(2) fails with EEXIST when the name is taken, so a leftover ".new" would block later
  // replacements if it were not cleared first.
  ASSERT_EQ(symlink("/old/target", (link + ".new").c_str()), 0) << "a leftover of an earlier run";
  ASSERT_FALSE(fileutil::ReplaceSymlink(link, "/first"));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/first");
  ASSERT_FALSE(fileutil::ReplaceSymlink(link, "/second"));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/second");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"pointer"});

  // A directory in the link's place cannot be renamed over: the new link goes.
  const std::string dir = Path("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto err = fileutil::ReplaceSymlink(dir, "/x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename: rename " + dir + ".new " + dir), std::string::npos) << err.Message();
  // is_symlink examines the link itself. A check by exists() would follow it, find no /x, and miss
  // a link left behind.
  EXPECT_FALSE(std::filesystem::is_symlink(dir + ".new"));
}

// A user's login files as root reads them: links are followed only where
// root made them, and only a regular file of the user whose directory holds
// it is read.
class UserFile : public FileUtil {
 protected:
  static constexpr uid_t kUser = 4321, kOther = 4322;

  void SetUp() override {
    // A skip in SetUp skips the test body as well.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and links away";
    // dir_ (root's) holds the root-only secret and the user's home.
    Put(Path("secret"), "SECRET", 0600);
    cfg_ = Path("home/.config/korvathvek");
    std::filesystem::create_directories(cfg_);
    // The directories were created by root. Each level is handed over, because the owner of the
    // directory holding a file decides whose file ReadUserFile accepts.
    for (const auto& d : {Path("home"), Path("home/.config"), cfg_}) ASSERT_EQ(chown(d.c_str(), kUser, kUser), 0);
    UserPut(cfg_ + "/login-key.pem", "USER", kUser);
  }
  static void UserPut(const std::string& p, const std::string& data, uid_t uid) {
    Put(p, data, 0600);
    ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
  }
  static void Link(const std::string& target, const std::string& link, uid_t uid) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    // lchown changes the link. chown would follow it and give away the target, which in some tests
    // is root's secret.
    ASSERT_EQ(lchown(link.c_str(), uid, uid), 0);
  }

  std::string cfg_;
};

TEST_F(UserFile, RootFollowsOnlyRootsLinksToTheUsersOwnFile) {
  const std::string key = cfg_ + "/login-key.pem";
  // The links root made: the product directory's link to the user's file,
  // and a system's /home -> /var/home (relative, and through "..").
  Link(key, Path("product-key.pem"), 0);
  // A relative target is resolved from the directory holding the link, so "home" means the one in
  // dir_. The next link climbs out of dir_ and comes back by name.
  Link("home", Path("homelink"), 0);
  Link("../" + std::filesystem::path(dir_).filename().string() + "/home/.config", Path("cfglink"), 0);
  // What the user made in the home.
  Link(Path("secret"), cfg_ + "/evil-key.pem", kUser);
  // Points back at dir_, so home/.config/up/secret reaches root's file through a user's link in
  // the middle of the path.
  Link(dir_, Path("home/.config/up"), kUser);
  Link(Path("secret"), Path("product-evil.pem"), 0);
  // A chain: root's link leads to the user's link, which leads to the secret. Checking just the
  // first link would let it through.
  Link(cfg_ + "/evil-key.pem", Path("product-via-user.pem"), 0);
  // A hard link shares the inode, so this entry lies in the user's directory but still has uid 0.
  // There is no link to refuse; the owner comparison has to catch it.
  ASSERT_EQ(link(Path("secret").c_str(), (cfg_ + "/hard.pem").c_str()), 0);
  UserPut(cfg_ + "/other.pem", "OTHER", kOther);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so such an open
  // would hang the test.
  ASSERT_EQ(mkfifo((cfg_ + "/fifo.pem").c_str(), 0600), 0);
  ASSERT_EQ(chown((cfg_ + "/fifo.pem").c_str(), kUser, kUser), 0);
  // symlink(2) does not look at its target, so loop-a may be made before loop-b exists.
  Link(Path("loop-b"), Path("loop-a"), 0);
  Link(Path("loop-a"), Path("loop-b"), 0);
  Link(Path("none"), Path("dangling"), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string want;   // the content, or with error set a part of the message
    bool error = false;
  };
  // For "root's link to it", the link lies in root's dir_, but the file it leads to lies in cfg_.
  // Both that file and cfg_ belong to 4321, so it is read: the directory that counts is the one
  // reached after following links.
  const Case cases[] = {
      {"the user's file", key, "USER"},
      {"root's link to it", Path("product-key.pem"), "USER"},
      {"a root link among the directories", Path("homelink/.config/korvathvek/login-key.pem"), "USER"},
      {"a relative root link through ..", Path("cfglink/korvathvek/login-key.pem"), "USER"},
      {"the user's link to the secret", cfg_ + "/evil-key.pem",
       "symbolic link " + cfg_ + "/evil-key.pem is owned by uid 4321, not by root", true},
      {"root's link to the user's link", Path("product-via-user.pem"),
       "symbolic link " + cfg_ + "/evil-key.pem is owned by uid 4321, not by root", true},
      {"the user's link among the directories", Path("home/.config/up/secret"),
       "symbolic link " + Path("home/.config/up") + " is owned by uid 4321, not by root", true},
      {"a hard link to the secret in the user's directory", cfg_ + "/hard.pem", "owned by uid 0, not by uid 4321",
       true},
      {"another user's file in the user's directory", cfg_ + "/other.pem", "owned by uid 4322, not by uid 4321", true},
      {"a FIFO of the user", cfg_ + "/fifo.pem", "open " + cfg_ + "/fifo.pem: not a regular file", true},
      {"a directory", cfg_, "not a regular file", true},
      {"a device", "/dev/zero", "not a regular file", true},
      {"links in a loop", Path("loop-a"), "Too many levels of symbolic links", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With nullopt the expected owner is taken from the directory holding the file. The limit is
    // 1048576 bytes.
    auto r = fileutil::ReadUserFile(c.path, std::nullopt, 1 << 20);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << "read: " << *r;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      // The message starts with the path the caller gave, even when the refused link lies further
      // along.
      EXPECT_TRUE(r.error().Message().starts_with("open " + c.path + ": ")) << r.error().Message();
    }
  }
  // Root's own file in root's directory is root's to read; a link root made
  // to the secret is not refused either (root made it).
  EXPECT_EQ(fileutil::ReadUserFile(Path("secret"), std::nullopt, 1 << 20).value_or(""), "SECRET");
  // value_or turns an error into an empty string, so a refusal shows up as a failed comparison
  // instead of access to a missing value.
  EXPECT_EQ(fileutil::ReadUserFile(Path("product-evil.pem"), std::nullopt, 1 << 20).value_or(""), "SECRET");
  // An owner given: the directory's owner does not count.
  EXPECT_EQ(fileutil::ReadUserFile(key, kUser, 1 << 20).value_or(""), "USER");
  // The file and its directory agree on 4321, yet the explicit owner 4322 decides.
  EXPECT_FALSE(fileutil::ReadUserFile(key, kOther, 1 << 20));
  // Missing: the element itself, a directory on the way, a root link's target.
  for (const auto& p : {cfg_ + "/missing.pem", Path("nodir/login-key.pem"), Path("dangling")}) {
    SCOPED_TRACE(p);
    auto r = fileutil::ReadUserFile(p, std::nullopt, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fileutil::IsNotExist(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "open " + p + ": No such file or directory");
  }
  auto big = cfg_ + "/big.pem";
  UserPut(big, std::string(2000, 'x'), kUser);
  // A file of 2000 bytes against a limit of 1000 is an error; the caller does not get the first
  // 1000 bytes.
  auto r = fileutil::ReadUserFile(big, std::nullopt, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read " + big + ": larger than 1000 bytes");
}

// ReadOwnedFile takes the expected owner from the caller and checks the owner of a link only at
// the last element. So home/cfg, the user's link in the middle of a path, is followed here, while
// ReadUserFile refuses such a link.
TEST_F(UserFile, OwnedFileIsTheOwnersWhateverTheLinkInItsPlace) {
  const std::string key = cfg_ + "/login-key.pem";
  // The directory is the user's but the file is root's, so it must be refused for kUser.
  UserPut(cfg_ + "/root.pem", "ROOT", 0);
  Link(Path("secret"), cfg_ + "/evil-key.pem", kUser);
  Link(key, cfg_ + "/root-link.pem", 0);
  // Directories before the last element resolve as usual: the user's own
  // link to a directory of the user's.
  Link(cfg_, Path("home/cfg"), kUser);

  struct Case {
    const char* name;
    std::string path;
    uid_t owner;
    std::string want;  // content, or a part of the error
    bool error = false;
  };
  const Case cases[] = {
      {"the owner's file", key, kUser, "USER"},
      {"through a link among the directories", Path("home/cfg/login-key.pem"), kUser, "USER"},
      {"root's link to the owner's file", cfg_ + "/root-link.pem", kUser, "USER"},
      {"a file of root, readable to its reader", cfg_ + "/root.pem", kUser, "owned by uid 0, not by uid 4321", true},
      {"the owner's file for someone else", key, kOther, "owned by uid 4321, not by uid 4322", true},
      {"a link of a user this program does not run as", cfg_ + "/evil-key.pem", kUser,
       "symbolic link " + cfg_ + "/evil-key.pem is owned by uid 4321, not by root", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fileutil::ReadOwnedFile(c.path, c.owner, 1 << 20);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << "read: " << *r;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
  auto missing = fileutil::ReadOwnedFile(cfg_ + "/none/login-key.pem", kUser, 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fileutil::IsNotExist(missing.error()));
}

}  // namespace
