/*
 * Derives the pump's next move purely from counters in the stream. next_pump_step changes nothing:
 * the caller carries out the step and records it, a buffered frame with record_frame, a range read
 * with record_range_read and then record_frame or record_range_failure. apply_read_ack gives slots
 * back. in_flight spans the whole batch, while offsets are kept per item.
 */
#include "business/read_batch_window.h"

#include <algorithm>

namespace qel::business {

std::uint64_t read_chunk_cap(std::uint64_t max_chunk_data_bytes) {
  if (max_chunk_data_bytes == 0) return kReadChunkSize;
  return std::min(max_chunk_data_bytes, kReadChunkSize);
}

std::uint64_t ack_next_offset(const nlohmann::json& request) {
  if (!request.is_object()) return 0;
  const auto found = request.find("next_offset");
  if (found == request.end()) return 0;
  // is_number_integer also holds for unsigned values, so they are taken first: 2^63 read as int64
  // would turn negative and give 0.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const std::int64_t value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  if (found->is_number_float()) {
    // Converting a double outside [0, 2^64) to an integer is undefined.
    const double value = found->get<double>();
    // The negated comparisons also send NaN to 0.
    if (!(value >= 0.0) || !(value < 18446744073709551616.0)) return 0;
    return static_cast<std::uint64_t>(value);
  }
  return 0;
}

PumpStep next_pump_step(const ReadBatchStream& stream, std::uint64_t chunk_cap) {
  if (stream.in_flight >= stream.max_in_flight) return {};
  if (stream.current_index >= stream.items.size()) return {};
  const ReadBatchStream::Item& item = stream.items[stream.current_index];
  // Until the item opens total_bytes is 0, which the next test would take for a body wholly sent.
  if (!item.begun || item.done) return {};
  if (item.sent_offset >= item.total_bytes) {
    if (!item.unacked_offsets.empty()) return {};
    return {PumpStep::Kind::end_item, item.sent_offset, 0};
  }
  const std::uint64_t length = std::min(item.total_bytes - item.sent_offset, chunk_cap);
  if (item.streaming) {
    // sent_offset moves only once the frame is recorded, so a second read now would fetch the same
    // range.
    if (item.read_pending) return {};
    return {PumpStep::Kind::read_range, item.sent_offset, length};
  }
  return {PumpStep::Kind::send_frame, item.sent_offset, length};
}

void record_frame(ReadBatchStream& stream, ReadBatchStream::Item& item, std::uint64_t end_offset,
                  bool slot_taken) {
  item.sent_offset = end_offset;
  item.unacked_offsets.push_back(end_offset);
  if (!slot_taken) ++stream.in_flight;
}

void record_range_read(ReadBatchStream& stream, ReadBatchStream::Item& item) {
  item.read_pending = true;
  ++stream.in_flight;
}

void record_range_failure(ReadBatchStream& stream, ReadBatchStream::Item& item) {
  item.read_pending = false;
  if (stream.in_flight > 0) --stream.in_flight;
}

bool apply_read_ack(ReadBatchStream& stream, const std::string& item_id,
                    std::uint64_t next_offset) {
  const auto item = std::find_if(stream.items.begin(), stream.items.end(),
                                 [&](const auto& candidate) { return candidate.item_id == item_id; });
  if (item == stream.items.end()) return false;
  auto& unacked = item->unacked_offsets;
  const auto match = std::find(unacked.begin(), unacked.end(), next_offset);
  if (match != unacked.end()) {
    // With ends 262144, 524288 and 600000 unacknowledged, a next_offset of 524288 gives 2 and
    // leaves only 600000.
    const auto acknowledged = static_cast<std::uint64_t>(match - unacked.begin()) + 1;
    unacked.erase(unacked.begin(), match + 1);
    // Unmatched acknowledgements may already have lowered in_flight below the number of listed
    // frames, so the subtraction is bounded at 0.
    stream.in_flight = acknowledged >= stream.in_flight
                           ? 0
                           : stream.in_flight - static_cast<std::uint32_t>(acknowledged);
  } else if (stream.in_flight > 0) {
    --stream.in_flight;
  }
  item->acked_offset = std::max(item->acked_offset, next_offset);
  return true;
}

}  // namespace qel::business
