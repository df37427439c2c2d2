#include "servinstlib/setup_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/pathutil.h"

SetupLog::~SetupLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool SetupLog::Open(const std::string& path, std::string* err) {
  FILE* file = servinst::CreateFreshFile(path.c_str(), 0644);
  if (file == nullptr) {
    *err = "cannot create the log " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return true;
}

void SetupLog::Line(const std::string& line) {
  if (file_ == nullptr) return;
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::fprintf(file_, "%s %s\n", stamp, line.c_str());
  std::fflush(file_);
}
