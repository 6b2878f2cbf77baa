/*
 * Opens a body once, takes its size from the descriptor, and serves positioned reads from that
 * descriptor until the object is destroyed.
 */
#include "storage/open_body.h"

#include <errno.h>
#include <sys/stat.h>

#include "storage/durable_file.h"

namespace qel::storage {

std::shared_ptr<OpenBody> OpenBody::open(const std::filesystem::path& path, const FileOps& ops,
                                         int& error) {
  const int fd = open_for_read(path, ops);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  struct stat st {};
  // fstat on the descriptor measures the file actually opened, even if another is renamed over the
  // path meanwhile.
  error = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (error != 0) {
    ops.close(fd);
    return nullptr;
  }
  return std::shared_ptr<OpenBody>(new OpenBody(fd, static_cast<std::uint64_t>(st.st_size), ops));
}

OpenBody::~OpenBody() { ops_.close(fd_); }

int OpenBody::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ops_.pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes means the file ended before `length` was reached; errno is not set
    // then, so EIO stands for it.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace qel::storage
