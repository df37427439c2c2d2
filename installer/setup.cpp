// The second-stage installer of the server distribution: started by the
// self-extracting image inside ./cvsetup with the image's command line, it
// asks its questions (or takes an installer config file), copies the
// distribution into the install directory and writes the generated files.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "generators/passwdtool.h"
#include "servinstlib/pathutil.h"
#include "servinstlib/servinstlib.h"

namespace {

/// The licence agreement inside the distribution, between its markers.
constexpr const char kLicenseFile[] = "license.txt";
/// Where generated passwords are written for the administrator (mode 0600).
constexpr const char kPasswordNote[] = "installer-passwords.txt";
/// Files of the unpacked tree that belong to the installer, not the server.
constexpr const char* kInstallerOwnFiles[] = {"./Bin/setup", "./Bin/setup.sh", "./Bin/setup.pl",
                                              "./Bin/setup.py"};
/// Exit statuses of a run that did not complete.
constexpr int kStatusFailed = 1;
constexpr int kStatusLicenseRefused = 2;

/// Port questions, in the order they are asked.
constexpr PortIndex kPortOrder[] = {kRTSPPort, kHTTPPort,  kMMSPort,
                                    kLMAPort,  kAdminPort, kMonitorPort};

class Setup {
 public:
  explicit Setup(ServerInstaller* inst) : inst_(inst), ui_(inst->Console) {}

  int Run(int argc, char** argv);

 private:
  bool Quiet() const { return inst_->SilentInstall != 0; }
  /// Shows an error line (also in a silent run), cleans up and exits.
  [[noreturn]] void Fail(const std::string& message);
  bool AcceptLicense();
  void AskInstallDir();
  void AskPorts();
  void CheckGivenPorts();
  void AskLogins();
  void MakeInstallDirAbsolute();
  void EnsureInstallDir();
  void CopyDistribution();
  void WriteServerFiles(bool adminGiven, bool encoderGiven);
  void Summary(bool generated);

  ServerInstaller* inst_;
  ConsoleUI* ui_;
};

void Setup::Fail(const std::string& message) {
  ui_->ShowErrorMessage("Error: %s\n", message.c_str());
  ui_->ShowErrorMessage("Installation not completed.\n");
  ui_->FlushOutput();
  inst_->CleanUpAndExit(kStatusFailed, ui_);
  std::exit(kStatusFailed);  // not reached: the clean-up ends the process
}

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
    const char* current = inst_->DefInstallPath.get();
    ui_->PromptForItem("\nInstall directory", current != nullptr ? current : "",
                       &inst_->DefInstallPath, nullptr);
    if (inst_->DefInstallPath.IsNonEmpty()) return;
    ui_->ShowErrorMessage("An install directory is required.\n");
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
  // config file: refuse what the server could never use.
  for (PortIndex index : kPortOrder) {
    int port = inst_->GetInstPort(index);
    std::string text = std::to_string(port);
    int parsed = 0;
    const char* owner = nullptr;
    if (!ServerInstaller::ValidPort(text.c_str(), parsed)) {
      Fail(std::string(g_pPortNames[index]) + " port " + text + " is not a port number");
    }
    if (inst_->CheckDupePort(port, index, owner)) {
      Fail(std::string(g_pPortNames[index]) + " port " + text + " is already used for " + owner);
    }
    inst_->SetInstPort(index, port);
    if (inst_->PortInUse(port) && !Quiet()) {
      ui_->ShowMessage("Warning: %s port %d is in use on this machine.\n", g_pPortNames[index],
                       port);
    }
  }
}

void Setup::AskLogins() {
  ui_->PromptForUsernamePassword(&inst_->AdminUserID, &inst_->AdminPassword,
                                 "\nThe administrator's login to the server:\n");
  if (!inst_->AdminUserID.IsNonEmpty() || !inst_->AdminPassword.IsNonEmpty()) {
    Fail("no administrator login was given");
  }
  ui_->PromptForUsernamePassword(&inst_->EncoderUserID, &inst_->EncoderPassword,
                                 "\nThe live encoders' login to the server:\n");
  if (!inst_->EncoderUserID.IsNonEmpty() || !inst_->EncoderPassword.IsNonEmpty()) {
    Fail("no encoder login was given");
  }
}

void Setup::MakeInstallDirAbsolute() {
  // The installer runs inside the extraction directory, which goes away at
  // the end: a relative install directory is taken from where the image was
  // started, as the clean-up takes it.
  const char* dir = inst_->DefInstallPath.get();
  if (dir == nullptr || dir[0] == '\0' || dir[0] == '/') return;
  std::string start;
  if (!servinst::CurrentDir(&start)) Fail("cannot read the working directory");
  start = start.substr(0, start.rfind('/'));
  inst_->DefInstallPath = (start + "/" + dir).c_str();
}

void Setup::EnsureInstallDir() {
  const char* dir = inst_->DefInstallPath.get();
  if (dir == nullptr || dir[0] == '\0') Fail("no install directory was given");
  // Each missing level is made in turn, as "mkdir -p" would, without a shell.
  std::string path = dir;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string level = path.substr(0, slash);
    if (!level.empty() && mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("cannot create the install directory " + level + " (" + std::strerror(errno) + ")");
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(std::string(dir) + " is not a directory");
  }
}

void Setup::CopyDistribution() {
  if (!Quiet()) {
    ui_->ShowMessage("Copying files to %s", inst_->DefInstallPath.get());
    ui_->FlushOutput();
    ui_->StartPrintingDots();
  }
  std::string command = "tar -cf -";
  for (const char* own : kInstallerOwnFiles) command += " --exclude=" + servinst::ShellQuote(own);
  command += " . | (cd -- " + servinst::ShellQuote(inst_->DefInstallPath.get()) + " && tar -xof -)";
  int status = inst_->System(command.c_str());
  if (!Quiet()) {
    ui_->StopPrintingDots();
    ui_->ShowMessage("\n");
  }
  if (status != 0) Fail("copying the distribution failed");
}

void Setup::WriteServerFiles(bool adminGiven, bool encoderGiven) {
  inst_->GenerateRandomPasswords();
  const char* name = inst_->ServerConfigFileName.get();
  if (name == nullptr) name = "vxserver.cfg";
  std::string cfgPath = std::string(inst_->DefInstallPath.get()) + "/" + name;
  unlink(cfgPath.c_str());
  if (inst_->CreateConfigFile(name) != 0 || access(cfgPath.c_str(), F_OK) != 0) {
    Fail("the server configuration file " + cfgPath + " was not written");
  }
  std::string slta = std::string(inst_->DefInstallPath.get()) + "/Bin/slta.sh";
  if (inst_->CreateSltaScript() != 0 || access(slta.c_str(), X_OK) != 0) {
    Fail("the script " + slta + " was not written");
  }
  if (inst_->UpdatePasswordDatabases() != 0) Fail("the password databases were not written");

  if (adminGiven && encoderGiven) return;
  // Generated passwords are kept for the administrator only, never shown in a log.
  std::string note = std::string(inst_->DefInstallPath.get()) + "/" + kPasswordNote;
  FILE* out = servinst::CreateFreshFile(note.c_str(), 0600);
  if (out == nullptr) Fail("cannot write " + note + " (" + std::strerror(errno) + ")");
  if (!adminGiven) {
    std::fprintf(out, "Administrator %s password %s\n", inst_->AdminUserID.get(),
                 inst_->AdminPassword.get());
  }
  if (!encoderGiven) {
    std::fprintf(out, "Encoder %s password %s\n", inst_->EncoderUserID.get(),
                 inst_->EncoderPassword.get());
  }
  if (std::fclose(out) != 0) Fail("cannot write " + note);
}

void Setup::Summary(bool generated) {
  if (Quiet()) return;
  ui_->ShowMessage("\nVireo Server installed in %s\n", inst_->DefInstallPath.get());
  ui_->ShowMessage("  Ports:");
  for (int i = 0; i < kPortCount; ++i) {
    ui_->ShowMessage(" %s %d", g_pPortNames[i], inst_->GetInstPort(i));
  }
  ui_->ShowMessage("\n  Administrator: %s\n  Encoder: %s\n", inst_->AdminUserID.get(),
                   inst_->EncoderUserID.get());
  if (generated) {
    ui_->ShowMessage("  Generated passwords are in %s/%s (readable by you only).\n",
                     inst_->DefInstallPath.get(), kPasswordNote);
  }
}

int Setup::Run(int argc, char** argv) {
  inst_->SetDefaults();
  inst_->ParseCmdLine(argc, argv);
  const bool interactive = inst_->NonInteractiveInstall == 0;
  if (!Quiet()) ui_->ShowMessage("%s\n\n", ServerInstaller::VersionBanner());

  if (interactive) {
    if (!AcceptLicense()) {
      ui_->ShowErrorMessage("\nThe licence agreement was not accepted; nothing was installed.\n");
      inst_->CleanUpAndExit(kStatusLicenseRefused, ui_);
    }
    AskInstallDir();
    AskPorts();
    AskLogins();
  } else {
    if (!inst_->AdminUserID.IsNonEmpty()) inst_->AdminUserID = "admin";
    if (!inst_->EncoderUserID.IsNonEmpty()) inst_->EncoderUserID = "encoder";
    CheckGivenPorts();
  }
  const bool adminGiven = inst_->AdminPassword.IsSet();
  const bool encoderGiven = inst_->EncoderPassword.IsSet();

  MakeInstallDirAbsolute();
  EnsureInstallDir();
  if (inst_->BackupOldFilesFlag) inst_->BackupOldFiles();
  CopyDistribution();
  WriteServerFiles(adminGiven, encoderGiven);
  Summary(!adminGiven || !encoderGiven);
  inst_->CleanUpAndExit(0, ui_);
  return 0;  // not reached: the clean-up ends the process
}

}  // namespace

int main(int argc, char** argv) {
  srandom(static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()));
  ServerInstaller* inst = new ServerInstaller;  // lives until the process exits
  Setup setup(inst);
  return setup.Run(argc, argv);
}
