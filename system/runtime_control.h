#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/message_type.h"
#include "system/pid_lock_file.h"
#include "system/root_locks.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::system {

// The node's runtime role within its slot ("active", "standby" or
// "draining"), its writer lock (an exclusive flock on one file, so at most
// one process per lock path writes) and the gate on mutating actions, with
// the counts of requests in flight.
//
// Every operation is thread-safe and none throws on its own. `lock_mutex_`
// guards the lock descriptor, last_error and every role change, so a drain
// that releases the lock can never undo a promote or resume that raced it.
// Readers (admits, predicates, status) take no lock but the role and the
// drain flag are atomics; a mutating admission is counted before it is
// checked, so a drain never sees zero mutations while one is being admitted.
class RuntimeControl {
 public:
  // Empty slot -> "single". Role "standby"/"draining" (exact bytes) is kept;
  // anything else means "active". Nothing is locked until start(). Each of
  // `store_roots` is locked with the writer lock (root_locks.h).
  RuntimeControl(std::string slot, std::string slot_role, std::string writer_lock_path,
                 std::vector<StoreRoot> store_roots = {});
  ~RuntimeControl();  // releases the writer lock

  RuntimeControl(const RuntimeControl&) = delete;
  RuntimeControl& operator=(const RuntimeControl&) = delete;

  // "active": takes the writer lock (false + last_error() on failure);
  // "draining": sets the drain flag; "standby": nothing. Call once, at start.
  bool start();

  // Writer lock. acquire returns true at once when already held; otherwise
  // creates the parent directories, takes the store roots' locks, then opens
  // the writer lock (0660, close-on-exec), flocks it without waiting and
  // writes its pid into it (pid_lock_file.h); the roots' locks go with the
  // writer lock, just after it. Failure leaves last_error():
  // "writer_lock_path_empty", "writer_lock_parent: <msg>", a root's refusal
  // (root_locks.h: `store root busy: storage.data_dir "var/data" is held by
  // another writer (pid 4242)`), "open writer lock: <errno text>" or
  // "writer lock busy: <errno text>", which for a lock another process
  // holds goes on `: "<path>", the writer lock of storage.data_dir "..." and
  // storage.blocks_dir "...", is held by another writer (pid 4242)`; nothing
  // is then held. A success clears last_error().
  bool acquire_writer_lock() EXCLUDES(lock_mutex_);
  void release_writer_lock() EXCLUDES(lock_mutex_);
  // Releases the lock when draining and no mutation is in flight.
  void release_lock_if_drained() EXCLUDES(lock_mutex_);

  // Role changes. begin_drain: state "draining" + drain flag, lock released
  // once no mutation is in flight. promote: take the lock (unless held), then
  // "active" and the flag cleared; false (role untouched) when the lock is not
  // obtainable. resume: cancels a drain (nothing in standby), taking the lock
  // again when needed; on failure only last_error() changes.
  void begin_drain() EXCLUDES(lock_mutex_);
  bool promote() EXCLUDES(lock_mutex_);
  void resume() EXCLUDES(lock_mutex_);
  // The process is stopping: begin_drain, and from now on promote() and
  // resume() refuse (last_error() untouched). A stop is final.
  void begin_stop() EXCLUDES(lock_mutex_);
  bool is_stopping() const { return stopping_.load(); }
  // Runs whenever promote() or resume() takes the writer lock this process
  // did not hold a moment before, before the role turns active, so no
  // mutation of this process can start meanwhile (it clears what an earlier
  // writer left behind). A process that kept the lock throughout skips it.
  // Set before anything can promote; called under the role lock, so it must
  // not call back here. A std::exception out of it fails the step: the lock
  // is released, the role stays as it was (standby or draining) and
  // last_error() says "promote preparation failed: " and the reason.
  void set_promote_preparation(std::function<void()> prepare) {
    promote_preparation_ = std::move(prepare);
  }
  // Runs just before the writer lock is given up (drain, a failed
  // preparation, release_writer_lock, destruction), on whichever thread
  // gives it up, under the role lock: it must stop and wait for whatever of
  // this process still writes the store's files, and must not call back
  // here. An empty hook clears it (before whatever it names goes away).
  void set_release_hook(std::function<void()> hook) EXCLUDES(lock_mutex_);
  // Runs `start` only while this process holds the writer lock, under the
  // role lock: no drain can release the lock between the check and the
  // start, so whatever `start` begins is there for the release hook to stop.
  // Returns whether it ran. `start` must not call back here.
  bool run_while_writer(const std::function<void()>& start) EXCLUDES(lock_mutex_);

  bool is_active_writer() const;   // "active" and no drain flag
  bool is_standby() const;
  bool is_draining() const;        // drain flag or state "draining"
  bool holds_writer_lock() const;
  bool accepting() const;          // !is_draining()
  bool ready_active(bool serving) const;
  bool ready_standby(bool serving) const;
  // True for every non-mutating type; a mutating one needs "active", no drain
  // flag and the lock held. Costs no lock.
  bool admits(protocol::MessageType type) const;
  // The action table's "mutating" fact.
  static bool is_mutating_action(protocol::MessageType type);

  // In-flight counts. Every start must be paired with exactly one end.
  void on_request_start(protocol::MessageType type);
  void on_request_end(protocol::MessageType type);
  void on_binary_start();
  void on_binary_end();

  // A held in-flight count: released (and the drain check run) when the last
  // copy of the token is dropped. Both return null when refused, counting
  // nothing. This object must outlive every token.
  // `try_start_request`: admits() and on_request_start() as one step.
  std::shared_ptr<void> try_start_request(protocol::MessageType type);
  // `try_start_binary`: a binary chunk frame, gated as "write_batch".
  std::shared_ptr<void> try_start_binary();
  // `try_start_mutation`: work that may write although its action is not a
  // mutating one (a deep scrub can quarantine a manifest), gated and counted
  // as a mutation.
  std::shared_ptr<void> try_start_mutation();

  const std::string& slot() const { return slot_; }
  std::string state() const;
  const std::string& writer_lock_path() const { return writer_lock_path_; }
  std::string last_error() const EXCLUDES(lock_mutex_);
  std::string drain_state() const;
  std::uint32_t active_requests() const { return active_requests_.load(); }
  std::uint32_t active_mutations() const { return active_mutations_.load(); }

  // slot, slot_role, drain_state, writer_lock_path, writer_locked,
  // active_connections, active_requests, active_mutations, file_pool_pending,
  // started_at_ms; drain_started_at_ms / promoted_at_ms / last_error when set.
  nlohmann::json status_json(std::uint32_t active_connections,
                             std::uint32_t file_pool_pending) const;

 private:
  enum class Role : std::uint8_t { Active, Standby, Draining };
  using Clock = std::chrono::system_clock;

  bool acquire_locked() REQUIRES(lock_mutex_);
  std::string writer_lock_refusal(const PidLockAttempt& attempt) const REQUIRES(lock_mutex_);
  // Takes the lock and, when it was not held a moment before, runs
  // promote_preparation_; false (lock not held, last_error set) otherwise.
  bool acquire_and_prepare_locked() REQUIRES(lock_mutex_);
  // Runs promote_preparation_ after the lock was taken; on an exception
  // releases the lock and returns false.
  bool prepare_locked() REQUIRES(lock_mutex_);
  void release_locked() REQUIRES(lock_mutex_);
  bool draining_now() const;
  bool mutations_allowed() const;
  void end_counts(bool mutation);

  // Set at construction, never changed.
  const std::string slot_;
  const std::string writer_lock_path_;
  const Clock::time_point started_at_;

  mutable telemetry::Mutex lock_mutex_;
  std::string last_error_ GUARDED_BY(lock_mutex_);
  std::atomic<int> lock_fd_{-1};           // written under lock_mutex_
  std::atomic<Role> role_;                 // written under lock_mutex_
  std::atomic<bool> drain_flag_{false};    // written under lock_mutex_
  std::atomic<bool> stopping_{false};      // written under lock_mutex_
  std::atomic<std::int64_t> drain_started_at_ns_{0};
  std::atomic<std::int64_t> promoted_at_ns_{0};
  std::atomic<std::uint32_t> active_requests_{0};
  std::atomic<std::uint32_t> active_mutations_{0};
  std::function<void()> promote_preparation_;  // set before use, then only read
  std::function<void()> release_hook_ GUARDED_BY(lock_mutex_);
  RootLocks root_locks_ GUARDED_BY(lock_mutex_);
};

}  // namespace qel::system
