#pragma once

// A lock file that names its holder: an exclusive flock on the file, which
// holds the holder's pid as "<pid>\n". Another process refused the lock is
// told the live holder's pid: the kernel's lock table names it (/proc/locks),
// so a holder still between its lock and its write, or a file left by a
// killed holder, never makes a former holder's pid look current. Where that
// table cannot be read, the file's pid counts only while it names a live
// process.
//
// Free functions on descriptors; thread-safe as the system calls are.

#include <string>

namespace qel::system {

struct PidLockAttempt {
  int fd = -1;              // >= 0: the lock is held through it
  int error = 0;            // errno of the step that failed
  bool opened = false;      // false: the open failed (else the flock)
  bool busy = false;        // another holder has the lock
  std::string holder_pid;   // when busy: the holder's pid, "" when unknown
};

// Opens `path` (read-write, created 0660, close-on-exec), flocks it without
// waiting and writes this process's pid into it. On failure nothing is held
// and the descriptor is closed.
PidLockAttempt lock_pid_file(const std::string& path);

// Gives the lock up and closes `fd` (ignored when negative). The pid stays
// in the file: whoever locks it next writes its own.
void unlock_pid_file(int fd);

// The pid of the process holding an exclusive flock on the file behind `fd`
// ("" when no holder is known). Waits a little, at most, for a new holder's
// pid to reach the file when the kernel's table is out of reach.
std::string pid_lock_holder(int fd);

}  // namespace qel::system
