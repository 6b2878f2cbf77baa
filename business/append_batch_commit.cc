/*
 * Takes a finished append batch apart, has its nonce verified by the relay, and hands the contents
 * to an AppendBatchRun. Control passes through two steps joined by one shared Pending: the first
 * gathers and sorts the records and sends the relay request, the second runs when the relay
 * answers and either starts the run or replies with an error. A batch without any bytes is refused
 * before the relay is asked.
 */
#include "business/append_batch_commit.h"

#include <exception>
#include <utility>

#include "business/append_batch_run.h"
#include "business/append_replies.h"
#include "business/record_order.h"
#include "business/relay_error_reply.h"
#include "relay/relay_client.h"
#include "telemetry/client_text.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;

}  // namespace

// What the nonce completion carries on to the run; the relay client may copy
// its callback, so the records travel behind one shared pointer.
struct AppendBatchCommit::Pending {
  Session session;
  std::string batch_id;
  std::string protocol;
  BatchBlocks blocks;
  std::vector<BatchRecord> records;
  // The claim and the turns stay here while the relay is asked. They move into the run on success;
  // the turns otherwise go with the last reference to this object.
  BudgetClaim budget;
  BlockTurns turns;
};

void AppendBatchCommit::commit_append_batch(Session session,
                                            std::shared_ptr<AppendBatchStream> batch) {
  auto pending = std::make_shared<Pending>();
  pending->session = std::move(session);
  pending->batch_id = batch->batch_id;
  pending->protocol = batch->protocol;
  pending->blocks = std::move(batch->blocks);
  pending->budget = std::move(batch->budget);
  pending->turns = std::move(batch->turns);

  json block_ids = json::array();
  for (const auto& block : pending->blocks) block_ids.push_back(block.block_id);
  std::uint64_t total = 0;
  // Empty records are dropped. The size is added before the data is moved out, since afterwards it
  // could no longer be relied on.
  for (auto& [record_id, record] : batch->records) {
    if (record.data.empty()) continue;
    total += record.data.size();
    pending->records.emplace_back(record_id, std::move(record.data));
  }
  batch->records.clear();
  sort_records(pending->records);

  if (pending->records.empty()) {
    pending->budget.reset();
    telemetry::write_capped_stderr_line("append_batch: no data received",
                                        "append_batch[" + telemetry::bounded_text(pending->batch_id) +
                                            "]: no data received (0 bytes)");
    return send_append_error(pending->session, ErrorCode::INVALID_INPUT, kAppendBatchFinishAction, "",
                             pending->batch_id, {{"reason", "no binary data received"}});
  }
  // total_bytes covers the kept records, while records_count is the batch's own figure and not the
  // length of the filtered list.
  json body = {{"protocol", pending->protocol},
               {"nonce_id", batch->nonce_id},
               {"scope", "append"},
               {"block_ids", std::move(block_ids)},
               {"blocks_count", pending->blocks.size()},
               {"total_bytes", total},
               {"records_count", batch->records_count}};
  // The callback holds `pending` alive but only a plain `this`, so this object must outlive the
  // relay's answer.
  services_.relay.verify_nonce(std::move(body), [this, pending](relay::RelayResult result) {
    on_batch_nonce_verified(pending, result);
  });
}

void AppendBatchCommit::on_batch_nonce_verified(const std::shared_ptr<Pending>& pending,
                                                const relay::RelayResult& result) {
  try {
    if (!result.ok) {
      pending->budget.reset();
      const json details = relay_refusal_details(result);
      telemetry::write_capped_stderr_line(
          "append_batch: nonce verify failed",
          "append_batch[" + telemetry::bounded_text(pending->batch_id) +
              "]: nonce verify failed: " + telemetry::bounded_text(result.error_code) + " " +
              telemetry::bounded_text(details["relay_error"].get<std::string>()));
      return send_append_error(pending->session, ErrorCode::NONCE_INVALID,
                               kAppendBatchFinishAction, "", pending->batch_id, details);
    }
    // Session, batch id and protocol are passed without a move because the handler below still
    // needs the first two if construction or start() throws.
    auto run = std::make_shared<AppendBatchRun>(
        services_, pending->session, pending->batch_id, pending->protocol,
        std::move(pending->blocks), std::move(pending->records), std::move(pending->budget),
        std::move(pending->turns));
    // The local pointer ends with this block, so work that outlasts start() must keep the run
    // alive itself.
    run->start();
  } catch (const std::exception& e) {
    // The exception text goes to stderr only; the client gets INTERNAL_ERROR without it.
    telemetry::write_capped_stderr_line("append_batch: verify_nonce callback",
                                        "append_batch[" + telemetry::bounded_text(pending->batch_id) +
                                            "] verify_nonce callback: " + e.what());
    try {
      send_append_error(pending->session, ErrorCode::INTERNAL_ERROR, kAppendBatchFinishAction, "",
                        pending->batch_id);
    } catch (const std::exception&) {
      // The connection is past answering; the line above says what failed.
    }
  }
}

}  // namespace qel::business
