#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/beast/core/rate_policy.hpp>

namespace qel::transport {

// The rate policy of a session's TCP stream: limits nothing, and counts the
// bytes that went into the socket and notes when the last did, and counts
// the bytes read from it (whoever reads: the stream drains a closing
// connection by itself). Each partial write of a long frame
// counts, so a reply drained slowly by a peer that reads still shows
// progress, while one that waits on a peer that stopped reading does not.
//
// Threads: the stream calls it on its own executor (the session's strand),
// where the session reads it too.
class WriteProgressPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // When bytes last went out, or the last restart if later.
  Clock::time_point last_progress() const { return last_progress_; }
  // Bytes written into the socket so far.
  std::uint64_t written() const { return written_; }
  // Bytes read from the socket so far.
  std::uint64_t read() const { return read_; }
  // Counts `now` as progress: a write starts after the stream was idle.
  void restart(Clock::time_point now) { last_progress_ = now; }

 private:
  friend class boost::beast::rate_policy_access;

  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t bytes) noexcept { read_ += bytes; }
  void transfer_write_bytes(std::size_t bytes) noexcept {
    if (bytes == 0) return;
    written_ += bytes;
    last_progress_ = Clock::now();
  }
  void on_timer() noexcept {}

  Clock::time_point last_progress_ = Clock::now();
  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace qel::transport
