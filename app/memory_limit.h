#pragma once

// The memory limit a memory cgroup sets on this process: a container's, a
// systemd unit's. Every path is taken under `root` ("" for the real /proc
// and /sys) so that tests can point the reader at a fixture tree.

#include <cstdint>
#include <string>

namespace qel::app {

struct MemoryLimit {
  std::uint64_t bytes = 0;  // 0: no limit found
  std::string source;       // the file it was read from ("" when none)
};

// The tightest limit over the process's memory cgroups and each of their
// ancestors up to the hierarchy's mount: cgroup v2 "memory.max", v1
// "memory.limit_in_bytes". The process's cgroups come from
// "/proc/self/cgroup", the mounts of both versions from
// "/proc/self/mountinfo" (a mount's root is taken off the cgroup's path, as
// a container sees its own cgroup as the mount's root). "max", a missing or
// unreadable file, and v1's "no limit" (a value from 2^62 up) mean none at
// that level. Never fails.
MemoryLimit read_cgroup_memory_limit(const std::string& root);

}  // namespace qel::app
