/*
 * Computes SHA-256 digests of byte ranges of the image file with pread in 1 MiB blocks, either
 * directly or in a forked child through DigestReader. Start forks the child, which hashes the
 * range and writes a one-byte status and its answer into a close-on-exec pipe. Finish reads that
 * pipe, whose end Start keeps in result_, to its end, then waits for the child and decodes the
 * answer.
 */
#include "image/verify.h"

#include <fcntl.h>
#include <sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/pathutil.h"

namespace servinst {

namespace {

constexpr size_t kReadBlock = size_t{1} << 20;

/// Reads up to `want` bytes at `offset`, retrying after interruptions and
/// short reads; the count read, or -1 with errno set.
ssize_t PreadFull(int fd, uint8_t* buf, size_t want, uint64_t offset) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A read of 0 is end of file: the short count goes back to the caller, which reports the range
    // as cut.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool Sha256OfRange(int fd, uint64_t offset, uint64_t length, Sha256 digest, std::string* error) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBlock]);
  SHA2_CTX ctx;
  SHA256Init(&ctx);
  uint64_t done = 0;
  while (done < length) {
    size_t want = length - done < kReadBlock ? static_cast<size_t>(length - done) : kReadBlock;
    ssize_t got = PreadFull(fd, buf.get(), want, offset + done);
    if (got < 0) {
      *error = std::string("cannot read the installer image (") + std::strerror(errno) + ")";
      return false;
    }
    SHA256Update(&ctx, buf.get(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
    // A short block means the file ended. For example, asking for 3 MiB where only 2.5 MiB remain
    // gives a final read of 0.5 MiB, reported as 524288 bytes early.
    if (static_cast<size_t>(got) < want) {
      *error = "the installer image ends " + std::to_string(length - done) + " bytes early";
      return false;
    }
  }
  SHA256Final(digest, &ctx);
  return true;
}

bool SameDigest(const Sha256 a, const Sha256 b) { return std::memcmp(a, b, kSha256Size) == 0; }

bool RangeMatches(int fd, uint64_t offset, uint64_t length, const Sha256 expected) {
  Sha256 actual;
  std::string error;
  return Sha256OfRange(fd, offset, length, actual, &error) && SameDigest(actual, expected);
}

std::string DamageReport(const char* piece) {
  return std::string("the installer image is damaged: ") + piece;
}

namespace {

/// What the digest reader reads, and where it writes its answer.
struct ReaderJob {
  int fd;
  uint64_t offset;
  uint64_t length;
  int answerFd;
  int otherEnd;
};

/// The reader's whole life: one status byte, then the digest or a reason.
int ReadAndAnswer(void* arg) {
  const ReaderJob* job = static_cast<const ReaderJob*>(arg);
  // The child never reads the answer, so it drops its copy of the pipe's read end.
  close(job->otherEnd);
  Sha256 digest;
  std::string why;
  std::string answer;
  if (Sha256OfRange(job->fd, job->offset, job->length, digest, &why)) {
    // The answer is '1' followed by the 32 raw digest bytes, or '0' followed by the reason; Finish
    // tells them apart by the first byte and the length of 33.
    answer = std::string(1, '1') + std::string(reinterpret_cast<char*>(digest), kSha256Size);
  } else {
    answer = "0" + why;
  }
  WriteAll(job->answerFd, answer.data(), answer.size());
  return 0;
}

}  // namespace

DigestReader::~DigestReader() {
  // The reader still running is stopped and waited for by its Child.
  if (result_ >= 0) close(result_);
}

bool DigestReader::Start(int fd, uint64_t offset, uint64_t length, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot start the digest reader (") + std::strerror(errno) + ")";
    return false;
  }
  ReaderJob job = {fd, offset, length, fds[1], fds[0]};
  std::string forkError;
  if (!child_.Fork(ReadAndAnswer, &job, ChildOptions(), &forkError)) {
    *error = std::string("cannot start the digest reader (") + std::strerror(errno) + ")";
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  // Dropping the parent's write end leaves only the child's copy, so the read loop in Finish ends
  // once the child's answer is complete.
  close(fds[1]);
  result_ = fds[0];
  return true;
}

bool DigestReader::Finish(Sha256 digest, std::string* error) {
  std::string answer;
  char buf[512];
  for (;;) {
    ssize_t n = read(result_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(result_);
  result_ = -1;
  std::string lost;
  // The child is reaped only after its answer has been read in full; the wait's own message is
  // dropped.
  child_.Wait(&lost);
  if (answer.size() == 1 + kSha256Size && answer[0] == '1') {
    std::memcpy(digest, answer.data() + 1, kSha256Size);
    return true;
  }
  *error = answer.size() > 1 && answer[0] == '0' ? answer.substr(1) : "the digest reader failed";
  return false;
}

}  // namespace servinst
