// Runs an installer object's defaults and option parsing on its own command
// line, as a host would, then prints the settings after a line "@@" and ends
// with status 7, so a test can tell that ParseCmdLine came back. With
// INST_DRIVER_OVERRIDES=1 in the environment it also calls
// ApplyCommandLineOverrides; with INST_DRIVER_STRICT=1 it sets StrictConfig
// first. The named mistakes follow the settings as "CmdLineError.N=TEXT" and
// "ConfigProblem.N=TEXT".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inst_dump.h"
#include "servinstlib/servinstlib.h"

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ServerInstaller inst;
  inst.SetDefaults();
  if (EnvSet("INST_DRIVER_STRICT")) inst.StrictConfig = 1;
  inst.ParseCmdLine(argc, argv);
  if (EnvSet("INST_DRIVER_OVERRIDES")) inst.ApplyCommandLineOverrides(argc, argv);
  std::printf("@@\n");
  for (const auto& kv : insttest::Settings(inst)) {
    std::printf("%s=%s\n", kv.first.c_str(), kv.second.c_str());
  }
  for (size_t i = 0; i < inst.CmdLineErrors.size(); ++i) {
    std::printf("CmdLineError.%zu=%s\n", i, inst.CmdLineErrors[i].c_str());
  }
  for (size_t i = 0; i < inst.ConfigProblems.size(); ++i) {
    std::printf("ConfigProblem.%zu=%s\n", i, inst.ConfigProblems[i].c_str());
  }
  std::printf("StrictConfig=%d\n", inst.StrictConfig);
  return 7;
}
