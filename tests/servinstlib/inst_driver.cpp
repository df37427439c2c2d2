// Runs an installer object's defaults and option parsing on its own command
// line, as a host would, then prints the settings after a line "@@" and ends
// with status 7, so a test can tell that ParseCmdLine came back.
#include <cstdio>

#include "inst_dump.h"
#include "servinstlib/servinstlib.h"

int main(int argc, char** argv) {
  ServerInstaller inst;
  inst.SetDefaults();
  inst.ParseCmdLine(argc, argv);
  std::printf("@@\n");
  for (const auto& kv : insttest::Settings(inst)) {
    std::printf("%s=%s\n", kv.first.c_str(), kv.second.c_str());
  }
  return 7;
}
