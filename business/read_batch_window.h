#pragma once

// The send window of a read batch: what the pump does next, what a frame or
// a range read takes from the window, and what an acknowledgement gives
// back. Pure bookkeeping on a ReadBatchStream; the caller holds the
// stream's mutex and does the sending.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "business/read_batch_stream.h"
#include "telemetry/thread_annotations.h"

namespace qel::business {

// Most data bytes in one frame, and the "chunk_size" every item announces.
inline constexpr std::uint64_t kReadChunkSize = 262144;
inline constexpr std::uint32_t kReadWindowFrames = 8;
inline constexpr std::uint64_t kMaxReadBatchItems = 64;

// Data bytes per frame: the smaller of the configured frame limit and
// kReadChunkSize. A limit of 0 would cut empty frames for ever, so it counts
// as no limit.
std::uint64_t read_chunk_cap(std::uint64_t max_chunk_data_bytes);

// "next_offset" of an acknowledgement: an integer of 0 or more as given, a
// number in [0, 2^64) with its fraction dropped; anything else (absent,
// negative, a string, a request that is not an object) 0.
std::uint64_t ack_next_offset(const nlohmann::json& request);

struct PumpStep {
  enum class Kind {
    wait,        // nothing to do until an acknowledgement or a read completes
    end_item,    // every byte sent and acknowledged: the current item ends
    send_frame,  // buffered: send body bytes [offset, offset + length)
    read_range,  // streaming: read [offset, offset + length) from the store
  };
  Kind kind = Kind::wait;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The pump's next step for the item at `current_index`. It acts only on an
// item whose begin message was sent and which has not ended; a full window
// waits, and so does a streaming item with a read outstanding.
PumpStep next_pump_step(const ReadBatchStream& stream, std::uint64_t chunk_cap)
    REQUIRES(stream.mutex);

// A frame ending at `end_offset` was handed out: it takes one window slot
// unless `slot_taken` (a range read's slot turns into its frame's).
void record_frame(ReadBatchStream& stream, ReadBatchStream::Item& item, std::uint64_t end_offset,
                  bool slot_taken) REQUIRES(stream.mutex);

// A range read was issued (takes a slot) or failed (gives it back).
void record_range_read(ReadBatchStream& stream, ReadBatchStream::Item& item)
    REQUIRES(stream.mutex);
void record_range_failure(ReadBatchStream& stream, ReadBatchStream::Item& item)
    REQUIRES(stream.mutex);

// Applies one acknowledgement to the first item named `item_id`: a value
// equal to an unacknowledged frame end acknowledges that frame and every
// earlier one and frees their slots; any other value frees one slot (never
// below 0). Raises the item's acked_offset. False, and no change, when no
// item has that id.
bool apply_read_ack(ReadBatchStream& stream, const std::string& item_id,
                    std::uint64_t next_offset) REQUIRES(stream.mutex);

}  // namespace qel::business
