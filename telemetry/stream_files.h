#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qel::telemetry {

// The open stream files of the JSON Lines writer thread. A file stays open
// only while records keep coming; close_all() (called whenever the queue
// runs empty and before a prune) leaves no descriptor open, so outside tools
// may move the files whenever the writer is idle. Rotation by size happens
// before an append, as if every record reopened the file. Lines are gathered
// per file and written by flush() with one write each, so a batch of records
// costs one system call per stream instead of one per line. Used by the
// writer thread only.
class StreamFiles {
 public:
  StreamFiles(std::uint64_t max_bytes, std::uint32_t rotate_count);
  ~StreamFiles();

  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  // Adds `line` to what `path` gets on the next flush(), rotating first when
  // the file (with what it already has pending) has reached the size limit.
  // An open failure is reported on stderr and the line is lost.
  void append(const std::string& path, const std::string& line);

  // Writes every file's pending lines.
  void flush();

  // flush(), then closes every file.
  void close_all();

 private:
  struct OpenFile {
    int fd = -1;
    std::uint64_t size = 0;  // pending lines included
    std::string pending;
  };

  static void flush_file(OpenFile& file);

  // Set at construction.
  const std::uint64_t max_bytes_;
  const std::uint32_t rotate_count_;

  std::map<std::string, OpenFile> open_;
};

}  // namespace qel::telemetry
