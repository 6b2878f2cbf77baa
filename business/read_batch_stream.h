#pragma once

// One read batch opened on a connection: its items in request order, the
// cursor of the item being sent and the send window shared by all items.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "business/session_budget.h"
#include "storage/storage_records.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"
#include "transport/outbound_account.h"

namespace qel::business {

struct SessionState;
class Request;

// Held by shared pointer: the session state's map holds one reference and
// every pending step of the batch (relay check, item open, range read, next
// item) another, so the record outlives the connection's state while a step
// still runs. It holds its read_batch request, whose last reply is the
// batch's complete message: acknowledgements, requests of their own, pump
// the batch through it.
//
// `mutex` guards everything below it; `batch_id`, `nonce_id`, `protocol`,
// `created_at`, `owner` and the items' ids are fixed once the record is
// stored.
struct ReadBatchStream {
  struct Item {
    std::string item_id;   // the request's "request_id"; names the item's frames
    std::string block_id;  // as the client sent it

    std::uint64_t sent_offset = 0;   // body bytes already handed to frames
    std::uint64_t acked_offset = 0;  // highest end offset the client acknowledged
    std::uint64_t total_bytes = 0;   // set when the item opens
    // End offsets of frames sent and not yet acknowledged, ascending.
    std::vector<std::uint64_t> unacked_offsets;
    // A buffered item's whole body, counted on the budget and the outbound
    // claim; freed at item end.
    std::vector<std::uint8_t> body;
    // The version announced in the item's begin message: a streaming item's
    // range reads must see the same one.
    std::uint64_t generation = 0;
    std::string head_hash;

    // Buffered items: the whole read is asked for while the item before
    // drains, so this one can begin as soon as that one ends. A stream thus
    // holds at most two bodies (both counted on the budget and the claim).
    bool prefetch_asked = false;   // the read is out or its result is held
    bool prefetch_waited = false;  // the item started while the read was out
    std::optional<storage::ReadResult> prefetched;  // counted on the budget

    bool streaming = false;     // fetched by range reads instead of `body`
    bool read_pending = false;  // a range read is outstanding
    bool started = false;       // its open was asked of the store
    bool begun = false;         // its begin message has been sent
    bool done = false;          // its end or error message has been sent
  };

  std::string batch_id;
  std::string nonce_id;
  std::string protocol = "v3";
  std::chrono::steady_clock::time_point created_at{};
  // The connection's state, which keeps only the batch id once it ends.
  std::weak_ptr<SessionState> owner;
  // The read_batch request.
  std::shared_ptr<Request> request;

  telemetry::Mutex mutex;
  std::vector<Item> items GUARDED_BY(mutex);
  std::uint64_t current_index GUARDED_BY(mutex) = 0;  // the item the pump serves
  // Frames unacknowledged, plus one per outstanding range read.
  std::uint32_t in_flight GUARDED_BY(mutex) = 0;
  std::uint32_t max_in_flight GUARDED_BY(mutex) = 8;
  // The batch's open slot (until it completes or its nonce is refused) and
  // the bytes it holds buffered; released when the record goes.
  BudgetClaim budget GUARDED_BY(mutex);
  // The bodies held, on the connection's outgoing byte account: they are
  // data waiting to be sent as much as queued frames are.
  transport::OutboundClaim outbound GUARDED_BY(mutex);
  // An item's body or a range read waits for the node's room (RoomWait).
  bool room_waiting GUARDED_BY(mutex) = false;
  // The last acknowledgement or the moment the window filled, and whether
  // the deadline of a full window is set.
  std::chrono::steady_clock::time_point last_progress GUARDED_BY(mutex) =
      std::chrono::steady_clock::now();
  bool ack_deadline_armed GUARDED_BY(mutex) = false;
};

}  // namespace qel::business
