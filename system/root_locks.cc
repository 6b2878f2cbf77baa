/*
 * Takes one file lock per distinct store directory, all or none. acquire() walks the roots in
 * their configured order and collects the descriptors in fds_; any failure calls release(), which
 * drops those already taken. held() reads fds_, so a second acquire() while locks are held returns
 * at once.
 */
#include "system/root_locks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "storage/durable_file.h"
#include "system/pid_lock_file.h"

namespace qel::system {

std::string RootLocks::acquire() {
  if (held()) return {};
  std::set<std::pair<dev_t, ino_t>> locked;
  for (const StoreRoot& root : roots_) {
    const std::string root_named = root.key + " " + storage::quoted_path(root.path);
    const std::string named = "store root lock: " + root_named;
    struct stat st {};
    if (::stat(root.path.c_str(), &st) != 0) {
      // The text is built before release(), whose system calls may change errno.
      const std::string reason = named + ": " + std::strerror(errno);
      release();
      return reason;
    }
    // stat follows links, so two spellings of one directory give the same device and inode.
    // Locking it twice would fail: flock treats a second open of the file as a rival, even within
    // one process.
    if (!locked.insert({st.st_dev, st.st_ino}).second) continue;
    const PidLockAttempt attempt = lock_pid_file(root.path + "/" + kFileName);
    if (attempt.fd < 0) {
      const std::string step = attempt.opened ? "lock" : std::string("open ") + kFileName;
      std::string reason = named + ": " + step + ": " + std::strerror(attempt.error);
      if (attempt.busy) reason = busy_text(root_named, attempt.holder_pid);
      release();
      return reason;
    }
    fds_.push_back(attempt.fd);
  }
  return {};
}

void RootLocks::release() {
  for (const int fd : fds_) unlock_pid_file(fd);
  fds_.clear();
}

std::string RootLocks::named_roots() const {
  std::string named;
  for (const StoreRoot& root : roots_) {
    if (!named.empty()) named += " and ";
    named += root.key + " " + storage::quoted_path(root.path);
  }
  return named;
}

std::string RootLocks::busy_text(const std::string& named, const std::string& holder_pid) {
  return "store root busy: " + named + " is held by another writer" +
         (holder_pid.empty() ? "" : " (pid " + holder_pid + ")");
}

}  // namespace qel::system
