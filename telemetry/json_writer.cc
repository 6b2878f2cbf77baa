#include "telemetry/json_writer.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <stdexcept>

#include "telemetry/jsonl_files.h"
#include "telemetry/mutex_lock.h"

namespace qel::telemetry {

namespace {

std::int32_t checked_count(std::int32_t value, const char* what) {
  if (value < 0) {
    throw std::invalid_argument(std::string("json_writer: config: negative ") + what);
  }
  return value;
}

}  // namespace

std::uint64_t record_bytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  if (value.is_object()) {
    std::uint64_t bytes = 2;
    for (const auto& [key, child] : value.items()) bytes += key.size() + 4 + record_bytes(child);
    return bytes;
  }
  if (value.is_array()) {
    std::uint64_t bytes = 2;
    for (const auto& child : value) bytes += 1 + record_bytes(child);
    return bytes;
  }
  return 8;
}

JsonWriter::JsonWriter(std::string directory, std::int32_t queue_limit,
                       std::uint32_t max_size_mb, std::int32_t rotate_count,
                       DropCallback on_drop, JsonWriterSeams seams)
    : directory_(std::move(directory)),
      queue_limit_(checked_count(queue_limit, "writer_queue_size")),
      queue_byte_limit_(static_cast<std::uint64_t>(queue_limit_) * kQueueBytesPerRecord),
      max_size_bytes_(static_cast<std::uint64_t>(max_size_mb) * 1048576u),
      rotate_count_(static_cast<std::uint32_t>(checked_count(rotate_count, "log_rotate_count"))),
      on_drop_(std::move(on_drop)),
      stderr_lines_(seams.stderr_lines != nullptr ? seams.stderr_lines : &capped_stderr()),
      files_(max_size_bytes_, rotate_count_,
             [this](const std::string& path, std::uint64_t records, const std::string& failure) {
               on_lost(path, records, failure);
             },
             std::move(seams.file_ops)) {}

JsonWriter::~JsonWriter() { stop(); }

void JsonWriter::start() {
  std::filesystem::create_directories(directory_);  // throws filesystem_error
  running_.store(true);
  thread_ = std::thread([this] { run(); });
}

std::map<std::string, std::uint64_t> JsonWriter::dropped_by_stream() const {
  MutexLock lock(mutex_);
  return {dropped_by_stream_.begin(), dropped_by_stream_.end()};
}

void JsonWriter::count_drops(std::string_view stream, std::uint64_t records) {
  auto it = dropped_by_stream_.find(stream);
  if (it == dropped_by_stream_.end()) it = dropped_by_stream_.emplace(stream, 0).first;
  it->second += records;
  dropped_.fetch_add(records);
}

void JsonWriter::on_lost(const std::string& path, std::uint64_t records,
                         const std::string& failure) {
  // The path is "<directory>/<stream>.jsonl".
  const std::string_view stream = std::string_view(path).substr(
      directory_.size() + 1, path.size() - directory_.size() - 1 - 6);
  {
    MutexLock lock(mutex_);
    count_drops(stream, records);
  }
  const std::string topic = "json_writer: " + failure.substr(0, failure.find(' '));
  stderr_lines_->write(topic, "json_writer: " + failure + " (" + std::to_string(records) +
                                  " records lost)");
}

std::uint64_t JsonWriter::queued_bytes() const {
  MutexLock lock(mutex_);
  return queued_bytes_;
}

bool JsonWriter::enqueue(const std::string& stream, const nlohmann::json& record) {
  Item item{stream, {}, 0, stream.size() + record_bytes(record)};
  if (stream == "_prune") {
    // 64-bit cutoff: a 32-bit one would wrap in 2038 and prune everything.
    if (auto it = record.find("cutoff_ts"); it != record.end() && it->is_number()) {
      item.prune_cutoff = it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                                                : it->get<std::int64_t>();
    }
  } else if (item.bytes <= queue_byte_limit_) {
    item.line = to_line(record);
    item.line += '\n';
  }
  return push(std::move(item));
}

bool JsonWriter::enqueue_line(std::string_view stream, std::string line) {
  line += '\n';
  const std::uint64_t bytes = stream.size() + line.size();
  return push(Item{std::string(stream), std::move(line), 0, bytes});
}

bool JsonWriter::push(Item item) {
  // Made before the lock: producers wait for one another only to push.
  const std::uint64_t bytes = item.bytes;
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (queue_.size() + writing_ >= static_cast<std::uint32_t>(queue_limit_) ||
        bytes > queue_byte_limit_ - queued_bytes_) {
      count_drops(item.stream, 1);
      if (on_drop_ && ++queue_dropped_ % 100 == 0) on_drop_(queue_dropped_);
      return false;
    }
    queued_bytes_ += bytes;
    queue_.push_back(std::move(item));
    wake = waiting_;
    waiting_ = false;
  }
  // Only the first record after the writer went idle wakes it. Woken
  // inside the lock, the writer could take the producer's core while the
  // producer still held the lock, and every other producer (each
  // connection's thread) would wait for the producer to run again.
  if (wake) wake_.notify_one();
  return true;
}

void JsonWriter::stop() {
  running_.store(false);
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void JsonWriter::run() {
  MutexLock lock(mutex_);
  while (running_.load()) {
    if (queue_.empty()) {
      wait_idle(kLinger);
      if (queue_.empty() && running_.load()) {
        // Idle: hold no descriptor while nothing is being written.
        lock.unlock();
        files_.close_all();
        lock.lock();
        // Bounded: stop() wakes without the lock, so a missed wake-up is
        // noticed within a second.
        wait_idle(std::chrono::seconds(1));
      }
      continue;
    }
    write_queued();
    // While records keep coming the writer takes them a batch at a time,
    // waking by itself: producers then never wake it, which would cost each
    // a system call on its own (the connection's) thread.
    lock.unlock();
    std::this_thread::sleep_for(kBatchInterval);
    lock.lock();
  }
  write_queued();
  lock.unlock();
  files_.close_all();
  lock.lock();
}

void JsonWriter::write_queued() {
  std::deque<Item> batch;
  batch.swap(queue_);
  writing_ = batch.size();
  // Written outside the lock: producers go on queueing, and a loss the
  // files report is counted under it.
  mutex_.unlock();
  std::uint64_t written_bytes = 0;
  for (const Item& item : batch) {
    write_item(item);
    written_bytes += item.bytes;
  }
  files_.flush();
  batch.clear();
  mutex_.lock();
  writing_ = 0;
  queued_bytes_ -= written_bytes;
}

void JsonWriter::wait_idle(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  waiting_ = true;
  while (queue_.empty() && running_.load()) {
    if (!wake_.wait_until(mutex_, deadline)) break;
  }
  waiting_ = false;
}

void JsonWriter::write_item(const Item& item) {
  if (item.stream == "_prune") {
    if (item.prune_cutoff > 0) {
      files_.close_all();  // the prune replaces files
      prune_directory(directory_, item.prune_cutoff);
    }
    return;
  }
  files_.append(path_of(item.stream), item.line);
}

const std::string& JsonWriter::path_of(const std::string& stream) {
  auto it = paths_.find(stream);
  if (it == paths_.end()) {
    it = paths_.emplace(stream, directory_ + "/" + stream + ".jsonl").first;
  }
  return it->second;
}

}  // namespace qel::telemetry
