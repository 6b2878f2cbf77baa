#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/reply_text.h"
#include "business/storage_enforcement_gate.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// The read-only sync actions a peer uses to bring its copy of a block level
// with this node's: the block's head, a pull plan (the tail the peer lacks,
// described by offset, size and hash, never the bytes) and chunks of bytes.
//
// Made once by the sync handler and alive for the whole process; its store
// completions refer to it by plain pointer, and the block store must outlive
// it. Methods run on the connection's strand and answer once: at once for a
// refusal, else from a store completion on any I/O thread (or inside the
// store call when its queue is full). No lock is taken here.
class SyncBlockReads {
 public:
  // No reply is built past `max_reply_bytes`; chunks of a block `gate`
  // refuses for reading are answered with its reply.
  explicit SyncBlockReads(storage::BlockStore& store,
                          std::size_t max_reply_bytes = kPeerMessageLimit,
                          BlocklistGate gate = {});
  SyncBlockReads(const SyncBlockReads&) = delete;
  SyncBlockReads& operator=(const SyncBlockReads&) = delete;

  // The block record of "block_id"; a store refusal is SERVICE_UNAVAILABLE,
  // never a missing block.
  void handle_sync_head(std::shared_ptr<Request> session,
                        const nlohmann::json& request);
  // What a peer holding "have_size" bytes with head "have_head_hash" lacks.
  // A shorter linear copy whose head hash is not the hash of this node's
  // first "have_size" bytes has diverged: CONFLICT, not a tail to graft on.
  void handle_sync_pull_plan(std::shared_ptr<Request> session,
                             const nlohmann::json& request);
  // Up to "size" bytes (default 1 MiB) from "offset", checked against "hash"
  // when one is given; a block the blocklist gate refuses for reading gets
  // the gate's reply. A range whose base64 would not fit in a reply (more
  // than max_chunk_bytes()) is answered PAYLOAD_TOO_LARGE with
  // "max_chunk_bytes"; at most one byte more than that is read.
  void handle_sync_get_chunk(std::shared_ptr<Request> session,
                             const nlohmann::json& request);

 private:
  struct PlanRequest;

  void on_plan_info(const std::shared_ptr<PlanRequest>& plan, const storage::BlockInfo& info);
  void on_plan_prefix(const std::shared_ptr<PlanRequest>& plan,
                      const storage::ReadRangeResult& prefix);
  void do_read_tail(const std::shared_ptr<PlanRequest>& plan);
  static void on_plan_tail(const std::shared_ptr<PlanRequest>& plan,
                           const storage::ReadRangeResult& tail);
  static void on_chunk(const std::shared_ptr<Request>& session,
                       const std::string& block_id, const std::string& expected_hash,
                       const storage::ReadRangeResult& chunk);

  // The most bytes one chunk reply carries.
  std::uint64_t max_chunk_bytes() const;

  // Set at construction.
  storage::BlockStore& store_;
  const std::size_t max_reply_bytes_;
  const BlocklistGate gate_;
};

}  // namespace qel::business
