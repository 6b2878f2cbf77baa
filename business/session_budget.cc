/*
 * Charges a connection for its open streams, buffered bytes and staged bytes, and passes the byte
 * charges on to the node-wide pools. A request goes from a claim to the shared budget, which
 * checks the connection's limit first and then asks the node; the claim records the amount only on
 * a grant. Releases take the same path and are clamped at the claim and again at the budget. The
 * connection's counts are shared by its claims and change under one mutex.
 */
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

// Compares by subtraction, because used + bytes could wrap around. The first test keeps limit -
// bytes from going below zero. With a limit of 100 and 70 used, 30 is accepted and 31 refused,
// since 70 > 69. A refusal leaves `used` unchanged.
bool try_add(std::uint64_t& used, std::uint64_t limit, std::uint64_t bytes) {
  if (bytes > limit || used > limit - bytes) return false;
  used += bytes;
  return true;
}

// Takes `bytes` from the connection's count, then from the node's pool;
// gives the connection's share back when the node refuses.
template <typename NodePool>
BudgetVerdict try_add_both(std::uint64_t& used, std::uint64_t limit, NodePool* node,
                           std::uint64_t bytes) {
  if (!try_add(used, limit, bytes)) return BudgetVerdict::over_connection;
  // A zero amount never reaches the node, so it cannot be refused for a full pool.
  if (node != nullptr && bytes != 0 && !node->try_reserve(bytes)) {
    // An exact undo: the caller holds the mutex throughout, so no other thread saw or changed the
    // count in between.
    used -= bytes;
    return BudgetVerdict::over_node;
  }
  return BudgetVerdict::granted;
}

template <typename NodePool>
void release_both(std::uint64_t& used, NodePool* node, std::uint64_t bytes) {
  // Clamping before the subtraction keeps the unsigned count from wrapping, and the node gets back
  // no more than the connection has on record: with 40 held, a release of 100 returns 40 to both.
  bytes = std::min(bytes, used);
  used -= bytes;
  if (node != nullptr && bytes != 0) node->release(bytes);
}

}  // namespace

// Every verdict but over_node maps to the connection's code, granted included, so call this only
// after a refusal.
protocol::ErrorCode budget_refusal_code(BudgetVerdict verdict) {
  return verdict == BudgetVerdict::over_node ? protocol::ErrorCode::SERVICE_UNAVAILABLE
                                             : protocol::ErrorCode::BATCH_LIMIT_EXCEEDED;
}

// `what` opens the reason text and must not be null: "staged bytes" with over_node gives "staged
// bytes over the node's budget".
nlohmann::json budget_refusal_details(BudgetVerdict verdict, const char* what) {
  const char* whose = verdict == BudgetVerdict::over_node ? " over the node's budget"
                                                          : " over the connection budget";
  return {{"reason", std::string(what) + whose}};
}

// Follows the steps of try_add_both, but the buffered pool's calls also take the holder and the
// kind.
BudgetVerdict SessionBudget::try_add_buffered(std::uint64_t bytes, Kind kind) {
  telemetry::MutexLock lock(mutex_);
  if (!try_add(usage_.buffered_bytes, limits_.max_buffered_bytes, bytes)) {
    return BudgetVerdict::over_connection;
  }
  if (node_.buffered && bytes != 0 && !node_.buffered->try_reserve(holder_, bytes, kind)) {
    usage_.buffered_bytes -= bytes;
    return BudgetVerdict::over_node;
  }
  return BudgetVerdict::granted;
}

// The kind is passed to the node unchecked; BudgetClaim sends the same kind_ here as it took the
// bytes with.
void SessionBudget::release_buffered(std::uint64_t bytes, Kind kind) {
  telemetry::MutexLock lock(mutex_);
  bytes = std::min(bytes, usage_.buffered_bytes);
  usage_.buffered_bytes -= bytes;
  if (node_.buffered && bytes != 0) node_.buffered->release(holder_, bytes, kind);
}

// Takes no lock: node_ and holder_ are const, and the guarded counts are not read.
bool SessionBudget::node_needed_by_others() const {
  return node_.buffered && node_.buffered->needed_by_others(holder_);
}

std::unique_ptr<ClientBufferBudget::Wait> SessionBudget::wait_for_node(
    std::uint64_t bytes, std::function<void()> wake) {
  if (!node_.buffered) return nullptr;
  // Under the mutex, as end_waits: a wait begins before the end, and is
  // woken by it, or not at all.
  telemetry::MutexLock lock(mutex_);
  if (waits_ended_) return nullptr;
  return node_.buffered->wait(holder_, bytes, std::move(wake));
}

// The flag is never cleared, so the end is final and a second call only repeats the wake-up. It
// stops new waits only; bytes can still be taken and released afterwards.
void SessionBudget::end_waits() {
  telemetry::MutexLock lock(mutex_);
  waits_ended_ = true;
  if (node_.buffered) node_.buffered->wake_all(holder_);
}

BudgetVerdict SessionBudget::try_add_staged(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  return try_add_both(usage_.staged_bytes, limits_.max_staged_bytes, node_.staged.get(), bytes);
}

void SessionBudget::release_staged(std::uint64_t bytes) {
  telemetry::MutexLock lock(mutex_);
  release_both(usage_.staged_bytes, node_.staged.get(), bytes);
}

BudgetClaim::~BudgetClaim() { reset(); }

// Exchanging the flags and counts leaves the source invalid and empty, so its destructor gives
// nothing back a second time.
BudgetClaim::BudgetClaim(BudgetClaim&& other) noexcept
    : budget_(std::move(other.budget_)),
      kind_(other.kind_),
      valid_(std::exchange(other.valid_, false)),
      holds_slot_(std::exchange(other.holds_slot_, false)),
      buffered_(std::exchange(other.buffered_, 0)),
      staged_(std::exchange(other.staged_, 0)) {}

BudgetClaim& BudgetClaim::operator=(BudgetClaim&& other) noexcept {
  if (this != &other) {
    // What this claim holds must go back before budget_ is overwritten, or the old budget would
    // stay charged with no claim left to release it. The self-assignment test keeps this from
    // emptying the very claim being moved.
    reset();
    budget_ = std::move(other.budget_);
    kind_ = other.kind_;
    valid_ = std::exchange(other.valid_, false);
    holds_slot_ = std::exchange(other.holds_slot_, false);
    buffered_ = std::exchange(other.buffered_, 0);
    staged_ = std::exchange(other.staged_, 0);
  }
  return *this;
}

BudgetClaim BudgetClaim::open(std::shared_ptr<SessionBudget> budget, SessionBudget::Kind kind) {
  BudgetClaim claim;
  claim.kind_ = kind;
  if (budget && !budget->try_open_stream()) return claim;
  // Must come before the move below, which empties `budget`.
  claim.holds_slot_ = budget != nullptr;
  claim.budget_ = std::move(budget);
  claim.valid_ = true;
  return claim;
}

// kind_ keeps its default, request, and holds_slot_ stays false, so reset leaves the open stream
// count alone.
BudgetClaim BudgetClaim::for_bytes(std::shared_ptr<SessionBudget> budget) {
  BudgetClaim claim;
  claim.budget_ = std::move(budget);
  claim.valid_ = true;
  return claim;
}

BudgetVerdict BudgetClaim::reserve_buffered(std::uint64_t bytes) {
  if (!valid_) return BudgetVerdict::over_connection;
  const BudgetVerdict verdict =
      budget_ ? budget_->try_add_buffered(bytes, kind_) : BudgetVerdict::granted;
  // Counted even without a budget, so cover_buffered can still work out differences.
  if (verdict == BudgetVerdict::granted) buffered_ += bytes;
  return verdict;
}

BudgetVerdict BudgetClaim::cover_buffered(std::uint64_t total) {
  if (!valid_) return BudgetVerdict::over_connection;
  // With 100 held, a total of 130 reserves 30 and a total of 80 takes nothing and gives nothing
  // back. The test also keeps the unsigned subtraction from wrapping.
  return total > buffered_ ? reserve_buffered(total - buffered_) : BudgetVerdict::granted;
}

void BudgetClaim::release_buffered(std::uint64_t bytes) {
  // The budget knows only the connection's total, so without this clamp an oversized release would
  // free bytes that other claims hold.
  bytes = std::min(bytes, buffered_);
  buffered_ -= bytes;
  if (budget_) budget_->release_buffered(bytes, kind_);
}

BudgetVerdict BudgetClaim::reserve_staged(std::uint64_t bytes) {
  if (!valid_) return BudgetVerdict::over_connection;
  const BudgetVerdict verdict = budget_ ? budget_->try_add_staged(bytes) : BudgetVerdict::granted;
  if (verdict == BudgetVerdict::granted) staged_ += bytes;
  return verdict;
}

void BudgetClaim::release_staged(std::uint64_t bytes) {
  bytes = std::min(bytes, staged_);
  staged_ -= bytes;
  if (budget_) budget_->release_staged(bytes);
}

// The valid_ test makes a repeated call do nothing. The releases need budget_, so the pointer is
// dropped only after them.
void BudgetClaim::reset() {
  if (!valid_) return;
  release_buffered(buffered_);
  release_staged(staged_);
  // holds_slot_ is set only along with a non-null budget, so budget_ needs no test here.
  if (holds_slot_) budget_->release_stream();
  budget_.reset();
  valid_ = false;
  holds_slot_ = false;
}

}  // namespace qel::business
