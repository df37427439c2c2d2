// The installer's questions, each answer checked where it is typed, and the
// checks of what an unattended run was given.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/pathutil.h"
#include "installer/setup.h"
#include "servinstlib/install_dir.h"

namespace installer {
namespace {

/// The licence agreement inside the distribution, between its markers.
constexpr const char kLicenseFile[] = "license.txt";

/// Port questions, in the order they are asked.
constexpr PortIndex kPortOrder[] = {kRTSPPort, kHTTPPort,  kMMSPort,
                                    kLMAPort,  kAdminPort, kMonitorPort};

}  // namespace

bool Setup::AcceptLicense() {
  char* text = inst_->ExtractLicenseText(kLicenseFile);
  if (text == nullptr) Fail(std::string("no licence agreement found in ") + kLicenseFile);
  ui_->DisplayText(text);
  delete[] text;
  for (;;) {
    char* answer = ui_->PromptForItem(
        "\nDo you accept the terms of the licence agreement? (yes/no)", "no", nullptr, nullptr);
    if (answer == nullptr) return false;  // an empty answer or end of input: no
    bool yes = strcasecmp(answer, "yes") == 0 || strcasecmp(answer, "y") == 0;
    bool no = strcasecmp(answer, "no") == 0 || strcasecmp(answer, "n") == 0;
    delete[] answer;
    if (yes) return true;
    if (no) return false;
    ui_->ShowErrorMessage("Please answer yes or no.\n");
  }
}

void Setup::AskInstallDir() {
  for (;;) {
    const char* current = Dir();
    ui_->PromptForItem("\nInstall directory", current != nullptr ? current : "",
                       &inst_->DefInstallPath, nullptr);
    if (!inst_->DefInstallPath.IsNonEmpty()) {
      ui_->ShowErrorMessage("An install directory is required.\n");
    } else {
      inst_->DefInstallPath = AbsoluteDir(Dir()).c_str();
      std::string problem;
      if (!InstallDirProblem(&problem)) return;
      ui_->ShowErrorMessage("%s; try again.\n", problem.c_str());
    }
    if (std::feof(stdin)) Fail("end of input while asking for the install directory");
  }
}

void Setup::AskPorts() {
  ui_->ShowMessage("\nThe server listens on six ports. Press [Enter] to keep a default.\n");
  for (PortIndex index : kPortOrder) {
    for (;;) {
      std::string current = std::to_string(inst_->GetInstPort(index));
      std::string prompt = std::string(g_pPortNames[index]) + " port";
      char* answer = ui_->PromptForItem(prompt.c_str(), current.c_str(), nullptr, nullptr);
      if (answer == nullptr && std::feof(stdin)) Fail("end of input while asking for the ports");
      std::string text = answer != nullptr ? answer : current;
      delete[] answer;

      int port = 0;
      const char* owner = nullptr;
      if (!ServerInstaller::ValidPort(text.c_str(), port)) {
        ui_->ShowErrorMessage("'%s' is not a port number (1 to 65535); try again.\n", text.c_str());
      } else if (inst_->CheckDupePort(port, index, owner)) {
        ui_->ShowErrorMessage("Port %d is already used for %s; try again.\n", port, owner);
      } else if (inst_->PortInUse(port)) {
        ui_->ShowErrorMessage("Port %d is in use on this machine; try again.\n", port);
      } else {
        inst_->SetInstPort(index, port);
        break;
      }
    }
  }
}

void Setup::CheckGivenPorts() {
  // Without questions the ports come from the defaults and the installer
  // config file: they pass the checks a typed port passes.
  for (PortIndex index : kPortOrder) {
    const int port = inst_->GetInstPort(index);
    const std::string text = std::to_string(port);
    const std::string name = g_pPortNames[index];
    int parsed = 0;
    const char* owner = nullptr;
    if (!ServerInstaller::ValidPort(text.c_str(), parsed)) {
      // The config reader keeps -1 for a value that is not wholly a number.
      Fail(name + " port " + (port == -1 ? std::string("given") : text) +
           " is not a port number (1 to 65535)");
    }
    if (inst_->CheckDupePort(port, index, owner)) {
      Fail(name + " port " + text + " is already used for " + owner);
    }
    if (inst_->PortInUse(port)) Fail(name + " port " + text + " is in use on this machine");
    inst_->SetInstPort(index, port);
  }
}

void Setup::AskLogin(InstText* user, InstText* password, const char* preamble,
                     const char* userSetting, const char* passwordSetting, const char* who) {
  for (;;) {
    ui_->PromptForUsernamePassword(user, password, preamble);
    if (!user->IsNonEmpty() || !password->IsNonEmpty())
      Fail(std::string("no ") + who + " login was given");
    // A refused answer is asked for again, with the reason.
    char* problem = ServerInstaller::CheckSettingValue(userSetting, user->get());
    if (problem == nullptr)
      problem = ServerInstaller::CheckSettingValue(passwordSetting, password->get());
    if (problem == nullptr) return;
    ui_->ShowErrorMessage("%s; try again.\n", problem);
    delete[] problem;
    password->Reset();
    if (std::feof(stdin)) Fail(std::string("end of input while asking for the ") + who + " login");
  }
}

void Setup::AskLogins() {
  AskLogin(&inst_->AdminUserID, &inst_->AdminPassword,
           "\nThe administrator's login to the server:\n", "AdminUserID", "AdminPassword",
           "administrator");
  AskLogin(&inst_->EncoderUserID, &inst_->EncoderPassword,
           "\nThe live encoders' login to the server:\n", "EncoderUserID", "EncoderPassword",
           "encoder");
}

std::string Setup::AbsoluteDir(const std::string& dir) const {
  // The installer runs inside the extraction directory, which goes away at
  // the end: a relative path is taken from where the image was started.
  if (dir.empty() || dir[0] == '/') return dir;
  return startDir_ + "/" + dir;
}

bool Setup::InstallDirProblem(std::string* problem) const {
  const std::string dir = Dir() != nullptr ? Dir() : "";
  std::string here;
  if (!servinst::CurrentDir(&here)) {
    *problem = "cannot read the working directory";
    return true;
  }
  *problem = installdir::Problem(dir, here);
  if (!problem->empty()) return true;
  char* unfit = ServerInstaller::CheckSettingValue("DefInstallPath", dir.c_str());
  if (unfit == nullptr) return false;
  *problem = unfit;
  delete[] unfit;
  return true;
}

void Setup::CheckBeforeChanges() {
  std::string problem;
  if (InstallDirProblem(&problem)) Fail(problem);
  char* unfit = inst_->CheckGeneratedValues();
  if (unfit != nullptr) {
    problem = unfit;
    delete[] unfit;
    Fail(problem);
  }
  CheckFreeSpace();
}
}  // namespace installer
