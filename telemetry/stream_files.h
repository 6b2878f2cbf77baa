#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qel::telemetry {

// The system calls a stream file's lines go through; tests replace write to
// fail or cut it short.
struct StreamFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write = ::write;
};

// The open stream files of the JSON Lines writer thread. A file stays open
// only while records keep coming; close_all() (called whenever the queue
// runs empty and before a prune) leaves no descriptor open, so outside tools
// may move the files whenever the writer is idle. Rotation by size happens
// before an append, as if every record reopened the file; with no rotated
// files kept the file is started anew instead. Lines are gathered per file
// and written by flush() with one write each, so a batch of records costs
// one system call per stream instead of one per line.
//
// A file only ever holds whole lines: a short write is finished, and a
// failed one (a full disk) has its partial line cut back, or, when that
// fails too, the next write starts on a fresh line. Lines that did not
// reach their file are reported to the loss callback, once per file and
// batch. Used by the writer thread only.
class StreamFiles {
 public:
  // `failure` reads as "open \"<path>\": <reason>" or "write \"<path>\":
  // <reason>"; `lines` is how many lines of the batch were lost.
  using LossCallback = std::function<void(const std::string& path, std::uint64_t lines,
                                          const std::string& failure)>;

  StreamFiles(std::uint64_t max_bytes, std::uint32_t rotate_count, LossCallback on_loss = {},
              StreamFileOps ops = {});
  ~StreamFiles();

  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  // Adds `line` (ending in its newline) to what `path` gets on the next
  // flush(), rotating first when the file (with what it already has
  // pending) has reached the size limit. When the file cannot be opened the
  // line is lost; the open is tried again in the next batch.
  void append(const std::string& path, const std::string& line);

  // Writes every file's pending lines, reporting what was lost.
  void flush();

  // flush(), then closes every file.
  void close_all();

 private:
  struct OpenFile {
    int fd = -1;          // -1: the open failed, `failure` says why
    std::uint64_t size = 0;  // pending lines included
    std::string pending;
    std::uint64_t pending_lines = 0;
    // The file ends inside a line that could not be cut back.
    bool needs_fresh_line = false;
    std::string failure;
  };

  OpenFile open_file(const std::string& path) const;
  void flush_file(const std::string& path, OpenFile& file);
  // Writes all of `data`; false with errno set when the file took less.
  bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) const;
  void close_file(const std::string& path, OpenFile& file);

  // Set at construction.
  const std::uint64_t max_bytes_;
  const std::uint32_t rotate_count_;
  const LossCallback on_loss_;
  const StreamFileOps ops_;

  std::map<std::string, OpenFile> open_;
};

}  // namespace qel::telemetry
