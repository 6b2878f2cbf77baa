#include "transport/spill_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qel::transport {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// A name no other process uses: this one's id, then a count.
std::string fallback_name() {
  static std::atomic<std::uint64_t> made{0};
  return std::to_string(::getpid()) + "." + std::to_string(made.fetch_add(1)) + ".spill";
}

// Whether a running process holds the file at `path`: its maker locks it
// from the moment it is made until it is unlinked. A name says nothing: a
// process id of a process that crashed may be any other's by now.
bool held_by_a_running_process(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

std::unique_ptr<SpillFile> SpillFile::create(const std::string& directory, std::string& error,
                                             SpillFileOps ops) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    const std::string path = directory + "/" + fallback_name();
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    // Held until it is unlinked: a node preparing the directory meanwhile
    // leaves it alone (one that removed it first took only its name).
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      ::unlink(path.c_str());
    }
  }
  if (fd < 0) {
    error = "the spill file could not be made (" + errno_text(errno) + ")";
    return nullptr;
  }
  return std::unique_ptr<SpillFile>(new SpillFile(fd, std::move(ops)));
}

SpillFile::~SpillFile() { ::close(fd_); }

std::string SpillFile::append(const void* data, std::size_t size) {
  const auto* from = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t written = ops_.write(fd_, from, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      if (error == ENOSPC || error == EDQUOT) return "the disk is full (" + errno_text(error) + ")";
      return "the spill file could not be written (" + errno_text(error) + ")";
    }
    from += written;
    size -= static_cast<std::size_t>(written);
    size_ += static_cast<std::uint64_t>(written);
  }
  return "";
}

SpillFile::Mapping SpillFile::map(std::string& error) const {
  if (size_ == 0) return {};
  void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (data == MAP_FAILED) {
    error = "the spill file could not be mapped (" + errno_text(errno) + ")";
    return {};
  }
  // Parsed front to back once.
  ::madvise(data, size_, MADV_SEQUENTIAL);
  return Mapping(static_cast<const std::uint8_t*>(data), size_);
}

SpillFile::Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SpillFile::Mapping& SpillFile::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SpillFile::Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::string prepare_spill_directory(const std::string& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return "spill directory " + directory + ": " + ec.message();
  for (fs::directory_iterator entry(directory, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    std::error_code ignored;
    if (entry->is_regular_file(ignored) && held_by_a_running_process(entry->path().string())) {
      continue;
    }
    fs::remove_all(entry->path(), ignored);
  }
  if (ec) return "spill directory " + directory + ": " + ec.message();
  return "";
}

}  // namespace qel::transport
