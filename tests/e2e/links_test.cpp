// Links the administrator made in the install directory survive an upgrade
// and a rolled-back one: a link where the distribution has a folder is
// followed and stays; a link where it has a file is replaced as a file is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using e2e::ImageRun;
using namespace testutil;

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool IsPlainFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// An installation in world/srv whose Content and Lib are links to folders
/// beside it (media, lib-shared), and whose vxserver.cfg and license.txt
/// are links to files in world/etc.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = tmp_ / "world";
    srv_ = world_ + "/srv";
    start_ = tmp_ / "start";
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(start_) + " " + Quote(world_) + "/media " +
                         Quote(world_) + "/lib-shared " + Quote(world_) + "/etc")
                  .status,
              0);
    ASSERT_TRUE(WriteFile(start_ + "/setup.ini",
                          e2e::ConfigWithPorts("AdminPassword=adm-pw\nEncoderPassword=enc-pw\n")));
    RunResult r = Install("-s");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    readme_ = ReadFile(srv_ + "/Content/README");
    ASSERT_NE(readme_, "");
    ASSERT_TRUE(WriteFile(world_ + "/media/clip.mp4", "the administrator's media\n", 0640));
    ASSERT_TRUE(WriteFile(world_ + "/lib-shared/own.so", "a library of the site's\n", 0755));
    ASSERT_TRUE(WriteFile(world_ + "/etc/license.txt", "the site's copy\n"));
    ASSERT_EQ(RunCommand("rm -rf Content Lib && ln -s ../media Content && ln -s ../lib-shared Lib"
                         " && mv vxserver.cfg ../etc/vxserver.cfg"
                         " && ln -s ../etc/vxserver.cfg vxserver.cfg"
                         " && rm license.txt && ln -s ../etc/license.txt license.txt",
                         srv_)
                  .status,
              0);
    config_ = ReadFile(world_ + "/etc/vxserver.cfg");
    ASSERT_NE(config_, "");
    before_ = TreeState(world_);
  }

  RunResult Install(const std::string& options) {
    return RunCommand(
        Quote(e2e::Image()) + " " + options + " -d " + Quote(srv_) + " -cfg setup.ini", start_);
  }

  /// The links to folders stayed and lead to the distribution's files; what
  /// the links to files led to is untouched.
  void ExpectFolderLinksFollowed() {
    EXPECT_EQ(LinkTarget(srv_ + "/Content"), "../media");
    EXPECT_EQ(ReadFile(world_ + "/media/README"), readme_);
    EXPECT_EQ(ReadFile(world_ + "/media/clip.mp4"), "the administrator's media\n");
    EXPECT_EQ(LinkTarget(srv_ + "/Lib"), "../lib-shared");
    EXPECT_TRUE(Exists(world_ + "/lib-shared/stand-in-lib.txt"));
    EXPECT_EQ(ReadFile(world_ + "/lib-shared/own.so"), "a library of the site's\n");
    EXPECT_FALSE(Exists(srv_ + "/Lib.old"));
    EXPECT_TRUE(IsPlainFile(srv_ + "/vxserver.cfg"));
    EXPECT_TRUE(IsPlainFile(srv_ + "/license.txt"));
    EXPECT_EQ(ReadFile(world_ + "/etc/vxserver.cfg"), config_);
    EXPECT_EQ(ReadFile(world_ + "/etc/license.txt"), "the site's copy\n");
  }

  TempDir tmp_;
  std::string world_;
  std::string srv_;
  std::string start_;
  std::string readme_;
  std::string config_;
  std::string before_;
};

TEST_F(LinksTest, UpgradeFollowsFolderLinksAndKeepsFileLinksAsBackups) {
  RunResult r = Install("-s");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectFolderLinksFollowed();
  EXPECT_EQ(LinkTarget(srv_ + "/vxserver.cfg.old"), "../etc/vxserver.cfg");
}

TEST_F(LinksTest, UpgradeWithoutBackupsReplacesFileLinks) {
  RunResult r = Install("-s -nb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ExpectFolderLinksFollowed();
  EXPECT_FALSE(Exists(srv_ + "/vxserver.cfg.old"));
}

TEST_F(LinksTest, RolledBackUpgradePutsEveryLinkBack) {
  for (const char* step : {"copying", "script", "passwords"}) {
    for (const char* options : {"-s", "-s -nb"}) {
      SCOPED_TRACE(std::string(step) + " " + options);
      std::vector<std::string> args = {options};
      if (std::string(options) == "-s -nb") args = {"-s", "-nb"};
      for (const std::string& a :
           {std::string("-d"), srv_, std::string("-cfg"), std::string("setup.ini")})
        args.push_back(a);
      {
        ImageRun run(start_, args, step);
        ASSERT_TRUE(run.WaitStopped()) << run.Output();
        run.Continue(SIGTERM);
        EXPECT_EQ(run.Finish(), 1) << run.Output();
      }
      EXPECT_EQ(TreeState(world_), before_);
      // Killed instead, the next run puts the links back the same way.
      {
        ImageRun run(start_, args, step);
        ASSERT_TRUE(run.WaitStopped()) << run.Output();
        kill(run.pid(), SIGKILL);
        EXPECT_EQ(run.Finish(), 128 + SIGKILL);
      }
      ImageRun rerun(start_, args, "recovered");
      ASSERT_TRUE(rerun.WaitStopped()) << rerun.Output();
      RunCommand("rm " + Quote(srv_ + "/.setup-lock"));  // held by the rerun; removed at its end
      EXPECT_EQ(TreeState(world_), before_);
      rerun.Continue(SIGTERM);
      EXPECT_EQ(rerun.Finish(), 1) << rerun.Output();
      EXPECT_EQ(TreeState(world_), before_);
    }
  }
}

}  // namespace
