#pragma once

// The end of one finishing write batch: exactly one "write_batch_complete"
// reply, status "ok" once every item has its result entry, or status
// "error" from a relay failure, an exception or the finish timer, whichever
// comes first.
//
// The batch moves through three phases in one atomic value:
//   relay_validate -> commit -> done, or relay_validate -> done.
// The relay callback enters "commit" (begin_commit) and the timer or an
// error enters "done" by one atomic step each, so exactly one side wins:
// when the timer wins before the commit, no item is written and the staging
// files go at once; when the commit wins, the timer can only answer the
// commit phase and never removes a file the store may be reading.
//
// Held by shared pointer by every callback of the batch (relay, store,
// quorum, timer); it holds the session of the request that finishes the
// batch, whose reply it sends. Thread-safe: callbacks arrive on any I/O
// thread. `results_mutex_` guards the entries and the sending of the
// success reply; the timer lives on its own strand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "business/commit_quorum_wait.h"
#include "business/session_budget.h"
#include "business/write_batch_staging.h"
#include "protocol/error_code.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "business/request.h"

namespace qel::business {

// How one transfer mode words its log lines and its timeout.
struct WriteBatchTexts {
  const char* billing_source;    // source of the billing checks
  const char* step_prefix;       // relay and commit lines
  const char* complete_prefix;   // the final reply's line
  const char* timeout_prefix;    // the timer's line
  const char* timeout_reason;    // "reason" of the timeout reply
  bool timeout_counts_items;     // "items" in the timeout reply
  bool relay_start_logs_bytes;
  bool relay_failure_retryable_reason;
  bool logs_each_finished_write;
};

extern const WriteBatchTexts kBinaryChunksTexts;
extern const WriteBatchTexts kJsonB64Texts;

// telemetry::write_stderr_line: one line on standard error, its outside
// values escaped, written whole and flushed.
void log_write_batch_line(const std::string& line);

class WriteBatchCompletion : public std::enable_shared_from_this<WriteBatchCompletion> {
 public:
  enum class Phase : std::uint8_t { relay_validate, commit, done };

  // `staging` may be null (inline data); `items` is the number of entries
  // the success reply waits for. `claim` is the batch's share of the
  // connection's budget: given back with the success reply (every write has
  // finished then), else when the last callback lets go. io_ctx must
  // outlive the completion.
  WriteBatchCompletion(boost::asio::io_context& io_ctx,
                       std::shared_ptr<Request> session, std::string batch_id,
                       std::string protocol, const WriteBatchTexts& texts, std::uint64_t items,
                       std::uint64_t total_bytes, std::uint32_t timeout_ms,
                       std::shared_ptr<WriteBatchStaging> staging, BudgetClaim claim = {});
  WriteBatchCompletion(const WriteBatchCompletion&) = delete;
  WriteBatchCompletion& operator=(const WriteBatchCompletion&) = delete;

  // Arms the finish timer once, before the relay validation starts.
  void arm_timer();

  // relay_validate -> commit. False when the timer or an error has already
  // answered: then nothing may be written.
  bool begin_commit();
  bool is_done() const { return phase_.load() == Phase::done; }
  // Counts one write handed to the store (for a commit-phase timeout).
  void note_write_started() { started_.fetch_add(1); }

  // Records one item's final entry; the last one sends the success reply.
  // Dropped once the batch is done.
  void send_complete(nlohmann::json entry);
  // Sends the error reply when this call ends the batch; otherwise nothing.
  // Ending it before the commit removes the staging files.
  void send_error(protocol::ErrorCode code, nlohmann::json details);
  // Completes a written item's entry with its quorum outcome ("success"
  // false with "error"/"error_details", or "replication" and "status"
  // "accepted"), then send_complete.
  void complete_after_quorum(nlohmann::json entry, const QuorumWaitOutcome& outcome);

  const std::string& batch_id() const { return batch_id_; }
  const std::string& protocol() const { return protocol_; }
  const WriteBatchTexts& texts() const { return texts_; }
  std::uint64_t items() const { return items_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint32_t timeout_ms() const { return timeout_ms_; }

  // The error envelope: "action" "write_batch_complete", "batch_id",
  // "status" "error", "protocol", "atomicity" "per_block", "error" {"code",
  // "message", "details" unless null} and "error_details" ({} for null).
  static nlohmann::json make_complete_error(protocol::ErrorCode code, const std::string& batch_id,
                                            const std::string& protocol,
                                            const nlohmann::json& details);

  // The finish timer in ms: strict quorum's write timeout (when strict) +
  // (retries + 1) x read timeout (at least 1) + 250 x retries x (retries + 1)
  // + 5000, held within [5000, 25000].
  static std::uint32_t finish_timer_ms(std::uint32_t read_timeout_ms, std::uint32_t max_retries,
                                       bool strict_quorum, std::uint32_t quorum_write_timeout_ms);

 private:
  void on_timeout(const boost::system::error_code& ec);
  void cancel_timer();
  void send_error_reply(protocol::ErrorCode code, const nlohmann::json& details);

  // Set at construction.
  const std::shared_ptr<Request> session_;
  const std::string batch_id_;
  const std::string protocol_;
  const WriteBatchTexts& texts_;
  const std::uint64_t items_;
  const std::uint64_t total_bytes_;
  const std::uint32_t timeout_ms_;
  const std::shared_ptr<WriteBatchStaging> staging_;

  std::atomic<Phase> phase_{Phase::relay_validate};
  std::atomic<std::uint64_t> remaining_;
  std::atomic<std::uint64_t> started_{0};
  telemetry::Mutex results_mutex_;
  nlohmann::json results_ GUARDED_BY(results_mutex_) = nlohmann::json::array();
  BudgetClaim claim_ GUARDED_BY(results_mutex_);
  boost::asio::strand<boost::asio::io_context::executor_type> timer_strand_;
  boost::asio::steady_timer timer_;  // used on timer_strand_ after arming
};

}  // namespace qel::business
