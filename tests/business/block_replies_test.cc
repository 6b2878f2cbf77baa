/*
 * Checks the texts and details that answer a block read and a refused change. For reads, a table
 * of results goes through two writers, the direct one and the one that builds a reply object
 * first, and their texts must be equal, so no expected reply is spelled out. For refusals, each
 * case fills a write and an append result alike, and the details made from both must match a JSON
 * object written by hand.
 */
#include "business/block_replies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "business/reply_text.h"

namespace qel::business {
namespace {

// Since 7 is odd, i * 7 + 3 modulo 256 takes each byte value once in every 256 steps: 3, 10, 17
// and so on, with index 36 giving 255 and index 37 wrapping to 6. The 256-byte case relies on
// this.
storage::Bytes bytes_upto(std::size_t size) {
  storage::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The one-pass text against the generic writer's text of the same reply:
// every padding of the base64, fields whose text needs escaping or holds
// the body's own key, bad UTF-8 and the largest counters.
TEST(ReadReplyText, MatchesTheGenericWriterByteForByte) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string block_id;
    std::size_t body_bytes;
    storage::BlockManifest manifest;
  };
  storage::BlockManifest hashed;
  hashed.head_hash = std::string(64, 'a');
  hashed.content_hash = std::string(64, 'b');
  hashed.state_hash = "c";
  hashed.physical_body_hash = "d";
  hashed.merkle_root = "e";
  hashed.entry_set_root = "f";
  hashed.entries_count = 3;
  hashed.generation = 9;
  hashed.updated_at_us = 1700000000000000;
  hashed.last_commit_id = "commit-1";
  storage::BlockManifest awkward = hashed;
  // Holds the body's key and an early closing quote, so a writer that searched its text for the
  // body's place could put the body inside this field.
  awkward.content_hash = R"(x","data_b64":"",\)";
  awkward.sync_status = "r\xc3\xa9plique \xe2\x9c\x93 \x01\t\"";
  awkward.last_commit_id = "bad \xff\xfe utf-8";
  // The largest 64-bit value, which a signed or floating-point conversion would print differently.
  awkward.generation = UINT64_MAX;
  awkward.entries_count = UINT64_MAX;
  awkward.updated_at_us = UINT64_MAX;
  const std::vector<Case> cases = {
      {"empty body", "v3", "00000000000000aa", 0, {}},
      {"one byte, two pads", "v3", "00000000000000aa", 1, hashed},
      {"two bytes, one pad", "v3", "00000000000000aa", 2, hashed},
      {"three bytes, no pad", "v3", "00000000000000aa", 3, hashed},
      {"every byte value", "v3", "00000000000000aa", 256, hashed},
      {"a large body", "v3", "00000000000000aa", (1 << 20) + 1, hashed},
      {"fields to escape", "v\"3\\", R"("data_b64":"")", 5, awkward},
      {"bad UTF-8 in the request's fields", "v\xc3", "id\xff", 4, awkward},
  };
  for (const Case& c : cases) {
    storage::ReadResult result;
    result.ok = true;
    result.data = bytes_upto(c.body_bytes);
    result.size = c.body_bytes;
    result.free_bytes = 12345;
    result.manifest = c.manifest;
    EXPECT_EQ(read_reply_text(c.protocol, c.block_id, result),
              reply_text(make_read_reply(c.protocol, c.block_id, result)))
        << c.name;
  }
}

// A refused change tells the state it met; an IO_ERROR met before the state
// could be read tells none rather than zeros the block does not have.
TEST(ChangeFailureDetails, StateOnlyWhenKnown) {
  using protocol::ErrorCode;
  struct Case {
    const char* name;
    ErrorCode code;
    bool state_known;
    nlohmann::json details;
  };
  const nlohmann::json state = {
      {"current_head_hash", "h"}, {"current_size", 3}, {"current_generation", 1}};
  const nlohmann::json zeros = {
      {"current_head_hash", ""}, {"current_size", 0}, {"current_generation", 0}};
  const std::vector<Case> cases = {
      {"io error, state read", ErrorCode::IO_ERROR, true, state},
      {"io error, state unread", ErrorCode::IO_ERROR, false, nlohmann::json::object()},
      {"conflict", ErrorCode::CONFLICT, true, state},
      {"store queue full", ErrorCode::SERVICE_UNAVAILABLE, false, zeros},
  };
  for (const Case& c : cases) {
    storage::WriteResult write;
    storage::AppendResult append;
    write.code = append.code = c.code;
    write.state_known = append.state_known = c.state_known;
    // When the state is unknown the current_* fields keep their defaults. The IO_ERROR case must
    // then give an empty object while the full queue must still give zeros, so state_known alone
    // does not decide.
    if (c.state_known) {
      write.current_head_hash = append.current_head_hash = "h";
      write.current_size = append.current_size = 3;
      write.current_generation = append.current_generation = 1;
    }
    EXPECT_EQ(current_state_details(write), c.details) << c.name;
    EXPECT_EQ(current_state_details(append), c.details) << c.name;
    EXPECT_EQ(write_failure_details(write), c.details) << c.name;
  }
}

}  // namespace
}  // namespace qel::business
