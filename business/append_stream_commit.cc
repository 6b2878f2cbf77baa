/*
 * Carries a finished stream through the relay's check, the store's append and the quorum wait to
 * its reply. commit_append picks the relay call by whether the stream is signed, and both answers
 * meet again in do_append. Each callback holds the session and stream by shared pointer, which
 * keeps them alive between steps although the stream has left the connection. A refusal before the
 * store gives back the budget and ends the block's turn before replying; past that point the
 * store's completion does both. Exceptions caught in the later steps are logged and answered with
 * INTERNAL_ERROR.
 */
#include "business/append_stream_commit.h"

#include <exception>
#include <utility>

#include "business/append_commit_fields.h"
#include "business/append_replies.h"
#include "business/block_replies.h"
#include "business/commit_quorum_wait.h"
#include "business/relay_error_reply.h"
#include "business/request_field_checks.h"
#include "relay/relay_client.h"
#include "storage/block_layout.h"
#include "storage/block_store.h"
#include "telemetry/capped_lines.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"

namespace qel::business {

namespace {

using nlohmann::json;
using protocol::ErrorCode;

// The first text names just the action and step, so it is the same for each failure of that step;
// the exception's message is in the second. The client gets INTERNAL_ERROR without that message.
void report_exception(const std::shared_ptr<Request>& session,
                      const AppendStream& stream, const char* step, const std::exception& e) {
  telemetry::write_capped_stderr_line(std::string(kAppendFinishAction) + " " + step,
                                      std::string(kAppendFinishAction) + " " + step + ": " + e.what());
  send_append_error(session, ErrorCode::INTERNAL_ERROR, kAppendFinishAction, stream.block_id,
                    stream.batch_id);
}

}  // namespace

void AppendStreamCommit::commit_append(Session session, std::shared_ptr<AppendStream> stream) {
  // The shape is checked while the bytes are still in the stream, since do_append moves them out,
  // and before the relay is called, so a malformed link costs no relay request.
  if (stream->meta_chain_link &&
      !storage::is_meta_chain_link(stream->data.data(), stream->data.size())) {
    // Budget and turn go back before the reply, so a client that reacts to the refusal at once
    // finds the room free and its later changes to the block are not held up by this one.
    stream->budget.reset();
    if (stream->turn) stream->turn->end();
    return send_append_error(session, ErrorCode::INVALID_PAYLOAD, kAppendFinishAction, stream->block_id,
                             stream->batch_id,
                             {{"reason", "invalid META_CHAIN_LINK wire shape"}});
  }
  if (stream->signature.empty()) {
    // total_bytes is the size of the data actually kept, not the size the client declared: a
    // stream holding 3000 bytes asks for 3000. The scope and the one-element block list tie the
    // request to this block.
    json body = {{"nonce_id", stream->nonce_id},
                 {"scope", "append"},
                 {"block_ids", json::array({stream->block_id})},
                 {"blocks_count", 1},
                 {"total_bytes", stream->data.size()}};
    services_.relay.verify_nonce(
        std::move(body), [this, session, stream](relay::RelayResult result) {
          on_append_nonce_verified(session, stream, result);
        });
    return;
  }
  // A signed append sends the signature and its nonce for validation, and neither the data nor its
  // size.
  json body = {{"protocol", stream->protocol},
               {"block_id", stream->block_id},
               {"nonce_id", stream->nonce_id},
               {"signature", stream->signature}};
  put_auth_kind(body, stream->auth_kind);
  // The stream's default profile can have been replaced by an empty string, so an empty value
  // falls back to kCryptoProfile here.
  body["crypto_profile"] =
      stream->crypto_profile.empty() ? std::string(kCryptoProfile) : stream->crypto_profile;
  services_.relay.validate_block(std::move(body),
                                 [this, session, stream](relay::RelayResult result) {
                                   on_append_block_validated(session, stream, result);
                                 });
}

// Any failed verification is answered NONCE_INVALID, whatever error the relay gave; the relay's
// own account goes into the details. The signed path maps the relay's error code instead.
void AppendStreamCommit::on_append_nonce_verified(const Session& session,
                                                  std::shared_ptr<AppendStream> stream,
                                                  const relay::RelayResult& result) {
  // This runs as a relay completion, so an exception let out here would reach the thread running
  // it and leave the client without an answer.
  try {
    if (!result.ok) {
      return refuse_relay(session, *stream, ErrorCode::NONCE_INVALID, result);
    }
    do_append(session, stream);
  } catch (const std::exception& e) {
    report_exception(session, *stream, "verify_nonce callback", e);
  }
}

void AppendStreamCommit::on_append_block_validated(const Session& session,
                                                   std::shared_ptr<AppendStream> stream,
                                                   const relay::RelayResult& result) {
  try {
    if (!result.ok) {
      return refuse_relay(session, *stream, relay_validate_error_code(result.error_code), result);
    }
    do_append(session, stream);
  } catch (const std::exception& e) {
    report_exception(session, *stream, "validate_block callback", e);
  }
}

// For refusals by the relay, when nothing has been handed to the store yet. The stream's claim and
// turn are released first, then the reply is sent.
void AppendStreamCommit::refuse_relay(const Session& session, AppendStream& stream,
                                      ErrorCode code, const relay::RelayResult& result) {
  stream.budget.reset();
  if (stream.turn) stream.turn->end();
  send_append_error(session, code, kAppendFinishAction, stream.block_id, stream.batch_id,
                    relay_refusal_details(result));
}

storage::CommitOptions AppendStreamCommit::commit_options(const AppendStream& stream) const {
  return append_commit_options(stream, stream.append_offset, services_.origin_node_id(),
                               services_.settings.storage.max_block_bytes);
}

void AppendStreamCommit::do_append(const Session& session, std::shared_ptr<AppendStream> stream) {
  try {
    // The size must be read before the move below, which leaves the buffer's content unspecified.
    // It is needed again for the metrics and the reply's bytes.
    const std::uint64_t bytes = stream->data.size();
    storage::Bytes data = std::move(stream->data);
    stream->data = {};
    // Built here from the stream's values at opening, so waiting for earlier changes to the block
    // does not alter the offset this append expects.
    storage::CommitOptions options = commit_options(*stream);
    const std::string block_id = stream->block_id;
    // The stream's budget claim is held until the store answers; the store
    // is called once every earlier change the connection sent to the block
    // has been stored.
    stream->turn->run(
        kAppendFinishAction,
        [this, session, stream, bytes, block_id, data = std::move(data),
         options = std::move(options)](BlockChangeOrder::Turn& turn) mutable {
          // The buffer and options are moved on into the store, which is why the lambda is mutable
          // and can serve for one call only. turn.ending wraps the completion so that the block's
          // turn ends with the store's answer.
          services_.store.append(block_id, std::move(data), std::move(options),
                                 turn.ending([this, session, stream,
                                              bytes](storage::AppendResult result) {
                                   // The bytes left memory with the store's job.
                                   stream->budget.reset();
                                   on_appended(session, *stream, bytes, result);
                                 }));
        },
        [session, stream] {
          send_append_error(session, ErrorCode::INTERNAL_ERROR, kAppendFinishAction,
                            stream->block_id, stream->batch_id);
        });
  } catch (const std::exception& e) {
    report_exception(session, *stream, "do_append", e);
  }
}

void AppendStreamCommit::on_appended(const Session& session, const AppendStream& stream,
                                     std::uint64_t bytes, const storage::AppendResult& result) {
  try {
    if (!result.ok) {
      json details = current_state_details(result);
      // The store's own details are merged last, so they win over a current-state field of the
      // same name.
      details.update(result.refusal_details);
      return send_append_error(session, result.code, kAppendFinishAction, stream.block_id,
                               stream.batch_id, details);
    }
    // Counted once the store has accepted the append and before the quorum wait, so bytes whose
    // quorum later fails are included. metrics may be null.
    if (services_.metrics != nullptr) services_.metrics->bytes_written.fetch_add(bytes);
    // The success reply is built now, while the store's result is at hand, and handed over to be
    // sent after the wait. Nothing may be sent to the session here as well, or the finish would
    // get two replies.
    send_after_quorum(services_.io_ctx, session, services_.settings.storage_sync,
                      services_.settings.storage, kAppendFinishAction, stream.block_id,
                      result.commit,
                      make_append_complete_reply(stream.protocol, stream.batch_id,
                                                 stream.block_id, stream.append_offset, bytes,
                                                 result));
  } catch (const std::exception& e) {
    report_exception(session, stream, "async_append callback", e);
  }
}

}  // namespace qel::business
