/*
 * Decides whether this process may write the store, and hands that right over without cutting off
 * running work. Two things must agree: the role with its drain flag, and the writer lock, whose
 * descriptor in lock_fd_ is -1 when not held. Role changes and lock moves happen under
 * lock_mutex_, while the request paths read atomics only. Each mutation is counted before it is
 * checked, and whichever comes last, the drain or the end of the final mutation, gives the lock
 * up. The _locked methods expect the caller to hold lock_mutex_.
 */
#include "system/runtime_control.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "protocol/action_facts.h"
#include "storage/durable_file.h"
#include "system/pid_lock_file.h"
#include "telemetry/mutex_lock.h"

namespace qel::system {

namespace {

std::int64_t to_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
      .count();
}

std::int64_t now_ns() { return to_ns(std::chrono::system_clock::now()); }

std::int64_t ns_to_ms(std::int64_t ns) { return ns / 1000000; }

}  // namespace

// An empty slot becomes "single", and a role other than "standby" or "draining" means active. No
// lock is taken until start() or a later call.
RuntimeControl::RuntimeControl(std::string slot, std::string slot_role,
                               std::string writer_lock_path, std::vector<StoreRoot> store_roots)
    : slot_(slot.empty() ? std::string("single") : std::move(slot)),
      writer_lock_path_(std::move(writer_lock_path)),
      started_at_(Clock::now()),
      role_(slot_role == "standby"    ? Role::Standby
            : slot_role == "draining" ? Role::Draining
                                      : Role::Active),
      root_locks_(std::move(store_roots)) {}

RuntimeControl::~RuntimeControl() { release_writer_lock(); }

// False only when an active process fails to get the lock; last_error() then says why. A standby
// or draining process starts without it.
bool RuntimeControl::start() {
  switch (role_.load()) {
    case Role::Active:
      return acquire_writer_lock();
    case Role::Draining:
      drain_flag_.store(true);
      return true;
    case Role::Standby:
      return true;
  }
  return true;
}

bool RuntimeControl::acquire_writer_lock() {
  telemetry::MutexLock guard(lock_mutex_);
  return acquire_locked();
}

bool RuntimeControl::acquire_locked() {
  // Already holding the lock is success, so promote() and resume() may call this in any state.
  if (lock_fd_.load() >= 0) return true;
  if (writer_lock_path_.empty()) {
    last_error_ = "writer_lock_path_empty";
    return false;
  }
  const std::filesystem::path parent =
      std::filesystem::path(writer_lock_path_).parent_path();
  std::error_code ec;
  if (parent.empty()) {
    // A bare file name such as "writer.lock" has no parent path and is refused here.
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    std::filesystem::create_directories(parent, ec);
  }
  if (ec) {
    last_error_ = "writer_lock_parent: " + ec.message();
    return false;
  }
  // The roots first: a second writer on the same store, however its paths
  // or its writer lock are spelt, is refused there, naming the root and the
  // holder.
  if (std::string refusal = root_locks_.acquire(); !refusal.empty()) {
    last_error_ = std::move(refusal);
    return false;
  }
  const PidLockAttempt attempt = lock_pid_file(writer_lock_path_);
  if (attempt.fd < 0) {
    // Without this a process refused the writer lock would keep the roots and block the real
    // writer's next attempt on them.
    root_locks_.release();
    last_error_ = writer_lock_refusal(attempt);
    return false;
  }
  const int fd = attempt.fd;
  lock_fd_.store(fd);
  last_error_.clear();
  return true;
}

// Tells three cases apart: the file could not be opened, flock failed for another reason, or a
// holder exists. Only the last adds the path, the roots it guards and, when known, the pid.
std::string RuntimeControl::writer_lock_refusal(const PidLockAttempt& attempt) const {
  if (!attempt.opened) return std::string("open writer lock: ") + std::strerror(attempt.error);
  std::string reason = std::string("writer lock busy: ") + std::strerror(attempt.error);
  if (!attempt.busy) return reason;
  reason += ": " + storage::quoted_path(writer_lock_path_);
  if (const std::string roots = root_locks_.named_roots(); !roots.empty()) {
    reason += ", the writer lock of " + roots + ",";
  }
  reason += " is held by another writer";
  if (!attempt.holder_pid.empty()) reason += " (pid " + attempt.holder_pid + ")";
  return reason;
}

void RuntimeControl::release_writer_lock() {
  telemetry::MutexLock guard(lock_mutex_);
  release_locked();
}

// The hook runs under lock_mutex_, so it must not wait for anything that needs that mutex, such as
// last_error() or the end of a request during a drain.
void RuntimeControl::set_release_hook(std::function<void()> hook) {
  telemetry::MutexLock guard(lock_mutex_);
  release_hook_ = std::move(hook);
}

// Holding the mutex keeps the lock from being released while `start` runs. Work that `start`
// leaves running afterwards is not covered, and `start` must not call methods here that take
// lock_mutex_ again.
bool RuntimeControl::run_while_writer(const std::function<void()>& start) {
  telemetry::MutexLock guard(lock_mutex_);
  if (lock_fd_.load() < 0) return false;
  start();
  return true;
}

// Does nothing when the lock is not held, so the hook runs once per release. lock_fd_ becomes -1
// before the file is unlocked, so mutations_allowed() already says no when another process can get
// in.
void RuntimeControl::release_locked() {
  if (lock_fd_.load() < 0) return;
  // Still the writer while the hook runs: what it waits for may finish
  // writing, and nothing of the next writer exists yet.
  if (release_hook_) release_hook_();
  // The reverse of taking them: whoever takes the roots next finds the
  // writer lock free too.
  unlock_pid_file(lock_fd_.exchange(-1));
  root_locks_.release();
}

void RuntimeControl::release_lock_if_drained() {
  if (!draining_now()) return;  // cheap exit for the common case
  telemetry::MutexLock guard(lock_mutex_);
  // Checked again under the mutex: a promote or resume may have ended the
  // drain since, and then the lock it holds must stay.
  if (draining_now() && active_mutations_.load() == 0) release_locked();
}

// With two mutations running, the lock stays here; the first end leaves one and keeps it, the
// second leaves none and releases it through end_counts(). The inner scope ends first because
// release_lock_if_drained() takes the same mutex.
void RuntimeControl::begin_drain() {
  {
    telemetry::MutexLock guard(lock_mutex_);
    role_.store(Role::Draining);
    drain_flag_.store(true);
    drain_started_at_ns_.store(now_ns());
  }
  release_lock_if_drained();
}

// The flag is set before the drain, so a promote() or resume() that gets the mutex later is
// refused. One that got it earlier is undone by begin_drain().
void RuntimeControl::begin_stop() {
  {
    telemetry::MutexLock guard(lock_mutex_);
    stopping_.store(true);
  }
  begin_drain();
}

// Works from any role. On failure the role and drain flag stay as they were.
bool RuntimeControl::promote() {
  telemetry::MutexLock guard(lock_mutex_);
  if (stopping_.load()) return false;
  if (!acquire_and_prepare_locked()) return false;
  // The role goes first: until the flag is cleared too, draining_now() still answers yes and no
  // mutation is admitted.
  role_.store(Role::Active);
  drain_flag_.store(false);
  promoted_at_ns_.store(now_ns());
  return true;
}

bool RuntimeControl::acquire_and_prepare_locked() {
  // A process that kept the lock has nothing of another writer to clear;
  // one that gave it up, even for a moment, may find anything.
  const bool lock_was_held = lock_fd_.load() >= 0;
  if (!acquire_locked()) return false;
  return lock_was_held || prepare_locked();
}

// Runs with the lock already held, so no other writer changes the store meanwhile. With no
// preparation set it succeeds.
bool RuntimeControl::prepare_locked() {
  if (!promote_preparation_) return true;
  try {
    promote_preparation_();
    return true;
  } catch (const std::exception& e) {
    // Not fit to write: the lock goes back for another process to take.
    release_locked();
    last_error_ = std::string("promote preparation failed: ") + e.what();
    return false;
  }
}

// Ends a drain but leaves a standby alone; only promote() activates one. If the lock cannot be
// had, the process goes on draining.
void RuntimeControl::resume() {
  telemetry::MutexLock guard(lock_mutex_);
  if (role_.load() == Role::Standby || stopping_.load()) return;
  if (!acquire_and_prepare_locked()) return;
  role_.store(Role::Active);
  drain_flag_.store(false);
}

// Both are asked because a process constructed as draining has the role before start() sets the
// flag.
bool RuntimeControl::draining_now() const {
  return drain_flag_.load() || role_.load() == Role::Draining;
}

bool RuntimeControl::mutations_allowed() const {
  return role_.load() == Role::Active && !drain_flag_.load() && lock_fd_.load() >= 0;
}

// Leaves the lock out, so it is also true for an active process whose start() failed to get it.
// Use mutations_allowed() before writing.
bool RuntimeControl::is_active_writer() const {
  return role_.load() == Role::Active && !drain_flag_.load();
}

bool RuntimeControl::is_standby() const { return role_.load() == Role::Standby; }

bool RuntimeControl::is_draining() const { return draining_now(); }

bool RuntimeControl::holds_writer_lock() const { return lock_fd_.load() >= 0; }

bool RuntimeControl::accepting() const { return !draining_now(); }

bool RuntimeControl::ready_active(bool serving) const {
  return serving && mutations_allowed();
}

bool RuntimeControl::ready_standby(bool serving) const {
  return serving && role_.load() == Role::Standby && lock_fd_.load() < 0;
}

bool RuntimeControl::is_mutating_action(protocol::MessageType type) {
  return protocol::action_facts(type).mutating;
}

// An answer for this moment only: it counts nothing, so the lock may go right after.
// try_start_request() is the form that keeps it.
bool RuntimeControl::admits(protocol::MessageType type) const {
  return !is_mutating_action(type) || mutations_allowed();
}

void RuntimeControl::on_request_start(protocol::MessageType type) {
  active_requests_.fetch_add(1);
  if (is_mutating_action(type)) active_mutations_.fetch_add(1);
}

void RuntimeControl::on_request_end(protocol::MessageType type) {
  end_counts(is_mutating_action(type));
}

void RuntimeControl::on_binary_start() {
  active_requests_.fetch_add(1);
  active_mutations_.fetch_add(1);
}

void RuntimeControl::on_binary_end() { end_counts(true); }

// The mutation must be uncounted before the release check, or the last one would see itself and
// the lock would never be given up.
void RuntimeControl::end_counts(bool mutation) {
  if (mutation) active_mutations_.fetch_sub(1);
  active_requests_.fetch_sub(1);
  release_lock_if_drained();
}

// Requests that do not mutate are admitted even during a drain. The returned token owns no memory:
// its deleter ends the request when the last copy goes, so this object must outlive every token.
std::shared_ptr<void> RuntimeControl::try_start_request(protocol::MessageType type) {
  const bool mutation = is_mutating_action(type);
  // Count first, check second: a concurrent begin_drain either sees this
  // mutation and keeps the lock, or this check sees the drain and refuses.
  on_request_start(type);
  if (mutation && !mutations_allowed()) {
    // Goes through end_counts() rather than a plain decrement: a drain may have kept the lock
    // because of this brief count, and then this call has to release it.
    end_counts(true);
    return nullptr;
  }
  return std::shared_ptr<void>(this, [type](RuntimeControl* self) {
    self->on_request_end(type);
  });
}

std::shared_ptr<void> RuntimeControl::try_start_binary() { return try_start_mutation(); }

std::shared_ptr<void> RuntimeControl::try_start_mutation() {
  on_binary_start();
  if (!mutations_allowed()) {
    end_counts(true);
    return nullptr;
  }
  return std::shared_ptr<void>(this, [](RuntimeControl* self) { self->on_binary_end(); });
}

std::string RuntimeControl::state() const {
  switch (role_.load()) {
    case Role::Active:
      return "active";
    case Role::Standby:
      return "standby";
    case Role::Draining:
      return "draining";
  }
  return "active";
}

std::string RuntimeControl::last_error() const {
  telemetry::MutexLock guard(lock_mutex_);
  return last_error_;
}

std::string RuntimeControl::drain_state() const {
  return drain_flag_.load() ? std::string("draining") : state();
}

// Takes lock_mutex_ through last_error(), so it must not be called with that mutex held. The
// atomics are read one by one, so the fields may come from slightly different moments.
nlohmann::json RuntimeControl::status_json(std::uint32_t active_connections,
                                           std::uint32_t file_pool_pending) const {
  nlohmann::json status = nlohmann::json::object();
  status["slot"] = slot_;
  status["slot_role"] = state();
  status["drain_state"] = drain_state();
  status["writer_lock_path"] = writer_lock_path_;
  status["writer_locked"] = holds_writer_lock();
  status["active_connections"] = active_connections;
  status["active_requests"] = active_requests_.load();
  status["active_mutations"] = active_mutations_.load();
  status["file_pool_pending"] = file_pool_pending;
  status["started_at_ms"] = ns_to_ms(to_ns(started_at_));
  // Zero means no drain has begun, and the key is left out. The time stays after a later promote
  // or resume.
  if (const auto drain_ns = drain_started_at_ns_.load(); drain_ns != 0) {
    status["drain_started_at_ms"] = ns_to_ms(drain_ns);
  }
  if (const auto promoted_ns = promoted_at_ns_.load(); promoted_ns != 0) {
    status["promoted_at_ms"] = ns_to_ms(promoted_ns);
  }
  if (std::string error = last_error(); !error.empty()) status["last_error"] = error;
  return status;
}

}  // namespace qel::system
