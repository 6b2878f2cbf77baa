#pragma once

// The durable file rounds of one block write, with plain POSIX calls: shared
// by durable_rounds (the raw disk baselines) and write_floor (the whole
// request's floor). A block's files are a payload chunk, a staged record,
// the body, the manifest, the applied record (over the staged one) and an
// outbox record, in the node's directory layout.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::bench {

namespace fs = std::filesystem;

struct File {
  fs::path target;
  std::size_t size;
};

// One helper thread a writer hands flushes to, so two run at once.
class Helper {
 public:
  Helper() : thread_([this] { loop(); }) {}
  ~Helper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<bool()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      bool ok = job();
      lock.lock();
      ok_ = ok;
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<bool()> job_;
  bool done_ = true, ok_ = true, stop_ = false;
  std::thread thread_;
};

inline bool fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}
inline bool fsync_dir(const fs::path& dir) { return fsync_path(dir, O_RDONLY | O_DIRECTORY); }

inline fs::path temp_of(const fs::path& target) { return target.string() + ".tmp.1"; }

// Writes the temporary file; with `flush`, fsyncs it before closing.
inline bool write_temp(const File& file, const std::vector<char>& bytes, bool flush) {
  int fd = ::open(temp_of(file.target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), file.size) == static_cast<ssize_t>(file.size);
  ok = ok && (!flush || ::fsync(fd) == 0);
  return ::close(fd) == 0 && ok;
}

inline bool publish(const File& file) {
  return ::rename(temp_of(file.target).c_str(), file.target.c_str()) == 0;
}

// Runs jobs side by side: the first on the helper, the rest here.
inline bool side_by_side(Helper& helper, const std::vector<std::function<bool()>>& jobs) {
  if (jobs.size() > 1) helper.start(jobs[0]);
  bool ok = true;
  for (std::size_t i = jobs.size() > 1 ? 1 : 0; i < jobs.size(); ++i) ok = jobs[i]() && ok;
  if (jobs.size() > 1) ok = helper.wait() && ok;
  return ok;
}

inline bool four_rounds(const std::vector<std::vector<File>>& rounds, const std::vector<char>& bytes,
                 Helper& helper) {
  for (const auto& round : rounds) {
    std::vector<std::function<bool()>> jobs;
    for (const auto& file : round) {
      jobs.push_back([&file, &bytes] { return write_temp(file, bytes, true); });
    }
    if (!side_by_side(helper, jobs)) return false;
    jobs.clear();
    for (const auto& file : round) {
      if (!publish(file)) return false;
      jobs.push_back([&file] { return fsync_dir(file.target.parent_path()); });
    }
    if (!side_by_side(helper, jobs)) return false;
  }
  return true;
}

inline bool six_replaces(const std::vector<std::vector<File>>& rounds, const std::vector<char>& bytes) {
  for (const auto& round : rounds) {
    for (const auto& file : round) {
      if (!write_temp(file, bytes, true) || !publish(file) ||
          !fsync_dir(file.target.parent_path())) {
        return false;
      }
    }
  }
  return true;
}

// The files of writer `writer`'s block under `dir`, round by round, with the
// sizes a write of `block_bytes` gives them in the node (JSON records ~1-2
// KiB); makes the directories.
inline std::vector<std::vector<File>> block_write_plan(const fs::path& dir, unsigned writer,
                                                       std::size_t block_bytes) {
  char id[32];
  std::snprintf(id, sizeof id, "%02x/%04x", writer % 256, writer);
  const fs::path blocks = dir / "blocks" / id;
  const std::string name = "c" + std::to_string(writer);
  for (const auto& d : {blocks, dir / "chunks", dir / "commits", dir / "outbox"}) {
    fs::create_directories(d);
  }
  return {{{dir / "chunks" / name, block_bytes}, {dir / "commits" / (name + ".json"), 1100}},
          {{blocks / "body", block_bytes}},
          {{blocks / "body.manifest", 900}},
          {{dir / "commits" / (name + ".json"), 1150}, {dir / "outbox" / (name + ".json"), 1500}}};
}

}  // namespace qel::bench
