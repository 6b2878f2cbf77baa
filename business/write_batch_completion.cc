/*
 * Ends a write batch with a single reply, whichever of the success, error or timer paths gets
 * there first. Entries come in through complete_after_quorum or directly through send_complete,
 * which counts them down and replies at the last one. send_error and on_timeout instead swap the
 * phase to done and act only if it was not done before; the phase they swapped out tells them
 * whether the staging files may still be removed. arm_timer needs the object to be owned by a
 * shared_ptr, and begin_commit has to succeed before the entries can lead to a success reply,
 * which is sent only out of the commit phase.
 */
#include "business/write_batch_completion.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "business/reply_text.h"
#include "protocol/error_response.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {
namespace {

using nlohmann::json;
using protocol::ErrorCode;

// A missing key, a value that is not a string, or details that are not an object all give
// "unknown", so the log line keeps its reason and phase fields whatever the caller passed.
std::string string_or_unknown(const json& details, const char* key) {
  if (details.is_object()) {
    const auto member = details.find(key);
    if (member != details.end() && member->is_string()) return member->get<std::string>();
  }
  return "unknown";
}

}  // namespace

// Filled by position, so the values must follow the field order of WriteBatchTexts; the four flags
// at the end are timeout_counts_items, relay_start_logs_bytes, relay_failure_retryable_reason and
// logs_each_finished_write. A completion keeps a reference to its table, not a copy, so the table
// has to outlive the batches that use it.
const WriteBatchTexts kBinaryChunksTexts{
    "binary_chunks",
    "write_batch_finish: ",
    "write_batch_complete sent",
    "write_batch_finish timeout",
    "write_batch_finish_timeout",
    true,
    false,
    true,
    true,
};

// Each of the four flags is the opposite of its value in kBinaryChunksTexts; a timeout reply in
// this mode therefore has no "items" member.
const WriteBatchTexts kJsonB64Texts{
    "json_b64",
    "write_batch json_b64 ",
    "write_batch json_b64 complete sent",
    "write_batch json_b64 timeout",
    "write_batch_json_b64_timeout",
    false,
    true,
    false,
    false,
};

void log_write_batch_line(const std::string& line) {
  telemetry::write_capped_stderr_line("write_batch", line);
}

WriteBatchCompletion::WriteBatchCompletion(boost::asio::io_context& io_ctx,
                                           std::shared_ptr<Request> session,
                                           std::string batch_id, std::string protocol,
                                           const WriteBatchTexts& texts, std::uint64_t items,
                                           std::uint64_t total_bytes, std::uint32_t timeout_ms,
                                           std::shared_ptr<WriteBatchStaging> staging,
                                           BudgetClaim claim)
    : session_(std::move(session)),
      batch_id_(std::move(batch_id)),
      protocol_(std::move(protocol)),
      texts_(texts),
      items_(items),
      total_bytes_(total_bytes),
      timeout_ms_(timeout_ms),
      staging_(std::move(staging)),
      remaining_(items),
      claim_(std::move(claim)),
      timer_strand_(boost::asio::make_strand(io_ctx)),
      timer_(timer_strand_) {}

void WriteBatchCompletion::arm_timer() {
  timer_.expires_after(std::chrono::milliseconds(timeout_ms_));
  // The wait holds a shared_ptr, which keeps the completion alive until the timer fires or is
  // cancelled. The timer was built on timer_strand_, so on_timeout runs there too.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->on_timeout(ec);
  });
}

void WriteBatchCompletion::cancel_timer() {
  // Posted rather than called directly: the caller may be on any thread, and one timer object must
  // not be used from two threads at once.
  boost::asio::post(timer_strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

bool WriteBatchCompletion::begin_commit() {
  Phase expected = Phase::relay_validate;
  return phase_.compare_exchange_strong(expected, Phase::commit);
}

void WriteBatchCompletion::send_complete(json entry) {
  telemetry::MutexLock lock(results_mutex_);
  if (is_done()) return;
  results_.push_back(std::move(entry));
  // fetch_sub returns the count before the decrement: with 3 items the calls see 3, 2 and 1, and
  // only the one that sees 1 goes on to reply.
  if (remaining_.fetch_sub(1) != 1) return;
  Phase expected = Phase::commit;
  // The timer or an error can end the batch after the is_done test above, since neither takes the
  // lock to change the phase. The exchange then fails and no second reply goes out.
  if (!phase_.compare_exchange_strong(expected, Phase::done)) return;
  cancel_timer();
  // Every write has called back: the batch holds nothing more, and the
  // client may open its next one as soon as it reads this reply.
  claim_.reset();
  const json reply = {{"action", "write_batch_complete"}, {"batch_id", batch_id_},
                      {"status", "ok"},                   {"protocol", protocol_},
                      {"atomicity", "per_block"},         {"results", results_}};
  log_write_batch_line(std::string(texts_.complete_prefix) + " status=ok batch_id=" + batch_id_ +
                       " results=" + std::to_string(results_.size()));
  session_->reply(reply);
}

void WriteBatchCompletion::send_error(ErrorCode code, json details) {
  const Phase before = phase_.exchange(Phase::done);
  if (before == Phase::done) return;
  cancel_timer();
  if (before == Phase::relay_validate && staging_) staging_->remove_all();
  send_error_reply(code, details);
}

void WriteBatchCompletion::send_error_reply(ErrorCode code, const json& details) {
  // The line is built from the details as given, before make_complete_error adds a default reason,
  // so it can say "unknown" where the reply names one.
  log_write_batch_line(std::string(texts_.complete_prefix) + " status=error batch_id=" +
                       batch_id_ + " reason=" + string_or_unknown(details, "reason") +
                       " phase=" + string_or_unknown(details, "phase"));
  session_->refuse(code, make_complete_error(code, batch_id_, protocol_, details));
}

// A failed quorum turns the entry into a failure whose details are forced to be an object with a
// reason. When the quorum is fine but replication is null, the entry goes on unchanged, even if
// accepted is set.
void WriteBatchCompletion::complete_after_quorum(json entry, const QuorumWaitOutcome& outcome) {
  if (!outcome.ok) {
    entry["success"] = false;
    entry["error"] = std::string(protocol::error_code_name(outcome.code));
    entry["error_details"] = outcome.details;
    if (!entry["error_details"].is_object()) entry["error_details"] = json::object();
    if (!entry["error_details"].contains("reason")) {
      entry["error_details"]["reason"] = protocol::default_error_reason(outcome.code);
    }
  } else if (!outcome.replication.is_null()) {
    entry["replication"] = outcome.replication;
    if (outcome.accepted) entry["status"] = "accepted";
  }
  send_complete(std::move(entry));
}

void WriteBatchCompletion::on_timeout(const boost::system::error_code& ec) {
  // A cancelled wait arrives with ec set. A timer that had already expired when the cancel ran
  // still arrives with ec clear, which is why the phase is tested as well.
  if (ec) return;
  const Phase before = phase_.exchange(Phase::done);
  if (before == Phase::done) return;
  const bool committing = before == Phase::commit;
  // Before the commit nothing was handed to the store: every file is ours.
  if (!committing && staging_) staging_->remove_all();
  const std::string phase = committing ? "commit" : "relay_validate";
  log_write_batch_line(std::string(texts_.timeout_prefix) + " batch_id=" + batch_id_ +
                       " phase=" + phase + " timeout_ms=" + std::to_string(timeout_ms_));
  json details = {{"reason", texts_.timeout_reason},
                  {"phase", phase},
                  {"retryable", true},
                  {"retryable_reason", "timeout_before_write_batch_complete"},
                  {"timeout_ms", timeout_ms_},
                  {"pending_items", remaining_.load()},
                  {"bytes", total_bytes_}};
  if (texts_.timeout_counts_items) details["items"] = items_;
  if (committing) {
    // What the client cannot tell otherwise: how far the commit got.
    telemetry::MutexLock lock(results_mutex_);
    details["recorded_items"] = results_.size();
    details["started_items"] = started_.load();
  }
  send_error_reply(ErrorCode::SERVICE_UNAVAILABLE, details);
}

json WriteBatchCompletion::make_complete_error(ErrorCode code, const std::string& batch_id,
                                               const std::string& protocol,
                                               const json& details) {
  // Every refusal says why.
  json said = details.is_null() ? json::object() : details;
  // Details that are neither null nor an object pass through as they are, since a reason can only
  // be added to an object.
  if (said.is_object() && !said.contains("reason")) {
    said["reason"] = protocol::default_error_reason(code);
  }
  // The details are copied here and moved only into "error_details" below, so both members carry
  // the same content.
  json error = {{"code", std::string(protocol::error_code_name(code))},
                {"message", std::string(protocol::error_code_message(code))},
                {"details", said}};
  return {{"action", "write_batch_complete"},
          {"batch_id", batch_id},
          {"status", "error"},
          {"protocol", protocol},
          {"atomicity", "per_block"},
          {"error", std::move(error)},
          {"error_details", std::move(said)}};
}

std::uint32_t WriteBatchCompletion::finish_timer_ms(std::uint32_t read_timeout_ms,
                                                    std::uint32_t max_retries, bool strict_quorum,
                                                    std::uint32_t quorum_write_timeout_ms) {
  // Widened before the addition, so that retries + 1 cannot wrap to 0 at the largest 32-bit value.
  const std::uint64_t retries = max_retries;
  const std::uint64_t quorum = strict_quorum ? quorum_write_timeout_ms : 0;
  const std::uint64_t relay = (retries + 1) * std::max<std::uint64_t>(read_timeout_ms, 1);
  // The sum of delays that grow by 500 ms per retry. With 2 retries, a 3000 ms read timeout and no
  // strict quorum: relay 3 x 3000 = 9000, delays 500 + 1000 = 1500, plus 5000 gives 15500 ms. A
  // read timeout of 10000 would give 36500, which is held to 25000.
  const std::uint64_t retry_delays = 500 * retries * (retries + 1) / 2;
  const std::uint64_t sum = quorum + relay + retry_delays + 5000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(sum, 5000, 25000));
}

}  // namespace qel::business
