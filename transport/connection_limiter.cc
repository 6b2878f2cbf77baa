#include "transport/connection_limiter.h"

#include "telemetry/mutex_lock.h"
#include "transport/client_address.h"

namespace qel::transport {

ConnectionLimiter::ConnectionLimiter(std::uint32_t max_total, std::uint32_t max_per_ip)
    : max_total_(max_total), max_per_ip_(max_per_ip) {}

bool ConnectionLimiter::try_acquire(const std::string& address) {
  // Fast refusal when full, without the lock.
  if (total_.load(std::memory_order_acquire) >= max_total_) return false;

  const std::string key = client_key(address);
  telemetry::MutexLock lock(mutex_);
  // Checked again under the lock so racing admissions cannot overshoot.
  if (total_.load(std::memory_order_relaxed) >= max_total_) return false;
  const auto it = per_key_.find(key);
  const std::uint32_t current = it == per_key_.end() ? 0 : it->second;
  if (current >= max_per_ip_) return false;
  if (it == per_key_.end()) {
    per_key_.emplace(key, 1);
  } else {
    ++it->second;
  }
  total_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void ConnectionLimiter::release(const std::string& address) {
  const std::string key = client_key(address);
  telemetry::MutexLock lock(mutex_);
  const auto it = per_key_.find(key);
  // A release nobody acquired must not free a slot: total would then
  // undercount and let more than max_total connections in for good.
  if (it == per_key_.end()) return;
  if (--it->second == 0) per_key_.erase(it);
  if (total_.load(std::memory_order_relaxed) > 0) total_.fetch_sub(1, std::memory_order_acq_rel);
}

std::uint32_t ConnectionLimiter::count(const std::string& address) const {
  const std::string key = client_key(address);
  telemetry::MutexLock lock(mutex_);
  const auto it = per_key_.find(key);
  return it == per_key_.end() ? 0 : it->second;
}

std::size_t ConnectionLimiter::key_count() const {
  telemetry::MutexLock lock(mutex_);
  return per_key_.size();
}

}  // namespace qel::transport
