#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "business/reply_text.h"
#include "storage/storage_records.h"
#include "business/request.h"

namespace qel::storage {
class BlockStore;
}
namespace qel::system {
class RuntimeControl;
}

namespace qel::business {

// The sync actions that show a peer this node's stored state next to its
// own: the cluster snapshot (also as the peer inventory), the comparison of
// the whole store, of one folder and of one block, and the repair plan drawn
// from the snapshot. The store makes every hash, count and status; these
// handlers only choose what to compare and name the outcome (see
// sync_compare_status.h).
//
// Made once by the sync handler and alive for the whole process; the block
// store and runtime control must outlive it. Methods run on the connection's
// strand and answer once, from a store completion on any I/O thread (or
// inside the store call when its queue is full); a refused request is
// answered at once. No lock is taken here.
class SyncComparisons {
 public:
  // `runtime_control` may be null (a deep scrub is then never refused). No
  // reply is built past `max_reply_bytes`.
  SyncComparisons(storage::BlockStore& store, system::RuntimeControl* runtime_control,
                  std::size_t max_reply_bytes = kPeerMessageLimit);
  SyncComparisons(const SyncComparisons&) = delete;
  SyncComparisons& operator=(const SyncComparisons&) = delete;

  // The store's snapshot with "action" and "protocol" set.
  void handle_sync_cluster_snapshot(std::shared_ptr<Request> session,
                                    const nlohmann::json& request);
  void handle_sync_peer_inventory(std::shared_ptr<Request> session,
                                  const nlohmann::json& request);
  // "root_data_hash" and "root_state_hash" against the snapshot's.
  void handle_sync_compare_root(std::shared_ptr<Request> session,
                                const nlohmann::json& request);
  // "folder_data_hash" and "folder_state_hash" against the summary of
  // "prefix". A folder whose listing would make the reply longer than the
  // limit is answered PAYLOAD_TOO_LARGE with the limit and the prefix, and
  // the store stops gathering the listing there.
  void handle_sync_compare_folder(std::shared_ptr<Request> session,
                                  const nlohmann::json& request);
  // The block's state, or with "deep_scrub": true its body hashed again
  // against its manifest (a mismatch quarantines the block). The deep scrub
  // can rewrite a manifest, so it is counted and gated like a mutation: a
  // node that is not the active writer refuses it with SERVICE_UNAVAILABLE
  // and leaves the connection open. A "deep_scrub" that is not a boolean
  // throws (the router answers INTERNAL_ERROR).
  void handle_sync_compare_block(std::shared_ptr<Request> session,
                                 const nlohmann::json& request);
  // Advisory: which folders need what, never carried out ("execute" is
  // answered as "dry_run"). A snapshot the store could not make is an error.
  void handle_sync_repair_plan(std::shared_ptr<Request> session,
                               const nlohmann::json& request);

 private:
  void do_deep_scrub(std::shared_ptr<Request> session, const std::string& block_id);
  void send_snapshot(std::shared_ptr<Request> session, const char* action);

  // Set at construction.
  storage::BlockStore& store_;
  system::RuntimeControl* const runtime_control_;
  const std::size_t max_reply_bytes_;
};

}  // namespace qel::business
