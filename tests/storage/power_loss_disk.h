#pragma once

// A FileOps that keeps, beside the real files under one root, what a power
// cut would leave of them, as LevelDB's fault-injection environment does: a
// file's bytes count from its last fsync, a directory's entries (names of
// files and of directories made through the seam) from the directory's last
// fsync. Before every call that changes the disk it takes a snapshot; a
// snapshot can then be written out as the disk that a power cut just before
// that call leaves, under one policy for what was not yet durable. Calls are
// serialised, so concurrent writers see one order of calls. fsync itself is
// recorded but not performed. A pwrite writes at most half of what it is
// asked (the caller loops), so a cut can also fall inside a write that
// changes a file in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage::test {

enum class PowerLoss {
  unsynced_lost,           // only what was flushed survives
  unsynced_kept,           // everything reached the disk
  renames_kept_data_lost,  // every name change survives, unflushed file bytes do not
  one_rename_lost,         // everything survives but one rename not yet flushed
  // Every name change and file length survives, unflushed file bytes read
  // as zeros (a file system that wrote the new size but not the data).
  lengths_kept_data_zeroed,
};

// Every policy, for sweeps that take them in turn.
inline constexpr std::array<PowerLoss, 5> kPowerLosses{
    PowerLoss::unsynced_lost, PowerLoss::unsynced_kept, PowerLoss::renames_kept_data_lost,
    PowerLoss::one_rename_lost, PowerLoss::lengths_kept_data_zeroed};

inline const char* power_loss_name(PowerLoss policy) {
  switch (policy) {
    case PowerLoss::unsynced_lost: return "unsynced lost";
    case PowerLoss::unsynced_kept: return "unsynced kept";
    case PowerLoss::renames_kept_data_lost: return "renames kept, data lost";
    case PowerLoss::one_rename_lost: return "one rename lost";
    case PowerLoss::lengths_kept_data_zeroed: return "lengths kept, data zeroed";
  }
  return "?";
}

class PowerLossDisk {
 public:
  using Id = long;

  // Everything under `root` now counts as durable.
  explicit PowerLossDisk(std::filesystem::path root) : root_(std::move(root)) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, node] : live_tree()) {
      if (node.dir) {
        durable_dirs_[path];
      } else {
        durable_data_[node.id] = node.data;
      }
      auto slash = path.rfind('/');
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      durable_dirs_[parent][path.substr(slash + 1)] = Entry{node.dir, node.id};
    }
  }

  // Routes through this disk, which must outlive it.
  FileOps ops() {
    FileOps real = FileOps::posix();
    FileOps ops = real;
    // The flushes of a round run in request order on one thread, so a
    // commit's calls come in one order and every cut of it is reproducible.
    ops.parallel_flush = false;
    ops.open = [this, real](const char* path, int flags, mode_t mode) {
      if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) == 0) return real.open(path, flags, mode);
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      struct stat st {};
      const bool existed = ::stat(path, &st) == 0;
      int fd = real.open(path, flags, mode);
      if (fd >= 0 && !existed && ::fstat(fd, &st) == 0) ids_[key(st)] = next_id_++;
      return fd;
    };
    ops.write = [this, real](int fd, const void* data, size_t length) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.write(fd, data, length);
    };
    ops.pwrite = [this, real](int fd, const void* data, size_t length, off_t offset) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.pwrite(fd, data, length > 1 ? (length + 1) / 2 : length, offset);
    };
    ops.ftruncate = [this, real](int fd, off_t length) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.ftruncate(fd, length);
    };
    ops.clone = [this, real](int dst, int src) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.clone(dst, src);
    };
    ops.mkdir = [this, real](const char* path, mode_t mode) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.mkdir(path, mode);
    };
    ops.fsync = [this](int fd) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      record_sync(fd);
      return 0;
    };
    ops.rename = [this, real](const char* from, const char* to) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      Rename r{relative(from), relative(to), -1, std::nullopt};
      struct stat st {};
      if (::stat(from, &st) == 0) r.id = id_of(st);
      if (::stat(to, &st) == 0 && S_ISREG(st.st_mode)) {
        r.replaced = id_of(st);
        replaced_data_[*r.replaced] = read_path(to);
      }
      int rc = real.rename(from, to);
      if (rc == 0) {
        // A file with another name (a link) lives on.
        if (r.replaced && st.st_nlink <= 1) ids_.erase(key(st));
        pending_.push_back(r);
      }
      return rc;
    };
    // A second name of a file keeps its id, and so its durable bytes.
    ops.link = [this, real](const char* from, const char* to) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      return real.link(from, to);
    };
    ops.unlink = [this, real](const char* path) {
      std::lock_guard<std::mutex> lock(mutex_);
      before_change();
      struct stat st {};
      bool known = ::stat(path, &st) == 0;
      int rc = real.unlink(path);
      if (rc == 0 && known && st.st_nlink <= 1) ids_.erase(key(st));
      return rc;
    };
    return ops;
  }

  // Drops the snapshots taken so far (the sweep starts at the next call).
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_.clear();
    calls_ = 0;
  }
  // Calls that changed the disk since start().
  long calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // One more snapshot after the last call: a power cut once all is done.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    before_change();
  }
  std::size_t snapshot_count() const { return snapshots_.size(); }
  // The call index a snapshot was taken before (calls() at that moment).
  long snapshot_call(std::size_t index) const { return snapshots_[index].call; }
  // How many ways one_rename_lost has at a snapshot.
  std::size_t pending_renames(std::size_t index) const { return snapshots_[index].pending.size(); }

  // Writes into `out` (emptied first) the disk that a power cut at snapshot
  // `index` leaves under `policy`; `rename` picks the lost one for
  // one_rename_lost. false when that rename was overtaken by a later change.
  bool write_image(std::size_t index, PowerLoss policy, std::size_t rename,
                   const std::filesystem::path& out) const {
    namespace fs = std::filesystem;
    const Snapshot& s = snapshots_[index];
    for (const auto& entry : fs::directory_iterator(out)) fs::remove_all(entry.path());
    if (policy == PowerLoss::unsynced_lost) {
      write_durable(s, "", out);
      return true;
    }
    Tree tree = s.live;
    if (policy == PowerLoss::one_rename_lost) {
      const Rename& r = s.pending[rename];
      auto moved = tree.find(r.to);
      if (moved == tree.end() || moved->second.id != r.id) return false;
      tree[r.from] = moved->second;
      if (r.replaced) {
        auto old = s.replaced_data.find(*r.replaced);
        moved->second = Node{false, *r.replaced, old == s.replaced_data.end() ? Bytes{} : old->second};
      } else {
        tree.erase(moved);
      }
    }
    for (const auto& [path, node] : tree) {
      fs::path full = out / path;
      fs::create_directories(node.dir ? full : full.parent_path());
      if (node.dir) continue;
      const Bytes* data = &node.data;
      Bytes kept;
      if (policy == PowerLoss::renames_kept_data_lost ||
          policy == PowerLoss::lengths_kept_data_zeroed) {
        auto durable = s.durable_data.find(node.id);
        if (durable != s.durable_data.end()) kept = durable->second;
        if (policy == PowerLoss::lengths_kept_data_zeroed) kept.resize(node.data.size(), 0);
        data = &kept;
      }
      write_bytes(full, *data);
    }
    return true;
  }

 private:
  struct Entry {
    bool dir = false;
    Id id = -1;
  };
  using Listing = std::map<std::string, Entry>;
  struct Node {
    bool dir = false;
    Id id = -1;
    Bytes data;
  };
  using Tree = std::map<std::string, Node>;  // relative path -> node; parents sort first
  struct Rename {
    std::string from, to;
    Id id = -1;
    std::optional<Id> replaced;
  };
  struct Snapshot {
    long call = 0;
    std::map<std::string, Listing> durable_dirs;
    std::map<Id, Bytes> durable_data;
    Tree live;
    std::vector<Rename> pending;
    std::map<Id, Bytes> replaced_data;
  };

  static std::pair<dev_t, ino_t> key(const struct stat& st) { return {st.st_dev, st.st_ino}; }

  Id id_of(const struct stat& st) {
    auto [it, added] = ids_.try_emplace(key(st), next_id_);
    if (added) ++next_id_;
    return it->second;
  }

  // A path as the store spells it ("./sync/x" when it runs inside its root)
  // made absolute first.
  std::string relative(const std::filesystem::path& path) const {
    return std::filesystem::absolute(path).lexically_normal().lexically_relative(root_)
        .generic_string();
  }

  static Bytes read_path(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static void write_bytes(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  Tree live_tree() {
    namespace fs = std::filesystem;
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      std::string path = relative(entry.path());
      if (S_ISDIR(st.st_mode)) {
        tree[path] = Node{true, -1, {}};
      } else if (S_ISREG(st.st_mode)) {
        tree[path] = Node{false, id_of(st), read_path(entry.path())};
      }
    }
    return tree;
  }

  void before_change() {
    Snapshot s;
    s.call = calls_++;
    s.durable_dirs = durable_dirs_;
    s.durable_data = durable_data_;
    s.live = live_tree();
    s.pending = pending_;
    s.replaced_data = replaced_data_;
    snapshots_.push_back(std::move(s));
  }

  void record_sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (S_ISREG(st.st_mode)) {
      durable_data_[id_of(st)] = read_path(proc);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    std::string dir = relative(std::filesystem::read_symlink(proc));
    if (dir == ".") dir.clear();
    Listing listing;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(proc))) {
      struct stat child {};
      if (::lstat(entry.path().c_str(), &child) != 0) continue;
      if (S_ISDIR(child.st_mode)) listing[entry.path().filename().string()] = Entry{true, -1};
      if (S_ISREG(child.st_mode)) listing[entry.path().filename().string()] = Entry{false, id_of(child)};
    }
    durable_dirs_[dir] = std::move(listing);
    std::erase_if(pending_, [&](const Rename& r) {
      return std::filesystem::path(r.to).parent_path().generic_string() == dir;
    });
  }

  // The durable tree below `dir`: a directory counts only when its own
  // entry is durable in its parent.
  void write_durable(const Snapshot& s, const std::string& dir,
                     const std::filesystem::path& out) const {
    auto listing = s.durable_dirs.find(dir);
    if (listing == s.durable_dirs.end()) return;
    for (const auto& [name, entry] : listing->second) {
      std::string path = dir.empty() ? name : dir + "/" + name;
      if (entry.dir) {
        std::filesystem::create_directories(out / path);
        write_durable(s, path, out);
      } else {
        auto data = s.durable_data.find(entry.id);
        write_bytes(out / path, data == s.durable_data.end() ? Bytes{} : data->second);
      }
    }
  }

  const std::filesystem::path root_;
  std::mutex mutex_;
  long calls_ = 0;
  Id next_id_ = 0;
  std::map<std::pair<dev_t, ino_t>, Id> ids_;
  std::map<std::string, Listing> durable_dirs_;
  std::map<Id, Bytes> durable_data_;
  std::vector<Rename> pending_;
  std::map<Id, Bytes> replaced_data_;
  std::vector<Snapshot> snapshots_;
};

// The images of snapshot `s` a sweep checks: under every policy when
// `every_policy`, else under the one `turn` picks (turning it across cuts
// spreads the policies), each lost rename of one_rename_lost in turn.
// Calls visit(policy, variant, name) with the image's name for a label.
template <typename Visit>
void for_each_loss(const PowerLossDisk& disk, std::size_t s, bool every_policy, std::size_t turn,
                   Visit visit) {
  for (std::size_t p = 0; p < kPowerLosses.size(); ++p) {
    if (!every_policy && (turn + p) % kPowerLosses.size() != 0) continue;
    const PowerLoss policy = kPowerLosses[p];
    const std::size_t variants = policy == PowerLoss::one_rename_lost ? disk.pending_renames(s) : 1;
    for (std::size_t v = 0; v < variants; ++v) {
      visit(policy, v,
            std::string(power_loss_name(policy)) + (variants > 1 ? " #" + std::to_string(v) : ""));
    }
  }
}

}  // namespace qel::storage::test
