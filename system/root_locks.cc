#include "system/root_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "storage/durable_file.h"

namespace qel::system {

namespace {

constexpr mode_t kLockFileMode = 0660;
constexpr std::size_t kPidTextMax = 32;

// The pid a holder wrote, when it reads as one.
std::string holder_pid(int fd) {
  char text[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<std::size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

void write_pid(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
}

}  // namespace

std::string RootLocks::acquire() {
  if (held()) return {};
  std::set<std::pair<dev_t, ino_t>> locked;
  for (const StoreRoot& root : roots_) {
    const std::string root_named = root.key + " " + storage::quoted_path(root.path);
    const std::string named = "store root lock: " + root_named;
    struct stat st {};
    if (::stat(root.path.c_str(), &st) != 0) {
      const std::string reason = named + ": " + std::strerror(errno);
      release();
      return reason;
    }
    if (!locked.insert({st.st_dev, st.st_ino}).second) continue;
    const std::string path = root.path + "/" + kFileName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
      const std::string reason = named + ": open " + kFileName + ": " + std::strerror(errno);
      release();
      return reason;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      std::string reason = named + ": lock: " + std::strerror(error);
      if (error == EWOULDBLOCK) {
        const std::string pid = holder_pid(fd);
        reason = "store root busy: " + root_named + " is held by another writer" +
                 (pid.empty() ? "" : " (pid " + pid + ")");
      }
      ::close(fd);
      release();
      return reason;
    }
    write_pid(fd);
    fds_.push_back(fd);
  }
  return {};
}

void RootLocks::release() {
  for (const int fd : fds_) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  fds_.clear();
}

}  // namespace qel::system
