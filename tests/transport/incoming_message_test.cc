#include "transport/incoming_message.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::transport {
namespace {

namespace fs = std::filesystem;

struct IncomingSpace {
  explicit IncomingSpace(std::uint64_t memory, std::uint64_t spill = 1ull << 30) {
    std::string pattern = (fs::temp_directory_path() / "qel-incoming-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    room = std::make_shared<MemoryRoom>(memory);
    space = std::make_shared<SpillSpace>(dir, spill);
  }
  ~IncomingSpace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  IncomingMessage::Space parts() { return {room, space, "client", {}, {}}; }

  std::string dir;
  std::shared_ptr<MemoryRoom> room;
  std::shared_ptr<SpillSpace> space;
};

// Runs `write`, if any, as the session's spill writer would: "" or why the
// message must go.
std::string run(IncomingMessage& message, const IncomingMessage::SpillWrite& write) {
  if (!write) return "";
  std::string refusal = write();
  if (refusal.empty()) message.spill_written();
  return refusal;
}

// Reads `bytes` into `message` as a socket would: each read fills what it
// was given, at most `wanted` a time; the sizes of the reads it was given.
std::vector<std::size_t> read_into(IncomingMessage& message, const std::string& bytes,
                                   std::size_t wanted = 1 << 30) {
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string refusal;
    IncomingMessage::SpillWrite first;
    const IncomingMessage::Target target =
        message.prepare_read(std::min(wanted, bytes.size() - at), refusal, first);
    EXPECT_EQ(refusal, "");
    if (!refusal.empty()) break;
    if (first) {
      EXPECT_EQ(run(message, first), "");
      continue;
    }
    sizes.push_back(target.size);
    std::memcpy(target.data, bytes.data() + at, target.size);
    EXPECT_EQ(run(message, message.finish_read(target.size)), "");
    at += target.size;
  }
  return sizes;
}

// Reads start small and double while the sender fills them, up to 1 MiB;
// the room holds exactly the bytes that came once each read is done.
TEST(IncomingMessageTest, ReadsGrowWithWhatTheSenderBrings) {
  IncomingSpace space(64 << 20);
  IncomingMessage message;
  message.set_space(space.parts(), {});
  message.start(1, false, "head", 4);
  EXPECT_EQ(space.room->held(), 4u);
  const std::string body(3 << 20, 'b');
  const std::vector<std::size_t> sizes = read_into(message, body);
  ASSERT_GE(sizes.size(), 10u);
  EXPECT_EQ(sizes[0], IncomingMessage::kFirstReadBytes);
  EXPECT_EQ(sizes[1], 2 * IncomingMessage::kFirstReadBytes);
  EXPECT_EQ(sizes[8], IncomingMessage::kLargestReadBytes);
  EXPECT_FALSE(message.spilled());
  EXPECT_EQ(space.room->held(), 4 + body.size());
  EXPECT_EQ(message.take_text(), "head" + body);
  // Until its handler has returned.
  EXPECT_EQ(space.room->held(), 4 + body.size());
  message.give_back_room();
  EXPECT_EQ(space.room->held(), 0u);
}

// A sender that brings little gets small reads: the room holds its bytes
// and as far as one small read reached, nothing more.
TEST(IncomingMessageTest, ASlowSenderHoldsLittleRoomForItsPendingRead) {
  IncomingSpace space(64 << 20);
  IncomingMessage message;
  message.set_space(space.parts(), {});
  message.start(1, true, "h", 1);
  for (int i = 0; i < 5; ++i) {
    std::string refusal;
    IncomingMessage::SpillWrite first;
    const IncomingMessage::Target target = message.prepare_read(1 << 20, refusal, first);
    EXPECT_EQ(target.size, IncomingMessage::kFirstReadBytes);
    std::memset(target.data, 'x', 10);
    EXPECT_FALSE(message.finish_read(10));
  }
  EXPECT_LE(space.room->held(), 51 + IncomingMessage::kFirstReadBytes);
  message.drop(false, false);
  EXPECT_EQ(space.room->held(), 0u);
}

// A read the memory room cannot take sends the message to disk: the bytes
// so far and every later read, 64 KiB at most a read, each counted while
// in progress; its memory and room go back at once, and whole it is handed
// out mapped, its file on the spill space until the message goes.
TEST(IncomingMessageTest, AReadTheRoomCannotTakeSpillsTheMessage) {
  IncomingSpace space(300 << 10);
  IncomingMessage message;
  message.set_space(space.parts(), {});
  std::string bytes(2 << 20, ' ');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 19);
  message.start(1, true, bytes.data(), 1000);
  const std::vector<std::size_t> sizes = read_into(message, bytes.substr(1000));
  EXPECT_TRUE(message.spilled());
  EXPECT_LE(sizes.back(), IncomingMessage::kSpillReadBytes);
  EXPECT_EQ(space.room->held(), 0u);
  EXPECT_EQ(space.space->held(), bytes.size());
  std::string error;
  std::optional<SpilledMessage> spilled = message.take_spilled(error);
  ASSERT_TRUE(spilled) << error;
  EXPECT_TRUE(spilled->binary());
  EXPECT_TRUE(std::string(spilled->text()) == bytes);
  EXPECT_EQ(space.room->held(), 0u);
  spilled.reset();
  EXPECT_EQ(space.space->held(), 0u);
}

// Refused where the message cannot go on: no spill space beside a full
// room, or a spill space that will not take its bytes so far (told by the
// write of them).
TEST(IncomingMessageTest, AMessageWithNowhereToGoIsRefused) {
  struct Case {
    const char* name;
    bool spill;
    std::string reason;
  };
  for (const Case& c : {Case{"no spill space", false, IncomingMessage::kNoRoom},
                        Case{"spill space too small", true, SpillSpace::kFull}}) {
    IncomingSpace space(8 << 10, 4 << 10);
    IncomingMessage message;
    IncomingMessage::Space parts = space.parts();
    if (!c.spill) parts.spill = nullptr;
    message.set_space(parts, {});
    message.start(1, false, std::string(1000, 'x').data(), 1000);
    read_into(message, std::string(7000, 'y'));
    std::string refusal;
    IncomingMessage::SpillWrite first;
    const IncomingMessage::Target target = message.prepare_read(1 << 20, refusal, first);
    EXPECT_EQ(target.size, 0u) << c.name;
    if (refusal.empty()) refusal = run(message, first);
    EXPECT_EQ(refusal, c.reason) << c.name;
    message.drop(false, false);
    EXPECT_EQ(space.room->held(), 0u) << c.name;
    EXPECT_EQ(space.space->held(), 0u) << c.name;
  }
}

// Taken back by the spill space, the message hears of it with its number.
TEST(IncomingMessageTest, ASpilledMessageTakenBackIsToldItsNumber) {
  IncomingSpace space(8 << 10, 100 << 10);
  IncomingMessage message;
  std::vector<std::uint64_t> told;
  IncomingMessage::Space parts = space.parts();
  parts.client = "greedy";
  message.set_space(parts, [&told](std::uint64_t number, const std::string& why) {
    told.push_back(number);
    EXPECT_EQ(why, SpillSpace::kOverShare);
  });
  message.start(7, false, "x", 1);
  read_into(message, std::string((100 << 10) - 1, 'y'));
  ASSERT_TRUE(message.spilled());
  auto other = space.space->claim("other", {});
  EXPECT_EQ(other->take(10 << 10), "");
  EXPECT_EQ(told, std::vector<std::uint64_t>{7});
  EXPECT_EQ(run(message, message.finish_read(0)), "");
}

}  // namespace
}  // namespace qel::transport
