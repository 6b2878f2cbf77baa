#include "system/pid_lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qel::system {

namespace {

constexpr mode_t kLockFileMode = 0660;
constexpr std::size_t kPidTextMax = 32;
// How long a reader waits for a new holder's pid to reach the file when the
// kernel's lock table cannot tell.
constexpr int kFileReadTries = 50;
constexpr std::chrono::milliseconds kFileReadPause{10};

bool is_pid_text(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// "<major>:<minor>:<inode>" as /proc/locks prints a file (hexadecimal device
// numbers, decimal inode).
std::string lock_table_key(const struct stat& st) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  return key;
}

// The pid of the flock holder on the file, from the kernel's lock table.
// Lines: "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; a waiter's line
// carries "->" and is skipped.
std::string pid_from_lock_table(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const std::string key = lock_table_key(st);
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || file != key || !is_pid_text(pid) || pid == "0") continue;
    return pid;
  }
  return {};
}

// The first line of the file when it is a pid.
std::string pid_in_file(int fd) {
  char text[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<std::size_t>(n));
  pid = pid.substr(0, pid.find('\n'));
  return is_pid_text(pid) ? pid : std::string();
}

bool is_live_process(const std::string& pid) {
  const long number = std::stol(pid);
  return number > 0 && (::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM);
}

// Written over the former holder's pid without emptying the file first, then
// cut to length: a reader of the first line sees one whole pid, never none.
void write_pid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
  }
}

}  // namespace

PidLockAttempt lock_pid_file(const std::string& path) {
  PidLockAttempt attempt;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd < 0) {
    attempt.error = errno;
    return attempt;
  }
  attempt.opened = true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    attempt.error = errno;
    attempt.busy = attempt.error == EWOULDBLOCK;
    if (attempt.busy) attempt.holder_pid = pid_lock_holder(fd);
    ::close(fd);
    return attempt;
  }
  write_pid(fd);
  attempt.fd = fd;
  return attempt;
}

void unlock_pid_file(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::string pid_lock_holder(int fd) {
  if (std::string pid = pid_from_lock_table(fd); !pid.empty()) return pid;
  for (int tries = 0; tries < kFileReadTries; ++tries) {
    const std::string pid = pid_in_file(fd);
    if (!pid.empty() && is_live_process(pid)) return pid;
    std::this_thread::sleep_for(kFileReadPause);
  }
  return {};
}

}  // namespace qel::system
