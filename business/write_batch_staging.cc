/*
 * Keeps the bodies of one write batch on disk while they arrive and clears them away afterwards. A
 * slot's file must be made by create_item_file() before write_at() can fill it, and hand_over()
 * ends this object's claim to it. Cleanup deletes by the set of owned slots, not by what the
 * directory holds. sweep() works on whole directories instead and spares those in the set that
 * live batches share.
 */
#include "business/write_batch_staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "telemetry/mutex_lock.h"

namespace qel::business {
namespace {

namespace fs = std::filesystem;

// Joins two draws into 64 bits and prints them as 16 hex digits, zero-padded: 42 gives
// "000000000000002a". The 17th byte holds the terminator.
std::string random_token() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool is_safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// "a/../b" becomes "a____b". Different texts can end up equal ("a.b" and "a/b" both give "a_b"),
// so a caller needing unique names must add something, as create() does with its token.
std::string safe_file_component(const std::string& text) {
  if (text.empty()) return "item";
  std::string safe = text;
  for (char& c : safe) {
    if (!is_safe_byte(static_cast<unsigned char>(c))) c = '_';
  }
  return safe;
}

std::string WriteBatchStaging::root(const std::string& data_dir) {
  return (fs::path(data_dir) / "sync" / "staging" / "write_batch").string();
}

std::shared_ptr<WriteBatchStaging> WriteBatchStaging::create(
    const std::string& data_dir, const std::string& session_id, std::string& error,
    std::shared_ptr<StagingDirectorySet> open) {
  const fs::path parent = root(data_dir);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    error = "create " + parent.string() + ": " + ec.message();
    return nullptr;
  }
  // A token collision (or a leftover of the same name) just draws again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path directory = parent / (safe_file_component(session_id) + "-" + random_token());
    // mkdir tests and claims the name in one step, so two batches cannot both take the same
    // directory.
    if (::mkdir(directory.c_str(), 0700) == 0) {
      // The constructor is private, so std::make_shared could not call it.
      return std::shared_ptr<WriteBatchStaging>(
          new WriteBatchStaging(directory.string(), std::move(open)));
    }
    // Another name would not cure other errors, such as a full disk, so they end the attempts at
    // once.
    if (errno != EEXIST) {
      error = "mkdir " + directory.string() + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  error = "no free staging directory name";
  return nullptr;
}

std::size_t WriteBatchStaging::sweep(const std::string& data_dir,
                                     const StagingDirectorySet* keep) {
  std::size_t removed = 0;
  std::error_code ec;
  // When the root does not exist, ec is set, the loop has no entries and the result is 0.
  for (const auto& entry : fs::directory_iterator(root(data_dir), ec)) {
    if (keep && keep->contains(entry.path().string())) continue;
    std::error_code remove_error;
    const auto count = fs::remove_all(entry.path(), remove_error);
    // The count includes the directory itself: one with two files adds 3. On failure remove_all
    // returns the largest value, which would ruin the sum.
    if (count != static_cast<std::uintmax_t>(-1)) removed += count;
  }
  return removed;
}

WriteBatchStaging::WriteBatchStaging(std::string directory,
                                     std::shared_ptr<StagingDirectorySet> open)
    : directory_(std::move(directory)), open_(std::move(open)) {
  if (open_) open_->add(directory_);
}

WriteBatchStaging::~WriteBatchStaging() {
  remove_all();
  // Leaves the set after the removal, so a sweep running meanwhile still finds the directory
  // listed.
  if (open_) open_->remove(directory_);
}

std::string WriteBatchStaging::item_path(std::size_t index) const {
  return directory_ + "/" + std::to_string(index) + ".body";
}

bool WriteBatchStaging::create_item_file(std::size_t index) {
  const std::string path = item_path(index);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // Recorded only after the file was made here, so a failed call claims nothing.
  telemetry::MutexLock lock(mutex_);
  owned_.insert(index);
  return true;
}

bool WriteBatchStaging::write_at(std::size_t index, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t length) {
  // No O_CREAT: a file removed under the batch must fail its item, not
  // come back as a hole of zeros before `offset`.
  const std::string path = item_path(index);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  // pwrite may take fewer bytes than asked: with offset 1000 and length 500, a first write of 300
  // is followed by 200 bytes at 1300.
  while (done < length) {
    const ssize_t written = ::pwrite(fd, data + done, length - done,
                                     static_cast<off_t>(offset + done));
    if (written < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop could spin without progress.
    if (written <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  // close can report a write error that came late, so its result counts.
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::string WriteBatchStaging::hand_over(std::size_t index) {
  telemetry::MutexLock lock(mutex_);
  owned_.erase(index);
  return item_path(index);
}

void WriteBatchStaging::remove_all() {
  std::set<std::size_t> owned;
  {
    telemetry::MutexLock lock(mutex_);
    // Taking the set under the lock keeps the disk calls outside it. A second call finds no files
    // to unlink but still tries the directory.
    owned.swap(owned_);
  }
  for (const std::size_t index : owned) ::unlink(item_path(index).c_str());
  // Fails while a file handed to the store is still here; the last owner's
  // destructor tries again once every store job has finished.
  ::rmdir(directory_.c_str());
}

}  // namespace qel::business
