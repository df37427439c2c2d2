// An installer object working in a fresh install directory, and what it
// printed.
#ifndef SERVINST_TESTS_GENERATORS_INSTALLER_HARNESS_H
#define SERVINST_TESTS_GENERATORS_INSTALLER_HARNESS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/pathutil.h"
#include "servinstlib/servinstlib.h"
#include "testutil.h"

namespace harness {

/// A ServerInstaller whose DefInstallPath is an empty directory "inst" in a
/// temporary folder; the file-creation mask is 022 for the test and restored
/// afterwards.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    installDir_ = tmp_ / "inst";
    ASSERT_EQ(mkdir(installDir_.c_str(), 0755), 0);
    inst_.DefInstallPath = installDir_.c_str();
    savedMask_ = umask(022);
    ASSERT_TRUE(servinst::CurrentDir(&startDir_));
  }
  void TearDown() override {
    umask(savedMask_);
    std::string now;
    EXPECT_TRUE(servinst::CurrentDir(&now));
    EXPECT_EQ(now, startDir_) << "the working directory was not restored";
  }

  /// Runs `step` and returns what it printed on standard output.
  template <typename Step>
  static std::string StdoutOf(Step step) {
    ::testing::internal::CaptureStdout();
    step();
    return ::testing::internal::GetCapturedStdout();
  }

  /// Runs `step` and returns what it printed on standard output and on
  /// standard error.
  template <typename Step>
  static std::pair<std::string, std::string> OutputOf(Step step) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    step();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {::testing::internal::GetCapturedStdout(), err};
  }

  /// Permission bits of `path`, or -1 when it is missing or not of the kind
  /// `type` (S_IFREG, S_IFDIR).
  static int Mode(const std::string& path, mode_t type) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  testutil::TempDir tmp_;
  std::string installDir_;
  std::string startDir_;
  ServerInstaller inst_;
  mode_t savedMask_ = 022;
};

}  // namespace harness

#endif  // SERVINST_TESTS_GENERATORS_INSTALLER_HARNESS_H
