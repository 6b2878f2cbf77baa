/*
 * Answers a peer's sync requests from the block store without changing a block. Each handler
 * checks the request on the spot, then gives the store a completion that sends the reply. A pull
 * plan can take three store calls in a row: the block's record, the prefix the peer claims to
 * hold, then the tail, with the request's state shared between the completions. A step that
 * refuses has already replied, so it must return without starting the next one.
 */
#include "business/sync_block_reads.h"

#include <algorithm>
#include <utility>

#include "business/reply_text.h"
#include "business/request_field_checks.h"
#include "business/sync_record_json.h"
#include "protocol/base64.h"
#include "protocol/block_id.h"
#include "protocol/json_fields.h"
#include "storage/block_store.h"

namespace qel::business {

using protocol::ErrorCode;

namespace {

// Stands in when a request gives no readable size. It is only the size asked for, so the reply
// limit still applies to it.
constexpr std::uint64_t kDefaultChunkSize = 1048576;

}  // namespace

// State of one pull plan, handed by shared pointer from completion to completion because the
// handler has returned by the time they run. The request's own fields are filled before the first
// store call and only read afterwards.
struct SyncBlockReads::PlanRequest {
  std::shared_ptr<Request> session;
  std::string block_id;
  std::string have_head_hash;
  std::string want_head_hash;
  std::uint64_t have_size = 0;
  // Set from the block information.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

SyncBlockReads::SyncBlockReads(storage::BlockStore& store, std::size_t max_reply_bytes,
                               BlocklistGate gate)
    : store_(store), max_reply_bytes_(max_reply_bytes), gate_(std::move(gate)) {}

std::uint64_t SyncBlockReads::max_chunk_bytes() const {
  // Base64 takes 4 characters for 3 bytes; the other keys well under 4 KiB.
  constexpr std::size_t kEnvelopeBytes = 4096;
  // The comparison keeps the unsigned subtraction from wrapping: a limit of 4096 or less gives 0,
  // and then only an empty chunk fits. For a limit of 1048576, 1044480 characters remain, which is
  // 261120 groups of four and so 783360 body bytes. Dividing before multiplying counts whole
  // groups only.
  return max_reply_bytes_ > kEnvelopeBytes ? (max_reply_bytes_ - kEnvelopeBytes) / 4 * 3 : 0;
}

void SyncBlockReads::handle_sync_head(std::shared_ptr<Request> session,
                                      const nlohmann::json& request) {
  const std::string block_id = protocol::json_value_string(request, "block_id", "");
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, "sync_head", block_id,
                            reason_details(kReasonBlockIdForm));
  }
  store_.get_block_info(block_id, [session = std::move(session),
                                   block_id](storage::BlockInfo info) {
    // Only a failed lookup is an error here; on_plan_info also tests info.exists.
    if (!info.ok) return send_error_reply(session, info.code, "sync_head", block_id);
    nlohmann::json reply = sync_block_info_json(info, block_id);
    reply["action"] = "sync_head";
    reply["protocol"] = "v3";
    reply["status"] = "ok";
    session->reply(reply);
  });
}

void SyncBlockReads::handle_sync_pull_plan(std::shared_ptr<Request> session,
                                           const nlohmann::json& request) {
  auto plan = std::make_shared<PlanRequest>();
  plan->session = std::move(session);
  plan->block_id = protocol::json_value_string(request, "block_id", "");
  plan->have_head_hash = protocol::json_value_string(request, "have_head_hash", "");
  plan->want_head_hash = protocol::json_value_string(request, "want_head_hash", "");
  // A have_size that cannot be read counts as 0, so a plan made from it starts at the block's
  // first byte.
  plan->have_size = protocol::json_value_uint(request, "have_size").value_or(0);
  if (!protocol::is_valid_block_id(plan->block_id)) {
    return send_error_reply(plan->session, ErrorCode::BLOCK_ID_INVALID, "sync_pull_plan",
                            plan->block_id, reason_details(kReasonBlockIdForm));
  }
  store_.get_block_info(plan->block_id,
                        [this, plan](storage::BlockInfo info) { on_plan_info(plan, info); });
}

// Picks one of three ways on: a refusal, an empty plan at once, or a tail read that may first need
// the prefix checked. The order matters, since the sizes and hashes compared below mean something
// only for a block that was found.
void SyncBlockReads::on_plan_info(const std::shared_ptr<PlanRequest>& plan,
                                  const storage::BlockInfo& info) {
  const auto refuse = [&](ErrorCode code, const nlohmann::json& details = nullptr) {
    send_error_reply(plan->session, code, "sync_pull_plan", plan->block_id, details);
  };
  if (!info.ok) return refuse(info.code);
  if (!info.exists) return refuse(ErrorCode::BLOCK_NOT_FOUND);
  // A peer that names the head it wants is planning against a known state. If the block has moved
  // on, it gets both hashes instead of a plan for other content. An empty want_head_hash accepts
  // whatever head is current.
  if (!plan->want_head_hash.empty() && plan->want_head_hash != info.head_hash) {
    return refuse(ErrorCode::CONFLICT, {{"current_head_hash", info.head_hash},
                                        {"want_head_hash", plan->want_head_hash}});
  }
  // Both hash and size must match before the peer counts as level. No store read is made then: a
  // result with only ok set goes straight to on_plan_tail, which needs its default length to be 0
  // to answer mode "none".
  if (!plan->have_head_hash.empty() && plan->have_head_hash == info.head_hash &&
      plan->have_size == info.size_bytes) {
    storage::ReadRangeResult level;
    level.ok = true;
    return on_plan_tail(plan, level);
  }
  // The clamp keeps the subtraction below from wrapping. With a block of 100 bytes, a peer holding
  // 40 gets offset 40 and length 60, and one claiming 150 gets offset 100 and length 0.
  plan->offset = std::min(plan->have_size, info.size_bytes);
  plan->length = info.size_bytes - plan->offset;
  // A linear head hash is the hash of the whole body, so the peer's copy is
  // a prefix of this one only when this node's first bytes hash to it.
  const bool shorter_linear_copy = !plan->have_head_hash.empty() &&
                                   plan->have_size < info.size_bytes &&
                                   info.consistency_mode == storage::kLinearMode;
  // When the prefix check does not apply, the tail is read at once. Otherwise the tail waits until
  // on_plan_prefix has compared the hash of this node's first have_size bytes.
  if (!shorter_linear_copy) return do_read_tail(plan);
  store_.read_range(plan->block_id, 0, plan->have_size,
                    [this, plan](storage::ReadRangeResult prefix) { on_plan_prefix(plan, prefix); });
}

void SyncBlockReads::on_plan_prefix(const std::shared_ptr<PlanRequest>& plan,
                                    const storage::ReadRangeResult& prefix) {
  if (!prefix.ok) {
    return send_error_reply(plan->session, prefix.code, "sync_pull_plan", plan->block_id);
  }
  // The length is tested as well as the hash, because a read that came back short does not cover
  // the bytes the peer claims. The refusal carries both hashes, so the peer can see where the
  // copies differ.
  if (prefix.length != plan->have_size || prefix.data_hash != plan->have_head_hash) {
    return send_error_reply(plan->session, ErrorCode::CONFLICT, "sync_pull_plan", plan->block_id,
                            {{"have_head_hash", plan->have_head_hash},
                             {"local_prefix_hash", prefix.data_hash},
                             {"have_size", plan->have_size}});
  }
  do_read_tail(plan);
}

// Needs offset and length already set by on_plan_info. The completion captures only the plan, as
// on_plan_tail is static and touches no member.
void SyncBlockReads::do_read_tail(const std::shared_ptr<PlanRequest>& plan) {
  store_.read_range(plan->block_id, plan->offset, plan->length,
                    [plan](storage::ReadRangeResult tail) { on_plan_tail(plan, tail); });
}

// Last step of each plan that was not refused, whether or not a tail was read. The bytes read
// serve only for their length and hash; the peer fetches the content itself with sync_get_chunk.
void SyncBlockReads::on_plan_tail(const std::shared_ptr<PlanRequest>& plan,
                                  const storage::ReadRangeResult& tail) {
  if (!tail.ok) return send_error_reply(plan->session, tail.code, "sync_pull_plan", plan->block_id);
  nlohmann::json chunks = nlohmann::json::array();
  // An empty tail leaves the chunk list empty and the mode "none". For 40 bytes held out of 100,
  // the list has one entry with offset 40 and size 60.
  if (tail.length != 0) {
    chunks.push_back({{"offset", plan->offset}, {"size", tail.length}, {"hash", tail.data_hash}});
  }
  plan->session->reply(
      {{"action", "sync_pull_plan"},
       {"protocol", "v3"},
       {"status", "ok"},
       {"block_id", plan->block_id},
       {"plan", {{"mode", tail.length != 0 ? "tail" : "none"}, {"chunks", std::move(chunks)}}}});
}

void SyncBlockReads::handle_sync_get_chunk(std::shared_ptr<Request> session,
                                           const nlohmann::json& request) {
  const std::string block_id = protocol::json_value_string(request, "block_id", "");
  const std::uint64_t offset = protocol::json_value_uint(request, "offset").value_or(0);
  const std::uint64_t size =
      protocol::json_value_uint(request, "size").value_or(kDefaultChunkSize);
  std::string expected_hash = protocol::json_value_string(request, "hash", "");
  if (!protocol::is_valid_block_id(block_id)) {
    return send_error_reply(session, ErrorCode::BLOCK_ID_INVALID, "sync_get_chunk", block_id,
                            reason_details(kReasonBlockIdForm));
  }
  // The gate is asked before the store, so no bytes of a refused block are read. When it refuses
  // with a session it has already replied, hence the bare return.
  if (!gate_.admit(session, "sync_get_chunk", block_id, system::EnforcementOperation::read)) {
    return;
  }
  // Computed here and captured by value, so the completion needs no pointer to this object.
  const std::uint64_t max_chunk = max_chunk_bytes();
  // One byte past what fits tells a range that does not fit from one that does.
  store_.read_range(block_id, offset, std::min(size, max_chunk + 1),
                    [session = std::move(session), block_id, max_chunk,
                     max_reply_bytes = max_reply_bytes_,
                     expected_hash = std::move(expected_hash)](storage::ReadRangeResult chunk) {
                      // Judged on the length read, not the size asked for: a large size near the
                      // end of a block can still be answered. With a limit of 783360 bytes, a read
                      // that returns 783361 is refused. A failed read skips this test and has its
                      // own code reported by on_chunk.
                      if (chunk.ok && chunk.length > max_chunk) {
                        return send_reply_too_large(session, "sync_get_chunk", block_id,
                                                    max_reply_bytes,
                                                    {{"max_chunk_bytes", max_chunk}});
                      }
                      on_chunk(session, block_id, expected_hash, chunk);
                    });
}

void SyncBlockReads::on_chunk(const std::shared_ptr<Request>& session,
                              const std::string& block_id, const std::string& expected_hash,
                              const storage::ReadRangeResult& chunk) {
  if (!chunk.ok) return send_error_reply(session, chunk.code, "sync_get_chunk", block_id);
  // An empty expected hash means the peer asked for no check. Otherwise a mismatch withholds the
  // bytes, and the reply names both hashes.
  if (!expected_hash.empty() && expected_hash != chunk.data_hash) {
    return send_error_reply(session, ErrorCode::BAD_CHUNK_HASH, "sync_get_chunk", block_id,
                            {{"expected", expected_hash}, {"actual", chunk.data_hash}});
  }
  // The hashes and generation come with the same read result as the bytes, so no second lookup is
  // made that could describe a later state of the block.
  const storage::BlockManifest& manifest = chunk.manifest;
  session->reply({{"action", "sync_get_chunk"},
                                 {"protocol", "v3"},
                                 {"status", "ok"},
                                 {"block_id", block_id},
                                 {"offset", chunk.offset},
                                 {"bytes", chunk.length},
                                 {"block_size", chunk.total_size},
                                 {"hash", chunk.data_hash},
                                 {"content_b64", protocol::base64_encode(chunk.data)},
                                 {"head_hash", manifest.head_hash},
                                 {"content_hash", manifest.content_hash},
                                 {"state_hash", manifest.state_hash},
                                 {"physical_body_hash", manifest.physical_body_hash},
                                 {"generation", manifest.generation}});
}

}  // namespace qel::business
