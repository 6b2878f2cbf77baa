#include "business/receiving_room.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>

#include "business/session_state.h"
#include "protocol/chunk_frame_decoder.h"
#include "telemetry/mutex_lock.h"

namespace qel::business {

namespace {

// A chunk at the stream's next offset whose data its reservation still has
// room for.
bool fits(std::uint64_t received, std::uint64_t reserved, const protocol::ChunkFrame& frame) {
  return frame.offset == received && received <= reserved &&
         frame.data_len <= reserved - received;
}

// Whether the chunk frame `ask` begins belongs to a stream of `state` that
// declared its size and reserved it, in order and within it.
bool covered_by_stream(SessionState& state, const ReceivingRoom::Ask& ask) {
  if (!ask.binary || !ask.final_frame) return false;
  const protocol::FrameParseResult parsed = protocol::parse_frame_head(
      ask.head, ask.head_size, ask.needed, ReceivingRoom::kLargestMessage);
  const auto* frame = std::get_if<protocol::ChunkFrame>(&parsed);
  // Bytes past the data would be no part of the stream.
  if (frame == nullptr || ask.needed != frame->header_size + frame->data_len) return false;
  telemetry::MutexLock lock(state.mutex);
  if (frame->kind == protocol::FrameKind::WriteChunk) {
    const auto found = state.write_batches.find(frame->batch_id);
    if (found == state.write_batches.end() || !found->second) return false;
    const WriteBatchStream::Item* item = found->second->find_item(frame->item_id);
    // A staged item's reservation is on disk, not in memory.
    return item != nullptr && !item->staged && !item->failed &&
           fits(item->received, item->bytes, *frame);
  }
  if (frame->kind == protocol::FrameKind::AppendChunk) {
    const auto found = state.append_streams.find(frame->block_id);
    if (found == state.append_streams.end() || !found->second) return false;
    const AppendStream& stream = *found->second;
    return stream.open && stream.bytes != 0 && !stream.intake_failure &&
           fits(stream.received, stream.budget.buffered_bytes(), *frame);
  }
  return false;
}

}  // namespace

ReceivingRoom::Sizes ReceivingRoom::sizes_for(std::uint64_t node_budget) {
  if (node_budget == 0) {
    const std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max() / 4;
    return {unbounded, unbounded};
  }
  return {std::max<std::uint64_t>(8 * kSmallMessage, node_budget / 8),
          std::max<std::uint64_t>(2 * kLargestMessage, node_budget / 8 * 3)};
}

ReceivingRoom::ReceivingRoom(Sizes sizes) : sizes_(sizes) {}

ReceivingRoom::Grant ReceivingRoom::take(Holding& holding, const Ask& ask, SessionState* state) {
  const bool fresh = holding.small == 0 && holding.large == 0 && holding.place == 0;
  if (fresh && state != nullptr && covered_by_stream(*state, ask)) {
    holding.on_stream = true;
    return Grant{ask.needed, 0, {}};
  }
  telemetry::MutexLock lock(mutex_);
  if (ask.needed <= kSmallMessage && holding.large == 0 && holding.place == 0) {
    return take_small(holding, ask);
  }
  return take_large(holding, ask);
}

ReceivingRoom::Grant ReceivingRoom::take_small(Holding& holding, const Ask& ask) {
  const std::uint64_t room = ask.final_frame ? ask.needed : kSmallMessage;
  const std::uint64_t more = room - std::min(room, holding.small);
  if (more > sizes_.small - small_used_) return {};
  small_used_ += more;
  holding.small += more;
  return Grant{holding.small, kSmallProgressBytes, kProgressWindow};
}

ReceivingRoom::Grant ReceivingRoom::take_large(Holding& holding, const Ask& ask) {
  if (holding.place == 0) {
    holding.place = ++next_place_;
    line_.push_back(holding.place);
  }
  const std::uint64_t room = std::max(ask.final_frame ? ask.needed : kLargestMessage,
                                      holding.large);
  const std::uint64_t more = room - holding.large;
  if (line_.front() != holding.place || more > sizes_.large - large_used_) return {};
  line_.pop_front();
  holding.place = 0;
  // The large room covers what the message read into the small part.
  large_used_ += more;
  small_used_ -= holding.small;
  holding.small = 0;
  holding.large = room;
  return Grant{room, kLargeProgressBytes, kProgressWindow};
}

void ReceivingRoom::give_back(Holding& holding) {
  telemetry::MutexLock lock(mutex_);
  const auto place = std::find(line_.begin(), line_.end(), holding.place);
  if (holding.place != 0 && place != line_.end()) line_.erase(place);
  small_used_ -= holding.small;
  large_used_ -= holding.large;
  holding = Holding{};
}

std::uint64_t ReceivingRoom::held() const {
  telemetry::MutexLock lock(mutex_);
  return small_used_ + large_used_;
}

}  // namespace qel::business
