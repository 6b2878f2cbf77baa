// Raw baselines for one durable 4 KiB block write, without the node: the
// same files a commit writes (payload chunk, staged record, body, manifest,
// applied record, outbox record, in the same directory layout), made durable
// with plain POSIX calls.
//   --mode six:  six atomic replaces in series, each write temp, fsync,
//                rename, fsync directory (what the commit path did first);
//   --mode four: the fewest dependent durable rounds the format allows
//                (chunk + staged record, body, manifest, applied + outbox
//                record), each round writing its temporary files, flushing
//                them side by side, renaming, then flushing its directories
//                side by side.
// N writers (each its own block) run for a fixed time; the line printed has
// the rate and the latency percentiles, after checking that every file of
// every writer's last write is there with its full length.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

bool fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}
bool fsync_dir(const fs::path& dir) { return fsync_path(dir, O_RDONLY | O_DIRECTORY); }

fs::path temp_of(const fs::path& target) { return target.string() + ".tmp.1"; }

// Writes the temporary file; with `flush`, fsyncs it before closing.
bool write_temp(const File& file, const std::vector<char>& bytes, bool flush) {
  int fd = ::open(temp_of(file.target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), file.size) == static_cast<ssize_t>(file.size);
  ok = ok && (!flush || ::fsync(fd) == 0);
  return ::close(fd) == 0 && ok;
}

bool publish(const File& file) {
  return ::rename(temp_of(file.target).c_str(), file.target.c_str()) == 0;
}

// Runs jobs side by side: the first on the helper, the rest here.
bool side_by_side(Helper& helper, const std::vector<std::function<bool()>>& jobs) {
  if (jobs.size() > 1) helper.start(jobs[0]);
  bool ok = true;
  for (std::size_t i = jobs.size() > 1 ? 1 : 0; i < jobs.size(); ++i) ok = jobs[i]() && ok;
  if (jobs.size() > 1) ok = helper.wait() && ok;
  return ok;
}

bool four_rounds(const std::vector<std::vector<File>>& rounds, const std::vector<char>& bytes,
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

bool six_replaces(const std::vector<std::vector<File>>& rounds, const std::vector<char>& bytes) {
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

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "four";
  fs::path dir = "/tmp/durable-rounds";
  unsigned writers = 1;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--mode") mode = argv[i + 1];
    else if (arg == "--dir") dir = argv[i + 1];
    else if (arg == "--connections") writers = std::stoul(argv[i + 1]);
    else if (arg == "--seconds") seconds = std::stod(argv[i + 1]);
    else {
      std::cerr << "usage: durable_rounds --mode six|four --dir D --connections N --seconds S\n";
      return 2;
    }
  }
  if (mode != "six" && mode != "four") {
    std::cerr << "durable_rounds: --mode is six or four\n";
    return 2;
  }
  // The sizes a 4 KiB write's files have in the node (JSON records ~1-2 KiB).
  std::vector<char> bytes(4096, 'x');
  std::vector<std::vector<std::vector<File>>> plans;
  for (unsigned w = 0; w < writers; ++w) {
    char id[32];
    std::snprintf(id, sizeof id, "%02x/%04x", w % 256, w);
    fs::path blocks = dir / "blocks" / id;
    std::string name = "c" + std::to_string(w);
    for (const auto& d : {blocks, dir / "chunks", dir / "commits", dir / "outbox"}) {
      fs::create_directories(d);
    }
    plans.push_back({{{dir / "chunks" / name, 4096}, {dir / "commits" / (name + ".json"), 1100}},
                     {{blocks / "body", 4096}},
                     {{blocks / "body.manifest", 900}},
                     {{dir / "commits" / (name + ".json"), 1150}, {dir / "outbox" / (name + ".json"), 1500}}});
  }
  ::sync();

  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::vector<double> latencies_us;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Helper helper;
      std::vector<double> mine;
      while (!failed && Clock::now() < end) {
        auto t0 = Clock::now();
        bool ok = mode == "six" ? six_replaces(plans[w], bytes) : four_rounds(plans[w], bytes, helper);
        if (!ok) failed = true;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::cerr << "durable_rounds: a file operation failed\n";
    return 1;
  }
  // The work was done: every file of every writer is there with the length
  // its last write gave it (the record is written twice).
  std::map<fs::path, std::size_t> last_size;
  for (const auto& plan : plans) {
    for (const auto& round : plan) {
      for (const auto& file : round) last_size[file.target] = file.size;
    }
  }
  for (const auto& [target, size] : last_size) {
    std::error_code ec;
    if (fs::file_size(target, ec) != size || ec) {
      std::cerr << "durable_rounds: " << target << " is missing or short\n";
      return 1;
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  std::printf("mode=%s connections=%u ops=%zu ops_per_sec=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f\n",
              mode.c_str(), writers, latencies_us.size(), latencies_us.size() / seconds,
              percentile(latencies_us, 0.5) / 1000, percentile(latencies_us, 0.9) / 1000,
              percentile(latencies_us, 0.99) / 1000);
  return 0;
}
