#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::transport {

// Caps open connections in total and per client. A client is the
// client_key() of the address a call is given (an IPv6 address's /64), so
// addresses of one key share its cap. Counts connections only; no message
// or byte rates. Thread-safe: every call may run concurrently on any I/O
// thread.
//
// Every successful try_acquire must be matched by exactly one release with
// the same address when that connection ends; a refused try_acquire is not
// released.
class ConnectionLimiter {
 public:
  ConnectionLimiter(std::uint32_t max_total, std::uint32_t max_per_ip);

  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // True, counting one more connection for the address's key, when neither
  // the total nor the key's count is at its cap; false (nothing changed)
  // otherwise. At the total cap the refusal costs one atomic read and no
  // lock.
  bool try_acquire(const std::string& address) EXCLUDES(mutex_);

  // Gives back one connection of the address's key; the key is forgotten
  // when its count reaches 0. A key with no admitted connection changes
  // nothing.
  void release(const std::string& address) EXCLUDES(mutex_);

  // Connections admitted and not yet released.
  std::uint32_t total() const { return total_.load(std::memory_order_acquire); }

  // Admitted and not yet released connections of the address's key (0 when
  // unknown).
  std::uint32_t count(const std::string& address) const EXCLUDES(mutex_);

  // Number of keys currently holding at least one connection.
  std::size_t key_count() const EXCLUDES(mutex_);

 private:
  // Set at construction.
  const std::uint32_t max_total_;
  const std::uint32_t max_per_ip_;

  // Written only under mutex_; read without it for the fast refusal.
  std::atomic<std::uint32_t> total_{0};

  mutable telemetry::Mutex mutex_;
  // A key is present only while its count is above 0.
  std::unordered_map<std::string, std::uint32_t> per_key_ GUARDED_BY(mutex_);
};

}  // namespace qel::transport
