// Tree removal and the free-space figures, on real folders and on small
// file systems mounted for the test.
#include "base/tree.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/freespace.h"
#include "base/process.h"
#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::TempDir;

/// A tmpfs mounted on `dir` for the test's span.
class Mounted {
 public:
  Mounted(const std::string& dir, unsigned long flags, const char* options) : dir_(dir) {
    ok_ =
        mkdir(dir.c_str(), 0700) == 0 && mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
  }
  ~Mounted() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

/// A tree with what stops a careless removal: folders without permissions,
/// links to a folder and a file outside, a name with a newline.
void MakeHostileTree(const TempDir& tmp, const std::string& root) {
  ASSERT_EQ(testutil::RunCommand("mkdir -p " + testutil::Quote(root) + "/a/b/c " +
                                 testutil::Quote(tmp / "outside") + " && echo keep > " +
                                 testutil::Quote(tmp / "outside/file") + " && cd " +
                                 testutil::Quote(root) +
                                 " && echo x > a/b/c/f && echo y > 'a/new\nline' && "
                                 "ln -s " +
                                 testutil::Quote(tmp / "outside") +
                                 " a/dirlink && "
                                 "ln -s " +
                                 testutil::Quote(tmp / "outside/file") +
                                 " a/b/filelink && "
                                 "chmod 0 a/b/c && chmod 0500 a/b && chmod 0 a")
                .status,
            0);
}

TEST(RemoveTree, RemovesEverythingBelowAndNothingALinkNames) {
  TempDir tmp;
  MakeHostileTree(tmp, tmp / "tree");
  const int parent = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string err;
  EXPECT_TRUE(servinst::RemoveTreeAt(parent, "tree", &err)) << err;
  EXPECT_FALSE(Exists(tmp / "tree"));
  EXPECT_EQ(testutil::ReadFile(tmp / "outside/file"), "keep\n");
  // Gone already: nothing to do, no error.
  EXPECT_TRUE(servinst::RemoveTreeAt(parent, "tree", &err)) << err;
  // A single file and a link, which goes and leaves its target.
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_TRUE(servinst::RemoveTreeAt(parent, "link", &err)) << err;
  EXPECT_FALSE(Exists(tmp / "link"));
  EXPECT_TRUE(Exists(tmp / "outside/file"));
  close(parent);
}

/// Who removes the tree in the unprivileged test, and where.
struct Remover {
  uid_t uid;
  const char* home;
};

/// Runs in a forked child: becomes `uid` for good, then removes "tree".
int RemoveAsUser(void* arg) {
  const Remover* r = static_cast<const Remover*>(arg);
  if (setgroups(0, nullptr) != 0 || setresgid(r->uid, r->uid, r->uid) != 0 ||
      setresuid(r->uid, r->uid, r->uid) != 0) {
    return 2;
  }
  const int home = open(r->home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string err;
  return home >= 0 && servinst::RemoveTreeAt(home, "tree", &err) ? 0 : 1;
}

TEST(RemoveTree, AnOwnerWithoutRootRemovesFoldersLeftWithoutPermissions) {
  // Root passes every permission check; the owner's own rights are what
  // the tree removal must restore, so an ordinary user removes here.
  TempDir tmp;
  const uid_t kUser = 65534;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "home").c_str(), 0755), 0);
  MakeHostileTree(tmp, tmp / "home/tree");
  ASSERT_EQ(testutil::RunCommand("chown -hR " + std::to_string(kUser) + ":" +
                                 std::to_string(kUser) + " " + testutil::Quote(tmp / "home"))
                .status,
            0);
  Remover remover = {kUser, nullptr};
  const std::string home = tmp / "home";
  remover.home = home.c_str();
  servinst::Child child;
  std::string err;
  ASSERT_TRUE(child.Fork(RemoveAsUser, &remover, servinst::ChildOptions(), &err)) << err;
  ASSERT_TRUE(child.Wait(&err)) << err;
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_FALSE(Exists(tmp / "home/tree"));
  EXPECT_EQ(testutil::ReadFile(tmp / "outside/file"), "keep\n");
}

TEST(RemoveTree, ByPathWhateverTheSpelling) {
  TempDir tmp;
  for (const std::string& spelling : {tmp / "t", tmp / "t/", tmp / "t//"}) {
    MakeHostileTree(tmp, tmp / "t");
    std::string err;
    EXPECT_TRUE(servinst::RemoveTree(spelling, &err)) << spelling << ": " << err;
    EXPECT_FALSE(Exists(tmp / "t")) << spelling;
  }
  std::string err;
  EXPECT_TRUE(servinst::RemoveTree(tmp / "missing/deeper", &err)) << err;
  // Names that are no entry of a folder are refused, not walked.
  for (const std::string& bad : {tmp / "outside/..", tmp / ".", std::string("/")}) {
    err.clear();
    EXPECT_FALSE(servinst::RemoveTree(bad, &err)) << bad;
    EXPECT_EQ(err.rfind("cannot remove ", 0), 0u) << err;
  }
  EXPECT_TRUE(Exists(tmp / "outside/file"));
}

TEST(RemoveTree, TellsWhatStays) {
  // A file system mounted read-only keeps its entries.
  TempDir tmp;
  Mounted mnt(tmp / "mnt", 0, "size=1m");
  if (!mnt.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_TRUE(testutil::WriteFile(tmp / "mnt/kept", "k"));
  ASSERT_EQ(mount(nullptr, (tmp / "mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  std::string err;
  EXPECT_FALSE(servinst::RemoveTree(tmp / "mnt/kept", &err));
  EXPECT_EQ(err, "cannot remove kept (Read-only file system)");
  EXPECT_TRUE(Exists(tmp / "mnt/kept"));
}

TEST(RemoveTree, OwnTreeGoesButAFolderPutInItsPlaceStays) {
  TempDir tmp;
  MakeHostileTree(tmp, tmp / "own");
  ASSERT_EQ(testutil::RunCommand("chmod 0700 " + testutil::Quote(tmp / "own")).status, 0);
  const int parent = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int own = open((tmp / "own").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  servinst::RemoveOwnTree(parent, "own", own);
  close(own);
  EXPECT_FALSE(Exists(tmp / "own"));

  // Renamed away and replaced: the contents of one's own go, the other stays.
  ASSERT_EQ(mkdir((tmp / "own").c_str(), 0700), 0);
  ASSERT_TRUE(testutil::WriteFile(tmp / "own/mine", "m"));
  own = open((tmp / "own").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(rename((tmp / "own").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "own").c_str(), 0700), 0);
  ASSERT_TRUE(testutil::WriteFile(tmp / "own/theirs", "t"));
  servinst::RemoveOwnTree(parent, "own", own);
  close(own);
  close(parent);
  EXPECT_FALSE(Exists(tmp / "moved/mine"));
  EXPECT_TRUE(Exists(tmp / "own/theirs"));
}

TEST(ListDirNames, EveryNameButTheDots) {
  TempDir tmp;
  for (const char* name : {"a", ".hidden", "with space"}) {
    ASSERT_TRUE(testutil::WriteFile(tmp / name, ""));
  }
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0700), 0);
  const int fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  ASSERT_TRUE(servinst::ListDirNames(fd, &names));
  // Twice from the same descriptor: it is not used up.
  ASSERT_TRUE(servinst::ListDirNames(fd, &names));
  close(fd);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".hidden", "a", "a", "sub", "sub",
                                             "with space", "with space"}));
  EXPECT_FALSE(servinst::ListDirNames(-1, &names));
}

TEST(FreeSpace, FiguresOfASmallFileSystem) {
  TempDir tmp;
  Mounted mnt(tmp / "mnt", MS_NOEXEC, "size=1m,nr_inodes=50");
  if (!mnt.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  servinst::FreeSpace space;
  std::string err;
  ASSERT_TRUE(servinst::FreeSpaceAt(tmp / "mnt", &space, &err)) << err;
  EXPECT_EQ(space.bytes, 1024u * 1024u);
  EXPECT_TRUE(space.entriesCounted);
  EXPECT_EQ(space.entries, 49u);  // the root folder takes one
  EXPECT_TRUE(space.noExec);
  EXPECT_FALSE(space.readOnly);

  const struct {
    uint64_t bytes;
    uint64_t entries;
    bool fits;
  } cases[] = {
      {0, 0, true},   {1024 * 1024, 49, true}, {1024 * 1024 + 1, 1, false},
      {1, 50, false}, {UINT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(space.Fits(c.bytes, c.entries), c.fits) << c.bytes << " " << c.entries;
  }

  // Figures follow what is written, read through a descriptor too.
  ASSERT_TRUE(testutil::WriteFile(tmp / "mnt/f", std::string(64 * 1024, 'x')));
  const int fd = open((tmp / "mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  servinst::FreeSpace after;
  ASSERT_TRUE(servinst::FreeSpaceOf(fd, &after, &err)) << err;
  close(fd);
  EXPECT_EQ(after.bytes, space.bytes - 64 * 1024);
  EXPECT_EQ(after.entries, space.entries - 1);

  ASSERT_EQ(mount(nullptr, (tmp / "mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ASSERT_TRUE(servinst::FreeSpaceAt(tmp / "mnt", &after, &err)) << err;
  EXPECT_TRUE(after.readOnly);
}

TEST(FreeSpace, UnreadableFiguresAreAnError) {
  servinst::FreeSpace space;
  std::string err;
  EXPECT_FALSE(servinst::FreeSpaceOf(-1, &space, &err));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(err, "Bad file descriptor");
  EXPECT_FALSE(servinst::FreeSpaceAt("/nonexistent/x", &space, &err));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FreeSpace, NeedsAddUpWithoutWrappingRound) {
  const struct {
    uint64_t a, b, sum;
  } cases[] = {
      {2, 3, 5},
      {UINT64_MAX - 1, 1, UINT64_MAX},
      {UINT64_MAX, 1, UINT64_MAX},
      {UINT64_MAX / 2 + 1, UINT64_MAX / 2 + 1, UINT64_MAX},
      {0, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(servinst::AddSaturating(c.a, c.b), c.sum) << c.a << "+" << c.b;
}

}  // namespace
