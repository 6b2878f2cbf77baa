#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "business/json_b64_write_batch.h"
#include "business/session_state.h"
#include "business/staging_directory_set.h"
#include "business/write_batch_commit.h"
#include "protocol/chunk_frame.h"
#include "relay/relay_config.h"
#include "transport/limits_config.h"
#include "system/storage_enforcement_state.h"
#include "business/request.h"

namespace qel::relay {
class RelayClient;
}
namespace qel::storage {
class BlockStore;
}

namespace qel::business {

// Write batches: "write_batch" (inline base64, or the opening of a binary
// chunk batch), the "QELW" chunk frames that fill a binary batch, and
// "write_batch_finish", which checks the binary batch and hands it to the
// relay validation and the per-item commits. Every batch ends with one
// "write_batch_complete" reply.
//
// Made once at start-up and alive for the whole process; its continuations
// refer to its members by plain reference. The I/O context, relay client,
// block store and enforcement state must outlive it. The handle_ methods
// run on the connection's strand; what follows runs on any I/O thread.
// A batch never keeps the request's session pointer: an open binary batch
// lives in the connection's SessionState without one, and the final reply
// goes through the session of "write_batch_finish".
class WriteBatchHandler {
 public:
  // origin_node_id: the node's name in commits (heartbeat node id, else
  // wallet id, else "local"). `enforcement` may be empty (no blocklist).
  WriteBatchHandler(boost::asio::io_context& io_ctx, const StorageConfig& storage,
                    const LimitsConfig& limits, const RelayConfig& relay,
                    const SystemConfig& system, const StorageSyncConfig& storage_sync,
                    std::string origin_node_id, relay::RelayClient& relay_client,
                    storage::BlockStore& store,
                    std::shared_ptr<system::StorageEnforcementState> enforcement,
                    std::shared_ptr<StagingDirectorySet> open_staging = nullptr);
  WriteBatchHandler(const WriteBatchHandler&) = delete;
  WriteBatchHandler& operator=(const WriteBatchHandler&) = delete;

  // "write_batch": refuses a missing batch id (INVALID_INPUT) or one open
  // on the connection (CONFLICT); "json_b64" (the default) runs the inline
  // batch; "binary_chunks" opens a batch and answers "write_batch_ready".
  void handle_write_batch(std::shared_ptr<Request> session,
                          const nlohmann::json& request,
                          const std::shared_ptr<SessionState>& state);

  // One "QELW" frame; `data` holds frame.data_len bytes during the call.
  // Answers a missing batch (BATCH_NOT_FOUND), an item the batch does not
  // have (INVALID_INPUT naming it as request_id; the batch fails) and a
  // failed staging write (IO_ERROR); an out-of-order frame fails its item
  // silently (the finish reports it). Bytes past an item's declared size
  // are counted but not kept.
  void handle_chunk(std::shared_ptr<Request> session,
                    const std::shared_ptr<SessionState>& state, const protocol::ChunkFrame& frame,
                    const std::uint8_t* data);

  // A malformed "QELW" frame naming `head.batch_id` (already answered):
  // fails the item it named, or the batch when it named none of its items,
  // so the finish is refused. Nothing when the batch is not open.
  static void fail_refused_chunk(const std::shared_ptr<SessionState>& state,
                                 const protocol::ChunkFrame& head, const std::string& reason);

  // "write_batch_finish": takes the batch out of the connection's state
  // (BATCH_NOT_FOUND when it is not open) and commits it; its items are
  // stored in their turns among the connection's changes to their blocks,
  // placed where the finish arrived.
  void handle_write_batch_finish(std::shared_ptr<Request> session,
                                 const nlohmann::json& request,
                                 const std::shared_ptr<SessionState>& state);

 private:
  void start_binary_chunks(const std::shared_ptr<Request>& session,
                           const nlohmann::json& request, const std::string& batch_id,
                           const std::shared_ptr<SessionState>& state);
  // Gives the batch staging files and its budget share; false after it
  // answered the refusal.
  bool provision(const std::shared_ptr<Request>& session, WriteBatchStream& stream,
                 const std::shared_ptr<SessionState>& state);
  // Its items take their turns on their blocks from `change_order`.
  void commit_batch(std::shared_ptr<Request> session,
                    std::shared_ptr<WriteBatchStream> stream, BlockChangeOrder& change_order);

  // Set at construction.
  const StorageConfig storage_;
  const LimitsConfig limits_;
  const SystemConfig system_;
  const StorageSyncConfig storage_sync_;
  const std::string origin_node_id_;
  const std::shared_ptr<system::StorageEnforcementState> enforcement_;
  // The staging directories of this process's open batches; may be null.
  const std::shared_ptr<StagingDirectorySet> open_staging_;
  const WriteBatchServices services_;
  const JsonB64WriteBatch json_b64_;
};

}  // namespace qel::business
