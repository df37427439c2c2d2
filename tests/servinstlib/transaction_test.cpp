// The install transaction on real folders: what a rollback puts back, what a
// commit keeps, and what it reports when something can't be put back.
#include "servinstlib/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil;

/// An earlier installation: Bin and an older Bin.old, a config file, a data
/// folder with a file and an odd mode.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "srv";
    ASSERT_EQ(RunCommand("mkdir -p srv/Bin srv/Bin.old srv/Logs", tmp_.path()).status, 0);
    ASSERT_TRUE(WriteFile(root_ + "/Bin/server", "old server\n", 0755));
    ASSERT_TRUE(WriteFile(root_ + "/Bin.old/server", "older server\n", 0700));
    ASSERT_TRUE(WriteFile(root_ + "/vxserver.cfg", "old config\n", 0600));
    ASSERT_TRUE(WriteFile(root_ + "/Logs/README", "old readme\n"));
    ASSERT_EQ(chmod((root_ + "/Logs").c_str(), 0750), 0);
    before_ = TreeState(root_);
    ASSERT_NE(before_, "");
  }

  /// What an install does: backups, a merged folder, new files.
  void Install(InstallTransaction* tx) {
    std::string err;
    ASSERT_TRUE(tx->MakeRoot(&err)) << err;
    ASSERT_TRUE(tx->Begin(&err)) << err;
    for (const char* name : {"Bin", "vxserver.cfg", "Lib"}) {
      ASSERT_TRUE(tx->Backup(name, &err)) << name << ": " << err;
    }
    tx->WillCreate("Bin");
    ASSERT_EQ(mkdir((root_ + "/Bin").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_ + "/Bin/server", "new server\n", 0755));
    tx->KeepMode("Logs");
    ASSERT_TRUE(tx->PutAside("Logs/README", &err)) << err;
    tx->WillCreate("Logs/README");
    ASSERT_TRUE(WriteFile(root_ + "/Logs/README", "new readme\n"));
    ASSERT_EQ(chmod((root_ + "/Logs").c_str(), 0755), 0);
    tx->WillCreate("vxserver.cfg");
    ASSERT_TRUE(WriteFile(root_ + "/vxserver.cfg", "new config\n"));
  }

  TempDir tmp_;
  std::string root_;
  std::string before_;
  std::vector<std::string> journal_;
};

TEST_F(TransactionTest, RollbackPutsBackTheEarlierInstallationExactly) {
  InstallTransaction tx(root_, [this](const std::string& line) { journal_.push_back(line); });
  Install(&tx);
  ASSERT_EQ(ReadFile(root_ + "/Bin.old/server"), "old server\n");
  ASSERT_NE(TreeState(root_), before_);

  std::string err;
  EXPECT_TRUE(tx.Rollback(&err)) << err;
  EXPECT_EQ(TreeState(root_), before_) << "the older Bin.old, the modes and every byte come back";
  EXPECT_FALSE(tx.Active());

  std::string all;
  for (const std::string& line : journal_) all += line + "\n";
  EXPECT_NE(all.find("moved " + root_ + "/Bin to " + root_ + "/Bin.old\n"), std::string::npos)
      << all;
  EXPECT_NE(all.find("restored " + root_ + "/Bin\n"), std::string::npos) << all;
  EXPECT_NE(all.find("removed " + root_ + "/Logs/README\n"), std::string::npos) << all;
}

TEST_F(TransactionTest, CommitKeepsTheNewFilesAndDropsWhatWasAside) {
  InstallTransaction tx(root_, nullptr);
  Install(&tx);
  const std::string aside = root_ + "/" + tx.AsideFolder();
  ASSERT_TRUE(Exists(aside));
  std::string err;
  EXPECT_TRUE(tx.Commit(&err)) << err;
  EXPECT_FALSE(Exists(aside));
  EXPECT_FALSE(tx.Active());
  EXPECT_EQ(ReadFile(root_ + "/Bin/server"), "new server\n");
  EXPECT_EQ(ReadFile(root_ + "/Bin.old/server"), "old server\n") << "the older copy is gone";
  EXPECT_EQ(ReadFile(root_ + "/vxserver.cfg.old"), "old config\n");
  EXPECT_EQ(ReadFile(root_ + "/Logs/README"), "new readme\n");
  EXPECT_EQ(RunCommand("ls -A | wc -l", root_).out, "5\n")
      << RunCommand("ls -A", root_).out;  // Bin Bin.old Logs vxserver.cfg{,.old} and no Lib.old
}

TEST(TransactionFirstInstall, RollbackRemovesOnlyTheLevelsItMade) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "keep", "untouched\n"));
  const std::string before = TreeState(tmp.path());
  const std::string root = tmp / "a/b/srv";
  InstallTransaction tx(root, nullptr);
  std::string err;
  ASSERT_TRUE(tx.MakeRoot(&err)) << err;
  ASSERT_TRUE(tx.Begin(&err)) << err;
  tx.WillCreate("Bin");
  ASSERT_EQ(RunCommand("mkdir -p Bin/deep && echo half > Bin/deep/file", root).status, 0);
  tx.WillCreate("vxserver.cfg");  // never made: the rollback passes over it

  EXPECT_TRUE(tx.Rollback(&err)) << err;
  EXPECT_EQ(TreeState(tmp.path()), before);
}

TEST(TransactionFirstInstall, ExistingEmptyRootStaysAndStaysEmpty) {
  TempDir tmp;
  const std::string root = tmp / "srv";
  ASSERT_EQ(mkdir(root.c_str(), 0711), 0);
  const std::string before = TreeState(tmp.path());
  InstallTransaction tx(root + "/", nullptr);  // a trailing slash names the same folder
  std::string err;
  ASSERT_TRUE(tx.MakeRoot(&err)) << err;
  ASSERT_TRUE(tx.Begin(&err)) << err;
  tx.KeepMode("");
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  tx.WillCreate("license.txt");
  ASSERT_TRUE(WriteFile(root + "/license.txt", "text\n"));
  EXPECT_TRUE(tx.Rollback(&err)) << err;
  EXPECT_EQ(TreeState(tmp.path()), before);
}

TEST(TransactionErrors, RefusalsAreReportedWithTheirPaths) {
  TempDir tmp;
  const std::string root = tmp / "srv";
  std::string err;

  // Nothing can be moved aside before the aside folder exists.
  ASSERT_TRUE(WriteFile(tmp / "plain", "a file\n"));
  InstallTransaction early(tmp.path(), nullptr);
  EXPECT_FALSE(early.PutAside("plain", &err));
  EXPECT_NE(err.find("before the transaction begins"), std::string::npos) << err;
  EXPECT_TRUE(Exists(tmp / "plain"));

  // A root below a file can't be made.
  InstallTransaction underFile(tmp / "plain/srv", nullptr);
  err.clear();
  EXPECT_FALSE(underFile.MakeRoot(&err));
  EXPECT_NE(err.find(tmp / "plain/srv"), std::string::npos) << err;

  // Absent names are passed over without a word.
  InstallTransaction tx(root, nullptr);
  ASSERT_TRUE(tx.MakeRoot(&err)) << err;
  ASSERT_TRUE(tx.Begin(&err)) << err;
  err.clear();
  EXPECT_TRUE(tx.Backup("Plugins", &err));
  EXPECT_TRUE(tx.PutAside("missing", &err));
  EXPECT_EQ(err, "");
}

TEST(TransactionErrors, WhatCannotGoBackIsNamedAndKeptAside) {
  TempDir tmp;
  const std::string root = tmp / "srv";
  ASSERT_EQ(RunCommand("mkdir -p srv/Bin && echo old > srv/Bin/server", tmp.path()).status, 0);
  InstallTransaction tx(root, nullptr);
  std::string err;
  ASSERT_TRUE(tx.MakeRoot(&err)) << err;
  ASSERT_TRUE(tx.Begin(&err)) << err;
  ASSERT_TRUE(tx.PutAside("Bin", &err)) << err;
  const std::string aside = root + "/" + tx.AsideFolder();
  // Something the transaction did not make takes the name meanwhile.
  ASSERT_EQ(RunCommand("mkdir -p Bin && echo stranger > Bin/other", root).status, 0);

  EXPECT_FALSE(tx.Rollback(&err));
  EXPECT_NE(err.find("cannot move back"), std::string::npos) << err;
  EXPECT_NE(err.find(root + "/Bin"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(root + "/Bin/other"), "stranger\n");
  EXPECT_EQ(RunCommand("cat " + testutil::Quote(aside) + "/*/server").out, "old\n")
      << "the earlier files stay in the aside folder";
}

}  // namespace

namespace {

/// The aside folders left in `root`.
std::string AsideFolders(const std::string& root) {
  return RunCommand("ls -d .setup-undo.* 2>/dev/null || true", root).out;
}

}  // namespace

TEST_F(TransactionTest, ARunThatDiedIsUndoneFromItsJournal) {
  const std::time_t start = std::time(nullptr);
  {
    // The run dies: neither commit nor rollback, its journal is all that is left.
    InstallTransaction tx(root_, nullptr);
    Install(&tx);
  }
  ASSERT_NE(TreeState(root_), before_);
  ASSERT_NE(AsideFolders(root_), "");
  InstallTransaction::Interrupted found;
  std::string err;
  std::vector<std::string> notes;
  ASSERT_TRUE(InstallTransaction::FinishInterrupted(
      root_, [&notes](const std::string& line) { notes.push_back(line); }, &found, &err))
      << err;
  EXPECT_EQ(TreeState(root_), before_);
  EXPECT_EQ(found.rolledBack, 1);
  EXPECT_EQ(found.committed, 0);
  EXPECT_GE(found.begun, start);
  EXPECT_LE(found.begun, std::time(nullptr));
  EXPECT_FALSE(notes.empty());

  // Nothing is left to do the second time.
  EXPECT_TRUE(InstallTransaction::FinishInterrupted(root_, nullptr, &found, &err)) << err;
  EXPECT_EQ(found.rolledBack, 0);
  EXPECT_EQ(TreeState(root_), before_);
}

TEST_F(TransactionTest, ARunThatDiesWhileUndoingIsNotUndoneTwice) {
  {
    InstallTransaction tx(root_, nullptr);
    Install(&tx);
  }
  // The next run dies in its turn, right after it has put the earlier Bin
  // back: its undo of "created Bin" must not be done again on that Bin.
  const pid_t pid = fork();
  if (pid == 0) {
    InstallTransaction::Interrupted found;
    std::string err;
    const std::string restored = "restored " + root_ + "/Bin";
    InstallTransaction::FinishInterrupted(
        root_,
        [&restored](const std::string& line) {
          if (line == restored) _exit(0);
        },
        &found, &err);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the undo never put Bin back";
  ASSERT_EQ(ReadFile(root_ + "/Bin/server"), "old server\n");

  InstallTransaction::Interrupted found;
  std::string err;
  ASSERT_TRUE(InstallTransaction::FinishInterrupted(root_, nullptr, &found, &err)) << err;
  EXPECT_EQ(TreeState(root_), before_);
  EXPECT_EQ(AsideFolders(root_), "");
}

TEST_F(TransactionTest, LeftoversThatTellNothingAreNotGuessedAt) {
  // An aside folder made just before its run died, still empty, goes; one
  // that holds files but no journal stops the next run, which changes nothing.
  ASSERT_EQ(mkdir((root_ + "/.setup-undo.empty1").c_str(), 0700), 0);
  InstallTransaction::Interrupted found;
  std::string err;
  EXPECT_TRUE(InstallTransaction::FinishInterrupted(root_, nullptr, &found, &err)) << err;
  EXPECT_EQ(TreeState(root_), before_);

  ASSERT_EQ(
      RunCommand("mkdir .setup-undo.full1 && echo kept > .setup-undo.full1/1-Bin", root_).status,
      0);
  const std::string stuck = TreeState(root_);
  EXPECT_FALSE(InstallTransaction::FinishInterrupted(root_, nullptr, &found, &err));
  EXPECT_NE(err.find(root_ + "/.setup-undo.full1 holds files of an earlier run but no journal"),
            std::string::npos)
      << err;
  EXPECT_EQ(TreeState(root_), stuck);
}

TEST_F(TransactionTest, ACommitCutShortIsFinished) {
  InstallTransaction tx(root_, nullptr);
  Install(&tx);
  const std::string aside = root_ + "/" + tx.AsideFolder();
  // The run died after its commit record, while it removed what it had
  // moved aside: the journal, removed last, is still there.
  const std::string journal = ReadFile(aside + "/journal");
  std::string err;
  ASSERT_TRUE(tx.Commit(&err)) << err;
  const std::string after = TreeState(root_);
  ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
  // The commit record: no payload, the CRC-32 of "K".
  ASSERT_TRUE(WriteFile(
      aside + "/journal",
      journal + std::string("VJK\0\0\0\0", 7) + std::string("\x95\x77\x0c\x33", 4), 0600));
  ASSERT_TRUE(WriteFile(aside + "/3-README", "old readme\n"));
  InstallTransaction::Interrupted found;
  ASSERT_TRUE(InstallTransaction::FinishInterrupted(root_, nullptr, &found, &err)) << err;
  EXPECT_EQ(found.committed, 1);
  EXPECT_EQ(found.rolledBack, 0);
  EXPECT_EQ(TreeState(root_), after) << "the new installation stays, the aside folder goes";
}
