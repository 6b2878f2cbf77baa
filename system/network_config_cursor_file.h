#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "system/network_config_runtime_state.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::system {

// The node's position in the relay's configuration event stream, as kept in
// ".network_config_state.json" (schema "velmo.storage.network-config-cursor.v1"):
// one compact JSON object with sorted keys and a line feed.
struct NetworkConfigCursor {
  std::string certificate_id;
  std::int64_t config_epoch = -1;
  std::string config_hash;
  std::int64_t event_cursor = -1;
};

// The exact file content for `snapshot`.
std::string network_config_cursor_text(const NetworkConfigSnapshot& snapshot);

// The cursor file at one path. An empty path means no file: nothing is read
// or written. Thread-safe.
class NetworkConfigCursorFile {
 public:
  explicit NetworkConfigCursorFile(std::string path);
  NetworkConfigCursorFile(const NetworkConfigCursorFile&) = delete;
  NetworkConfigCursorFile& operator=(const NetworkConfigCursorFile&) = delete;

  // nullopt when the file is missing, unreadable, not JSON or of another
  // schema. Missing numbers read as -1 and missing strings as empty, so the
  // state's acceptance rule refuses them. Prints nothing.
  std::optional<NetworkConfigCursor> load() const;

  // Replaces the file with the state's snapshot: parent directories created,
  // written to path + ".tmp", renamed over the path. Not synchronised to
  // disk: a lost cursor only repeats an event pull. Persists run one at a
  // time (they share the temporary name) and each takes its snapshot inside
  // that turn, so the last file written holds the newest state. Returns an
  // empty string on success, else the reason.
  std::string persist(const NetworkConfigRuntimeState& state) EXCLUDES(mutex_);

 private:
  const std::string path_;
  telemetry::Mutex mutex_;  // one persist at a time
};

}  // namespace qel::system
