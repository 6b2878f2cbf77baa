#include "telemetry/merkle_roots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "telemetry/merkle_digest.h"
#include "telemetry/log_line.h"

namespace qel::storage {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kRootsFileMode = 0640;
constexpr unsigned kLockFileMode = 0660;

void report(const std::string& message) { telemetry::write_stderr_line("merkle_cache: " + message); }

// Holds the rebuild lock; closing the descriptor releases it.
class RebuildLock {
 public:
  explicit RebuildLock(int fd) : fd_(fd) {}
  ~RebuildLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  RebuildLock(const RebuildLock&) = delete;
  RebuildLock& operator=(const RebuildLock&) = delete;

 private:
  int fd_;
};

// Takes the lock without blocking, retrying while the caller lets us.
int acquire_lock(const std::string& path, const MerkleRebuildOptions& options) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return -1;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (options.stop_requested && options.stop_requested()) break;
    std::this_thread::sleep_for(options.lock_retry);
  }
  ::close(fd);
  return -1;
}

// The temporary roots file: removed unless it was renamed into place.
class TempRootsFile {
 public:
  explicit TempRootsFile(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRootsFileMode)) {}
  ~TempRootsFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempRootsFile(const TempRootsFile&) = delete;
  TempRootsFile& operator=(const TempRootsFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  bool write(const std::string& text) {
    std::size_t done = 0;
    while (ok_ && done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok_ = false;
      else done += static_cast<std::size_t>(n);
    }
    return ok_;
  }
  bool close() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return ok_ && closed;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_;
  bool ok_ = true;
  bool kept_ = false;
};

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kTemporaryPrefix = "merkle_roots.json.";

// Temporary roots files of a rebuild that never ended (a process killed in
// the middle): only the holder of the rebuild lock writes them, so under it
// any one found is a leftover.
void remove_leftover_temporaries(const fs::path& cache) {
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kTemporaryPrefix, 0) != 0) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

bool is_directory_no_follow(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

}  // namespace

bool rebuild_merkle_roots(const std::string& blocks_dir, const std::string& data_dir,
                          const MerkleRebuildOptions& options) {
  const fs::path cache = fs::path(data_dir) / "cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) {
    report("cannot create cache dir: " + cache.string());
    return false;
  }
  const int lock_fd = acquire_lock((cache / "merkle_roots.lock").string(), options);
  if (lock_fd < 0) {
    report("cannot acquire rebuild lock");
    return false;
  }
  RebuildLock lock(lock_fd);

  // The configured blocks directory itself may be a link; links inside the
  // tree are not followed.
  if (!fs::is_directory(blocks_dir, ec) || ec) {
    report("blocks_dir is not a directory: " + blocks_dir);
    return false;
  }

  // Every walk below asks before each entry: a stop ends the rebuild within
  // one entry, whatever the store's size, and leaves the old file.
  const WalkStop stop = [&options] {
    return options.stop_requested && options.stop_requested();
  };
  remove_leftover_temporaries(cache);

  // Every top-level directory counts, also those without block files; those
  // with blocks become the roots, in byte order of their names.
  std::vector<std::string> top_level;
  for (const auto& entry : fs::directory_iterator(blocks_dir, ec)) {
    if (stop()) return false;
    if (is_directory_no_follow(entry)) top_level.push_back(entry.path().filename().string());
  }
  std::sort(top_level.begin(), top_level.end());
  // The whole digest first (sums only), then one root tree at a time, each
  // written and released before the next is built: a rebuild holds the
  // largest root in memory, never the store.
  const DirectoryDigest whole = hash_directory(blocks_dir, blocks_dir, stop);
  if (whole.cut_short) return false;

  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  TempRootsFile temp((cache / (kTemporaryPrefix + std::to_string(stamp))).string());
  if (!temp.is_open()) {
    report("cannot write " + temp.path());
    return false;
  }
  const std::int64_t now = options.unix_now ? options.unix_now() : system_unix_now();
  temp.write("{\"directories_count\":" + std::to_string(top_level.size()) +
             ",\"total_size\":" + std::to_string(whole.total_size) +
             ",\"total_blocks\":" + std::to_string(whole.blocks) +
             ",\"updated_at\":" + std::to_string(now) +
             ",\"data_updated_at\":" + std::to_string(whole.newest_mtime) +
             ",\"combined_hash\":\"" + whole.hash + "\",\"blocks_hash\":\"" + whole.hash +
             "\",\"code_sha256\":\"\",\"roots\":[");
  bool first = true;
  for (const std::string& name : top_level) {
    const std::string root = root_tree_text(blocks_dir, name, stop);
    if (stop()) return false;  // the temporary file goes with `temp`
    if (root.empty()) continue;
    if (!first) temp.write(",");
    temp.write(root);
    first = false;
  }
  temp.write("]}");
  if (!temp.close()) return false;
  if (stop()) return false;
  const fs::path target = cache / "merkle_roots.json";
  if (std::rename(temp.path().c_str(), target.c_str()) != 0) {
    report(std::string("rename failed: ") + std::strerror(errno));
    return false;
  }
  temp.keep();
  return true;
}

}  // namespace qel::storage
