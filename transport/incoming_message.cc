#include "transport/incoming_message.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qel::transport {

namespace {

// A message's memory is reserved ahead, never written ahead: for the frame
// it reads, and once past kReserveAfter for the largest message. Moving its
// bytes to larger memory would touch as many fresh pages again and leave
// the old ones to the allocator, while pages reserved and not written cost
// nothing (they are neither counted nor resident).
constexpr std::size_t kReserveAfter = 1024 * 1024;
constexpr std::size_t kLargestMessage = 16 * 1024 * 1024;

// Makes `bytes` `size` long, at `reach` capacity or more when it must move.
template <typename Bytes>
std::uint8_t* grow(Bytes& bytes, std::size_t size, std::size_t reach) {
  if (size > bytes.capacity()) bytes.reserve(std::max({size, reach, 2 * bytes.capacity()}));
  if (size > bytes.size()) bytes.resize(size);
  return reinterpret_cast<std::uint8_t*>(bytes.data());
}

// Gives the whole pages inside [data, data + size) back to the system now:
// freed, they would stay resident until the allocator's decay, beside the
// room the messages that took their place already count. The pages at
// either end may hold the allocator's own words and are left alone.
void release_pages(void* data, std::size_t size) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

void IncomingMessage::free_memory() {
  if (text_.capacity() >= kReserveAfter) release_pages(text_.data(), text_.capacity());
  if (bytes_.capacity() >= kReserveAfter) release_pages(bytes_.data(), bytes_.capacity());
  // Swapped, not assigned: a string assigned an empty one keeps its memory.
  std::string().swap(text_);
  std::vector<std::uint8_t>().swap(bytes_);
}

IncomingMessage::~IncomingMessage() { drop(false, false); }

void IncomingMessage::set_space(Space space, TakenBack taken_back) {
  space_ = std::move(space);
  taken_back_ = std::move(taken_back);
}

void IncomingMessage::start(std::uint64_t message, bool binary, const void* head,
                            std::size_t size) {
  active_ = true;
  binary_ = binary;
  message_ = message;
  filled_ = size;
  next_read_ = kFirstReadBytes;
  if (space_.memory) space_.memory->take_anyway(size);
  room_ += size;
  const auto* begin = static_cast<const std::uint8_t*>(head);
  if (binary) {
    bytes_.assign(begin, begin + size);
  } else {
    text_.assign(reinterpret_cast<const char*>(begin), size);
  }
}

IncomingMessage::Target IncomingMessage::prepare_read(std::size_t wanted, std::string& refusal,
                                                      SpillWrite& first) {
  const std::size_t size = std::min(wanted, next_read_);
  if (!spilled()) {
    // The room counts the memory the message has written: its bytes, and
    // as far as a read ever reached (the next read lands there).
    const std::size_t upto = filled_ + size;
    const std::uint64_t more = upto > room_ ? upto - room_ : 0;
    if (!space_.memory || space_.memory->try_take(more)) {
      room_ += more;
      reading_ = size;
      const std::size_t reach =
          filled_ >= kReserveAfter ? kLargestMessage : std::min(filled_ + wanted, kLargestMessage);
      std::uint8_t* data = binary_ ? grow(bytes_, upto, reach) : grow(text_, upto, reach);
      return {data + filled_, size};
    }
    refusal = spill(first);
    return {};
  }
  // The read's buffer lives as long as the read and its write: a sender
  // that stops holds no more than the small read it left pending, counted
  // like one in memory.
  reading_ = std::min(size, kSpillReadBytes);
  spill_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(reading_);
  if (space_.memory) space_.memory->take_anyway(reading_);
  room_ += reading_;
  return {spill_buffer_.get(), reading_};
}

IncomingMessage::SpillWrite IncomingMessage::finish_read(std::size_t bytes) {
  const std::size_t read = std::exchange(reading_, 0);
  next_read_ = std::clamp(2 * bytes, kFirstReadBytes, kLargestReadBytes);
  if (!spilled()) {
    filled_ += bytes;
    if (binary_) {
      bytes_.resize(filled_);
    } else {
      text_.resize(filled_);
    }
    return {};
  }
  writing_room_ = read;
  writing_bytes_ = bytes;
  return [file = file_, claim = claim_, buffer = std::shared_ptr<std::uint8_t[]>(
                                            std::move(spill_buffer_)),
          bytes]() -> std::string {
    if (bytes == 0) return "";
    std::string refusal = claim->take(bytes);
    if (refusal.empty()) refusal = file->append(buffer.get(), bytes);
    return refusal;
  };
}

void IncomingMessage::spill_written() {
  if (space_.memory) space_.memory->give_back(writing_room_);
  room_ -= std::min(room_, writing_room_);
  filled_ += writing_bytes_;
  writing_room_ = writing_bytes_ = 0;
}

std::string IncomingMessage::spill(SpillWrite& first) {
  if (!space_.spill || !space_.spill->is_open()) return kNoRoom;
  std::string error;
  std::unique_ptr<SpillFile> file = SpillFile::create(space_.spill->directory(), error,
                                                      space_.file_ops);
  if (!file) return error;
  file_ = std::move(file);
  claim_ = space_.spill->claim(
      space_.client, [taken_back = taken_back_, message = message_](const std::string& why) {
        if (taken_back) taken_back(message, why);
      });
  // From here it costs disk: its memory and room go back once its bytes
  // are written.
  writing_room_ = room_;
  writing_bytes_ = 0;
  first = [file = file_, claim = claim_, text = std::move(text_), bytes = std::move(bytes_),
           binary = binary_, filled = filled_]() mutable -> std::string {
    const void* data = binary ? static_cast<const void*>(bytes.data())
                              : static_cast<const void*>(text.data());
    std::string refusal = claim->take(filled);
    if (refusal.empty()) refusal = file->append(data, filled);
    if (text.capacity() >= kReserveAfter) release_pages(text.data(), text.capacity());
    if (bytes.capacity() >= kReserveAfter) release_pages(bytes.data(), bytes.capacity());
    return refusal;
  };
  free_memory();
  return "";
}

std::string IncomingMessage::take_text() {
  active_ = false;
  return std::exchange(text_, {});
}

std::vector<std::uint8_t> IncomingMessage::take_bytes() {
  active_ = false;
  return std::exchange(bytes_, {});
}

std::optional<SpilledMessage> IncomingMessage::take_spilled(std::string& error) {
  spill_buffer_.reset();
  SpillFile::Mapping mapping = file_->map(error);
  if (!error.empty()) return std::nullopt;
  active_ = false;
  claim_->keep();
  return SpilledMessage(binary_, std::move(file_), std::move(claim_), std::move(mapping));
}

bool IncomingMessage::take_turn(std::uint64_t bytes, MemoryRoom::TurnStart start) {
  line_ticket_ = space_.memory->take_turn(space_.client, bytes, std::move(start));
  return line_ticket_ != 0;
}

bool IncomingMessage::leave_line() {
  const std::uint64_t ticket = std::exchange(line_ticket_, 0);
  return ticket != 0 && space_.memory->leave_line(ticket);
}

void IncomingMessage::give_back_room() {
  if (space_.memory) space_.memory->give_back(room_);
  room_ = 0;
  turn_.reset();
}

void IncomingMessage::drop(bool keep_room, bool read_pending) {
  leave_line();
  if (!keep_room) give_back_room();
  active_ = false;
  filled_ = 0;
  reading_ = 0;
  writing_room_ = writing_bytes_ = 0;
  claim_.reset();
  file_.reset();
  if (read_pending) return;
  free_memory();
  spill_buffer_.reset();
}

}  // namespace qel::transport
