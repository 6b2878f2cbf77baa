#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "transport/memory_room.h"
#include "transport/spill_file.h"
#include "transport/spill_space.h"

namespace qel::transport {

// A message that came whole on disk, as its handler gets it: its spill file
// mapped read-only. Destroyed on any thread, it unmaps and closes the file
// and gives its spill space back.
class SpilledMessage {
 public:
  SpilledMessage(SpilledMessage&&) noexcept = default;
  SpilledMessage& operator=(SpilledMessage&&) noexcept = default;
  ~SpilledMessage() = default;

  bool binary() const { return binary_; }
  std::size_t size() const { return mapping_.size(); }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(mapping_.data()), mapping_.size()};
  }
  std::span<const std::uint8_t> bytes() const { return {mapping_.data(), mapping_.size()}; }

 private:
  friend class IncomingMessage;
  SpilledMessage(bool binary, std::shared_ptr<SpillFile> file,
                 std::shared_ptr<SpillSpace::Claim> claim, SpillFile::Mapping mapping)
      : binary_(binary),
        file_(std::move(file)),
        claim_(std::move(claim)),
        mapping_(std::move(mapping)) {}

  bool binary_ = false;
  std::shared_ptr<SpillFile> file_;
  std::shared_ptr<SpillSpace::Claim> claim_;
  SpillFile::Mapping mapping_;  // last: unmapped before the file closes
};

// Where the bytes of a message being received go. The policy, all of it:
// 1. Memory holds only bytes that came: each read first takes room for its
//    size in the node's MemoryRoom and keeps what arrived. Reads start at
//    4 KiB and double while the sender fills them, up to 1 MiB.
// 2. A read that finds no room sends the message to a spill file: its bytes
//    so far, then every read, through a buffer of its size (counted; 64 KiB
//    at most, grown as in memory). Nothing waits for room.
// 3. The spill space is shared max-min by client (SpillSpace): a message
//    past its client's share while others need space, or a full disk, is
//    refused (the session closes it with 1013 and the reason).
// 4. Whole, a message keeps its room until handled; one from disk takes a
//    turn of its size (MemoryRoom::take_turn), in its client's line, to be
//    handed on.
//
// Owned by one session and touched only on its strand.
class IncomingMessage {
 public:
  struct Space {
    std::shared_ptr<MemoryRoom> memory;  // null: nothing is counted or spilled
    std::shared_ptr<SpillSpace> spill;   // null with a memory room: no spilling
    std::string client;                  // the connection limiter's key
    SpillFileOps file_ops;
    // Runs the session's spill writes, off its thread (unset: on it).
    boost::asio::any_io_executor writer;
  };
  // Told, on any thread, that the spill space took the spilled message
  // numbered `message` back (see SpillSpace::claim).
  using TakenBack = std::function<void(std::uint64_t message, const std::string& why)>;

  static constexpr std::size_t kFirstReadBytes = 4 * 1024;
  static constexpr std::size_t kLargestReadBytes = 1024 * 1024;
  static constexpr std::size_t kSpillReadBytes = 64 * 1024;
  // Why a message is refused when memory is full and nothing may spill.
  static constexpr const char* kNoRoom = "the memory room is full and nothing may spill";

  IncomingMessage() = default;
  IncomingMessage(const IncomingMessage&) = delete;
  IncomingMessage& operator=(const IncomingMessage&) = delete;
  ~IncomingMessage();

  // Before the first message.
  void set_space(Space space, TakenBack taken_back);

  // A new message, numbered `message` by its session, whose first bytes
  // are `head` (counted in the room whatever it holds: at most a probe).
  void start(std::uint64_t message, bool binary, const void* head, std::size_t size);
  bool active() const { return active_; }
  bool binary() const { return binary_; }
  bool spilled() const { return file_ != nullptr; }
  std::uint64_t size() const { return filled_; }
  // What the message counts in the memory room, read in progress included.
  std::uint64_t room() const { return room_; }

  // A write to the message's spill file, run off the connection's thread
  // (a full disk's writeback may hold it up): "" or why the message must
  // go. It owns what it writes; the message may go meanwhile.
  using SpillWrite = std::function<std::string()>;

  // Where the next read of at most `wanted` (>0) bytes goes: the message's
  // own memory, room taken for it, or the spill buffer. No target when the
  // message must go (the reason in `refusal`, told 1013), or when it has
  // just gone to disk: then `first` writes its bytes so far, and the read
  // is prepared again once it ran and spill_written was called.
  struct Target {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  Target prepare_read(std::size_t wanted, std::string& refusal, SpillWrite& first);
  // The read into the last target brought `bytes`. In memory: nothing to
  // write (empty). Spilled: the write of those bytes; call spill_written
  // once it ran and returned "".
  SpillWrite finish_read(std::size_t bytes);
  // The last SpillWrite is on disk: what it held in memory goes back.
  void spill_written();

  // The whole message handed out; its room stays counted until
  // give_back_room. For a message in memory:
  std::string take_text();
  std::vector<std::uint8_t> take_bytes();
  // For a spilled one: the file mapped, or nothing with the reason in
  // `error`. Its handler's parse takes about its size in memory: hand it
  // on within a turn of that size (see keep_turn).
  std::optional<SpilledMessage> take_spilled(std::string& error);
  // Whether the node's memory is counted (else no turn is needed).
  bool counts_memory() const { return space_.memory != nullptr; }
  // Asks the memory room for a turn, in the client's line (see
  // MemoryRoom::take_turn); true when it waits in line.
  bool take_turn(std::uint64_t bytes, MemoryRoom::TurnStart start);
  // Takes the message waiting for its turn out of line: true when it still
  // waited (its start never runs), false when its turn has come.
  bool leave_line();
  // Keeps the turn the message was handed on within, until
  // give_back_room.
  void keep_turn(std::shared_ptr<MemoryRoom::Turn> turn) {
    line_ticket_ = 0;
    turn_ = std::move(turn);
  }

  // Gives back the room (and turn) the last message counts.
  void give_back_room();
  // Ends the message being received (out of the line for a turn, if it
  // waits there): its room goes back unless `keep_room`; its memory is freed unless `read_pending` (a read still
  // writes into it: call again once it is done).
  void drop(bool keep_room, bool read_pending);

 private:
  void free_memory();
  // Makes the spill file and the write of the bytes so far into it: "" or
  // the refusal.
  std::string spill(SpillWrite& first);

  Space space_;
  TakenBack taken_back_;

  bool active_ = false;
  bool binary_ = false;
  std::uint64_t message_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t room_ = 0;
  std::size_t next_read_ = kFirstReadBytes;
  std::size_t reading_ = 0;  // size of the read prepared last
  // Room to give back once the SpillWrite in flight ran, and the bytes it
  // adds to the message.
  std::uint64_t writing_room_ = 0;
  std::uint64_t writing_bytes_ = 0;
  std::shared_ptr<MemoryRoom::Turn> turn_;
  std::uint64_t line_ticket_ = 0;  // waiting for a turn (MemoryRoom::leave_line)
  // In memory: the container of its kind.
  std::string text_;
  std::vector<std::uint8_t> bytes_;
  // Spilled (shared with the SpillWrite in flight).
  std::shared_ptr<SpillFile> file_;
  std::shared_ptr<SpillSpace::Claim> claim_;
  // The read in progress of a spilled message.
  std::unique_ptr<std::uint8_t[]> spill_buffer_;
};

}  // namespace qel::transport
