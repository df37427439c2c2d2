// The example playbook run against this machine: it installs the image, and
// on a second run with the same config reports nothing changed.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_util.h"
#include "testutil.h"

namespace {

using namespace testutil;

/// The "changed=N" of the play's recap line, or -1 when there is none.
int ChangedCount(const std::string& out) {
  const size_t recap = out.find("PLAY RECAP");
  if (recap == std::string::npos) return -1;
  const size_t at = out.find("changed=", recap);
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + 8);
}

TEST(Playbook, SecondRunReportsOk) {
  if (RunCommand("command -v ansible-playbook").status != 0) {
    GTEST_SKIP() << "ansible-playbook is not installed (Debian package ansible-core)";
  }
  ASSERT_TRUE(Exists(e2e::Image())) << "build the image target first";
  TempDir tmp;
  const std::string config = tmp / "installer.cfg";
  ASSERT_TRUE(WriteFile(config, e2e::ConfigWithPorts("")));
  const std::string play =
      "ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=" + Quote(tmp / "ansible-tmp") +
      " ansible-playbook -c local -i localhost, " +
      Quote(std::string(SERVINST_SOURCE_DIR) + "/examples/ansible/vireo-install.yml") +
      " -e vireo_image=" + Quote(e2e::Image()) + " -e vireo_config=" + Quote(config) +
      " -e vireo_stage=" + Quote(tmp / "stage") + " -e vireo_dir=" + Quote(tmp / "srv") +
      " -e vireo_log=" + Quote(tmp / "install.log");

  RunResult first = RunCommand(play, tmp.path());
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Exists(tmp / "srv/.vireo-install/manifest"));
  EXPECT_NE(first.out.find("changed: [localhost]"), std::string::npos) << first.out;
  EXPECT_GT(ChangedCount(first.out), 0) << first.out;

  RunResult second = RunCommand(play, tmp.path());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(ChangedCount(second.out), 0) << second.out;
  EXPECT_NE(ReadFile(tmp / "install.log").find("status: unchanged"), std::string::npos);

  // Another port in the config is a real change, and reported as one.
  ASSERT_TRUE(WriteFile(config, e2e::ConfigWithPorts("")));
  RunResult third = RunCommand(play, tmp.path());
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(ChangedCount(third.out), 2) << third.out;  // the config file and the install
}

}  // namespace
