#pragma once

// A memory cgroup of its own for a node under test, as a container would
// give it: made below the test's own memory cgroup (v1, or v2 where its
// memory controller is on), given a limit, and removed on destruction.
// Needs root; where none can be made, `skip_reason` says why.

#include <cstdint>
#include <string>

namespace qel::test {

class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limit_bytes);
  // Removes the cgroup once the processes put in it have gone (waits a few
  // seconds for them to leave).
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // "" once made; otherwise why not.
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& directory() const { return directory_; }
  // The file a process writes "0" into to enter the cgroup.
  std::string procs_file() const { return directory_ + "/cgroup.procs"; }
  // The limit's file ("memory.limit_in_bytes" or "memory.max").
  std::string limit_file() const;
  // Processes the kernel's OOM killer ended in the cgroup.
  std::uint64_t oom_kills() const;
  // The most the cgroup has used (page cache included), 0 where the kernel
  // does not say.
  std::uint64_t peak_bytes() const;

 private:
  bool v2_ = false;
  std::string directory_;
  std::string skip_reason_;
};

}  // namespace qel::test
