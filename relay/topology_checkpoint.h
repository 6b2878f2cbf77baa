#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::relay {

// File access of the checkpoint reader; tests replace one hook to make the
// file unreadable or to count reads.
struct TopologyFileOps {
  std::function<int(const char* path, struct stat* status)> stat = ::stat;
  // The whole file, or nullopt when it cannot be opened or read.
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  TopologyFileOps();
};

// What one look at the relay registry topology checkpoint found.
//   present false: no file (or its status cannot be determined)
//   present, error set: the checkpoint exists but is unusable
//   present, no error: the accepted candidate URLs in order and their key
struct TopologyReading {
  bool present = false;
  std::string error;
  std::vector<std::string> candidates;
  std::string key;  // snapshot hash, then "|" and each candidate
};

// Reads the checkpoint written by the registry verifier. The file is parsed
// again only when its identity, size or times change; freshness is judged
// on every call against the given clock. Safe from any thread.
class TopologyCheckpoint {
 public:
  TopologyCheckpoint(std::string path, std::uint32_t max_age_seconds, TopologyFileOps ops);

  // `now_unix` is the node's wall clock in whole seconds.
  TopologyReading read(std::int64_t now_unix) EXCLUDES(mutex_);

 private:
  // The parts of the file that do not depend on the clock.
  struct Parsed {
    std::string error;          // "invalid" or a type fault; checked first
    bool verifiable = false;    // schema and hash have the right form
    std::int64_t verified_at = 0;
    std::string candidates_error;
    std::vector<std::string> candidates;
    std::string key;
  };
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    bool operator==(const Identity&) const = default;
  };

  static Parsed parse(const std::string& text);

  // Set at construction.
  const std::string path_;
  const std::uint32_t max_age_seconds_;
  const TopologyFileOps ops_;

  telemetry::Mutex mutex_;
  std::optional<Identity> cached_identity_ GUARDED_BY(mutex_);
  Parsed cached_ GUARDED_BY(mutex_);
};

}  // namespace qel::relay
