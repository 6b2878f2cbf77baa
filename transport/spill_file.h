#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qel::transport {

// The system calls a spill file makes that tests fail on purpose.
struct SpillFileOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write = ::write;
};

// One message's bytes on disk: a file without a name in the spill directory
// (O_TMPFILE; where the file system has none, one unlinked as soon as it is
// made, named "<pid>.<n>.spill" and locked until then), so it goes with its descriptor
// whatever ends the process. Appended to as the bytes come, then mapped
// whole. Not thread-safe: one owner at a time.
class SpillFile {
 public:
  // A read-only mapping of the whole file; unmapped when destroyed.
  class Mapping {
   public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    ~Mapping();
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    friend class SpillFile;
    Mapping(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
  };

  // A new empty file in `directory`, or null with the reason in `error`.
  static std::unique_ptr<SpillFile> create(const std::string& directory, std::string& error,
                                           SpillFileOps ops = {});
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends all `size` bytes and returns "", or returns why it could not
  // ("the disk is full (...)" for ENOSPC and EDQUOT); what was appended
  // before stays.
  std::string append(const void* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  // The whole file mapped, or an empty mapping with the reason in `error`.
  Mapping map(std::string& error) const;

 private:
  SpillFile(int fd, SpillFileOps ops) : fd_(fd), ops_(std::move(ops)) {}
  const int fd_;
  const SpillFileOps ops_;
  std::uint64_t size_ = 0;
};

// Makes `directory` if it is missing and removes what no running process
// holds in it: what a process that ended left (a file made where O_TMPFILE
// is missing, in the instant before it was unlinked), whatever its name
// says, and anything else; a file whose maker still holds its lock stays.
// "" or what went wrong.
std::string prepare_spill_directory(const std::string& directory);

}  // namespace qel::transport
