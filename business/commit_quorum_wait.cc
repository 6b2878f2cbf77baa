/*
 * Delays the completion of a write until enough cluster nodes have acknowledged its commit,
 * learning of the acknowledgements by polling a JSON file named after the commit.
 * send_after_quorum wraps the caller's reply in a callback and passes it to
 * wait_for_commit_quorum, which either completes at once or starts a QuorumWait. That object
 * alternates between reading the file and sleeping on a timer, and ends with a success report or
 * with what make_quorum_timeout_outcome builds. The file is only read here, never written, and
 * waits share nothing but the io_context and the configuration they refer to.
 */
#include "business/commit_quorum_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "business/reply_text.h"
#include "json_input/bounded_json.h"

namespace qel::business {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both switches and the commit's own policy must agree; if one of them does not, the wait
// completes at once without a replication report.
bool quorum_applies(const StorageSyncConfig& storage_sync, const storage::CommitInfo& commit) {
  return storage_sync.enabled && storage_sync.quorum.strict_enabled &&
         (commit.replication_policy == "strict_quorum" || commit.replication_policy == "strict");
}

// "applied_acks" as a signed 32-bit count: fractions cut toward zero, values
// beyond the range held at its ends, booleans as 1/0; anything else 1.
std::int64_t applied_acks_of(const json& acks) {
  // A double holds each 32-bit integer exactly, so clamping to these bounds first keeps the later
  // cast defined: 3.9 becomes 3 and 5e9 becomes 2147483647.
  constexpr auto kMin = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr auto kMax = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  auto member = acks.find("applied_acks");
  // A missing file arrives here as an empty object and so counts as 1. That can't pass for a
  // quorum, because required_quorum_acks asks for at least 2 once the cluster has two nodes.
  if (member == acks.end()) return 1;
  if (member->is_boolean()) return member->get<bool>() ? 1 : 0;
  if (member->is_number()) {
    const double value = std::trunc(member->get<double>());
    return static_cast<std::int64_t>(std::clamp(value, kMin, kMax));
  }
  return 1;
}

// An error status vetoes the quorum even when the count is high enough. It does not end the wait:
// polling goes on, and a later version of the file can still succeed.
bool acks_status_is_error(const json& acks) {
  auto status = acks.find("status");
  return status != acks.end() && status->is_string() && status->get<std::string>() == "error";
}

// One running wait. The first poll runs inside wait_for_commit_quorum; each
// later one from the timer, whose pending wait holds the state. Polls never
// overlap, since each arms the next timer as its last step.
class QuorumWait : public std::enable_shared_from_this<QuorumWait> {
 public:
  QuorumWait(boost::asio::io_context& io_ctx, const StorageSyncConfig& storage_sync,
             const StorageConfig& storage, storage::CommitInfo commit,
             QuorumWaitCallback completion)
      : io_ctx_(io_ctx),
        storage_sync_(storage_sync),
        storage_(storage),
        commit_(std::move(commit)),
        deadline_(Clock::now() +
                  std::chrono::milliseconds(storage_sync.quorum.write_timeout_ms)),
        timer_(std::make_shared<boost::asio::steady_timer>(io_ctx_)),
        completion_(std::move(completion)) {}

  // Tests for the quorum before the deadline, so acknowledgements that arrive late still win if
  // this poll sees them. With a timeout of 0 there is one poll and then the timeout outcome.
  void poll_commit_quorum() {
    const json acks = load_quorum_acks(storage_, commit_.commit_id);
    const std::int64_t applied = applied_acks_of(acks);
    const std::int64_t required = required_quorum_acks(storage_sync_);
    if (applied >= required && !acks_status_is_error(acks)) {
      QuorumWaitOutcome outcome;
      outcome.ok = true;
      outcome.replication = {
          {"policy", "strict_quorum"},
          {"required_acks", required},
          {"applied_acks", applied},
          {"peers", acks.contains("peers") ? acks["peers"] : json::object()},
      };
      return deliver(std::move(outcome));
    }
    if (Clock::now() < deadline_) {
      // The full interval is used even when the deadline is nearer. With a 120 ms timeout the
      // polls fall at about 0, 50, 100 and 150 ms, so the timeout is reported near 150 ms.
      timer_->expires_at(Clock::now() + std::chrono::milliseconds(kQuorumPollIntervalMs));
      // Once wait_for_commit_quorum has returned, this captured pointer is the only owner of the
      // object; capturing plain `this` would leave the handler with a destroyed wait.
      timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_poll_timer(ec);
      });
      return;
    }
    deliver(make_quorum_timeout_outcome(storage_sync_, storage_, commit_.commit_id));
  }

 private:
  void on_poll_timer(const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the wait ends without an outcome
    poll_commit_quorum();
  }

  void deliver(QuorumWaitOutcome outcome) {
    // Moved out so that what the callback captures is released with it.
    QuorumWaitCallback completion = std::move(completion_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly for
    // the test below to hold on a second call.
    completion_ = nullptr;
    if (completion) completion(std::move(outcome));
  }

  boost::asio::io_context& io_ctx_;
  const StorageSyncConfig& storage_sync_;
  const StorageConfig& storage_;
  const storage::CommitInfo commit_;
  const Clock::time_point deadline_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  QuorumWaitCallback completion_;
};

}  // namespace

json load_quorum_acks(const StorageConfig& storage, const std::string& commit_id) {
  const std::filesystem::path path = std::filesystem::path(storage.data_dir) / "sync" /
                                     "quorum_acks" / (commit_id + ".json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it passes the next check and goes
  // to the parser as an empty string.
  text << in.rdbuf();
  if (in.bad()) return json::object();
  json parsed = json_input::parse_bounded_json(text.str());
  // Text that doesn't parse, such as a file caught half written, reads as no acknowledgements; the
  // next poll simply tries again.
  if (parsed.is_discarded() || !parsed.is_object()) return json::object();
  return parsed;
}

std::uint32_t quorum_cluster_size(const StorageSyncConfig& storage_sync) {
  // Starts at 1 for the local node, which is not looked up in `peers`.
  std::uint64_t nodes = 1;
  for (const auto& peer : storage_sync.peers) {
    if (peer.role == "active") ++nodes;
  }
  // The configured minimum keeps a short peer list from lowering the quorum: with one active peer
  // and a minimum of 3, the size is 3 and 2 acknowledgements are needed.
  nodes = std::max<std::uint64_t>(nodes, storage_sync.quorum.minimum_cluster_nodes);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(nodes, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t required_quorum_acks(const StorageSyncConfig& storage_sync) {
  const std::uint32_t nodes = quorum_cluster_size(storage_sync);
  if (nodes < 2) return 1;
  if (nodes == 2 && storage_sync.quorum.two_node_requires_both) return 2;
  // Integer division makes this a strict majority: 3 nodes need 2, 4 need 3 and 5 need 3.
  return nodes / 2 + 1;
}

QuorumWaitOutcome make_quorum_timeout_outcome(const StorageSyncConfig& storage_sync,
                                              const StorageConfig& storage,
                                              const std::string& commit_id) {
  const json acks = load_quorum_acks(storage, commit_id);
  const std::int64_t applied = applied_acks_of(acks);
  const std::uint32_t required = required_quorum_acks(storage_sync);
  json details = {
      {"commit_id", commit_id},
      {"required_acks", required},
      {"applied_acks", applied},
      {"retryable", true},
      {"timeout_ms", storage_sync.quorum.write_timeout_ms},
  };
  // `acks` is const, and nlohmann's const operator[] must not be given an absent key, so
  // contains() has to come first.
  if (acks.contains("pending_nodes")) details["pending_nodes"] = acks["pending_nodes"];
  if (acks.contains("peers")) details["peers"] = acks["peers"];

  QuorumWaitOutcome outcome;
  outcome.details = std::move(details);
  if (storage_sync.quorum.allow_degraded_async) {
    // Degraded acceptance counts as success, so send_after_quorum sends the normal reply marked
    // "accepted" and leaves the details unused.
    outcome.ok = true;
    outcome.accepted = true;
    outcome.replication = {
        {"policy", "degraded_async"},
        {"required_acks", required},
        {"applied_acks", applied},
        {"pending_nodes", acks.contains("pending_nodes") ? acks["pending_nodes"] : json::array()},
    };
  } else {
    outcome.code = protocol::ErrorCode::QUORUM_NOT_REACHED;
  }
  return outcome;
}

void wait_for_commit_quorum(boost::asio::io_context& io_ctx, const StorageSyncConfig& storage_sync,
                            const StorageConfig& storage,
                            storage::CommitInfo commit, QuorumWaitCallback completion) {
  if (!quorum_applies(storage_sync, commit)) {
    // The error code only fills the field, since ok is true. The null report tells
    // send_after_quorum to add no "replication" member.
    completion(QuorumWaitOutcome{true, false, protocol::ErrorCode::INTERNAL_ERROR, nullptr,
                                 nullptr});
    return;
  }
  if (quorum_cluster_size(storage_sync) <= 1) {
    QuorumWaitOutcome outcome;
    outcome.ok = true;
    // The double braces around "local" make an object; a single pair would give a two-element
    // array.
    outcome.replication = {{"policy", "strict_quorum"},
                           {"required_acks", 1},
                           {"applied_acks", 1},
                           {"peers", {{"local", "applied"}}}};
    completion(std::move(outcome));
    return;
  }
  // Must be owned by a shared_ptr before the first poll, because that poll may call
  // shared_from_this().
  auto wait = std::make_shared<QuorumWait>(io_ctx, storage_sync, storage, std::move(commit),
                                           std::move(completion));
  wait->poll_commit_quorum();
}

void send_after_quorum(boost::asio::io_context& io_ctx,
                       std::shared_ptr<Request> session,
                       const StorageSyncConfig& storage_sync, const StorageConfig& storage,
                       std::string action, std::string block_id, storage::CommitInfo commit,
                       json reply) {
  wait_for_commit_quorum(
      io_ctx, storage_sync, storage, std::move(commit),
      [session = std::move(session), action = std::move(action), block_id = std::move(block_id),
       reply = std::move(reply)](QuorumWaitOutcome outcome) mutable {
        if (!outcome.ok) {
          send_error_reply(session, outcome.code, action, block_id, outcome.details);
          return;
        }
        if (!outcome.replication.is_null()) reply["replication"] = std::move(outcome.replication);
        if (outcome.accepted) reply["status"] = "accepted";
        session->reply(reply);
      });
}

}  // namespace qel::business
