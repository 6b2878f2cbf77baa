#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qel::telemetry {

// The open stream files of the JSON Lines writer thread. A file stays open
// only while records keep coming; close_all() (called whenever the queue
// runs empty and before a prune) leaves no descriptor open, so outside tools
// may move the files whenever the writer is idle. Rotation by size happens
// before an append, as if every record reopened the file. Used by the writer
// thread only.
class StreamFiles {
 public:
  StreamFiles(std::uint64_t max_bytes, std::uint32_t rotate_count);
  ~StreamFiles();

  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  // Appends `line` to `path`, rotating first when the file has reached the
  // size limit. An open failure is reported on stderr and the line is lost.
  void append(const std::string& path, const std::string& line);

  void close_all();

 private:
  struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;
  };

  // Set at construction.
  const std::uint64_t max_bytes_;
  const std::uint32_t rotate_count_;

  std::map<std::string, OpenFile> open_;
};

}  // namespace qel::telemetry
