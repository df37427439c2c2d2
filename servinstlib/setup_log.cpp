/*
 * Writes one install's log lines to a file, time-stamped in UTC and with each registered secret
 * masked. Until Open or Append hands a file to Adopt, stamped lines wait in pending_; Adopt writes
 * them in order, so early lines keep their original times. After Off no more lines wait, and Line
 * writes only once a file is open.
 */
#include "servinstlib/setup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/pathutil.h"

SetupLog::~SetupLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void SetupLog::Adopt(FILE* file) {
  // Any file held before is closed, so calling Open and then Append does not leak the first one.
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  for (const std::string& line : pending_) std::fprintf(file_, "%s\n", line.c_str());
  pending_.clear();
  std::fflush(file_);
}

bool SetupLog::Open(const std::string& path, std::string* err) {
  FILE* file = servinst::CreateFreshFile(path.c_str(), 0644);
  if (file == nullptr) {
    *err = "cannot create the log " + path + " (" + std::strerror(errno) + ")";
    return false;
  }
  Adopt(file);
  return true;
}

bool SetupLog::Append(const std::string& path, std::string* err) {
  // Once Off was called, this reports success without opening anything.
  if (off_) return true;
  // O_NOFOLLOW refuses a link as the last path part; O_APPEND keeps what is already there.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    *err = "cannot write the log " + path + " (" + std::strerror(errno) + ")";
    // The descriptor is closed here because fdopen failed to take it over.
    if (fd >= 0) close(fd);
    return false;
  }
  Adopt(file);
  return true;
}

void SetupLog::Hide(const std::string& secret) {
  if (!secret.empty()) secrets_.push_back(secret);
}

void SetupLog::Line(const std::string& text) {
  if (off_ && file_ == nullptr) return;
  std::string line = text;
  for (const std::string& secret : secrets_) {
    // The search resumes three characters on, just past "***"; with the secret "ab", "abab"
    // becomes "******".
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
      line.replace(at, secret.size(), "***");
    }
  }
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  // If gmtime_r fails, the stamp stays empty and the line starts with a bare space.
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string stamped = std::string(stamp) + " " + line;
  if (file_ == nullptr) {
    pending_.push_back(stamped);
    return;
  }
  std::fprintf(file_, "%s\n", stamped.c_str());
  std::fflush(file_);
}
