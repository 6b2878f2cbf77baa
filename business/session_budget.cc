#include "business/session_budget.h"

#include <algorithm>
#include <utility>

#include "telemetry/mutex_lock.h"

namespace qel::business {

SessionBudgetUsage SessionBudget::usage() const {
  telemetry::MutexLock lock(mutex_);
  return usage_;
}

bool SessionBudget::try_open_stream() {
  telemetry::MutexLock lock(mutex_);
  if (usage_.open_streams >= limits_.max_open_streams) return false;
  ++usage_.open_streams;
  return true;
}

void SessionBudget::release_stream() {
  telemetry::MutexLock lock(mutex_);
  if (usage_.open_streams > 0) --usage_.open_streams;
}

namespace {

bool try_add(std::uint64_t& used, std::uint64_t limit, std::uint64_t bytes) {
  if (bytes > limit || used > limit - bytes) return false;
  used += bytes;
  return true;
}

}  // namespace

bool SessionBudget::try_add_buffered(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  return try_add(usage_.buffered_bytes, limits_.max_buffered_bytes, bytes);
}

void SessionBudget::release_buffered(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  usage_.buffered_bytes -= std::min(bytes, usage_.buffered_bytes);
}

bool SessionBudget::try_add_staged(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  return try_add(usage_.staged_bytes, limits_.max_staged_bytes, bytes);
}

void SessionBudget::release_staged(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  usage_.staged_bytes -= std::min(bytes, usage_.staged_bytes);
}

BudgetClaim::~BudgetClaim() { reset(); }

BudgetClaim::BudgetClaim(BudgetClaim&& other) noexcept
    : budget_(std::move(other.budget_)),
      valid_(std::exchange(other.valid_, false)),
      buffered_(std::exchange(other.buffered_, 0)),
      staged_(std::exchange(other.staged_, 0)) {}

BudgetClaim& BudgetClaim::operator=(BudgetClaim&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    valid_ = std::exchange(other.valid_, false);
    buffered_ = std::exchange(other.buffered_, 0);
    staged_ = std::exchange(other.staged_, 0);
  }
  return *this;
}

BudgetClaim BudgetClaim::open(std::shared_ptr<SessionBudget> budget) {
  BudgetClaim claim;
  if (budget && !budget->try_open_stream()) return claim;
  claim.budget_ = std::move(budget);
  claim.valid_ = true;
  return claim;
}

bool BudgetClaim::add_buffered(std::uint64_t bytes) {
  if (!valid_) return false;
  if (budget_ && !budget_->try_add_buffered(bytes)) return false;
  buffered_ += bytes;
  return true;
}

void BudgetClaim::release_buffered(std::uint64_t bytes) {
  bytes = std::min(bytes, buffered_);
  buffered_ -= bytes;
  if (budget_) budget_->release_buffered(bytes);
}

bool BudgetClaim::add_staged(std::uint64_t bytes) {
  if (!valid_) return false;
  if (budget_ && !budget_->try_add_staged(bytes)) return false;
  staged_ += bytes;
  return true;
}

void BudgetClaim::release_staged(std::uint64_t bytes) {
  bytes = std::min(bytes, staged_);
  staged_ -= bytes;
  if (budget_) budget_->release_staged(bytes);
}

void BudgetClaim::reset() {
  if (!valid_) return;
  release_buffered(buffered_);
  release_staged(staged_);
  if (budget_) budget_->release_stream();
  budget_.reset();
  valid_ = false;
}

}  // namespace qel::business
