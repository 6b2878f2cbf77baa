#pragma once

// The append handler wired as the node wires it, in one process: the
// handler fixture's store and relay client, one connection's state and
// recording sessions. Requests and chunk frames are handed to the handler
// directly, in the order a connection's strand would run them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "business/append_handler.h"
#include "business/session_state.h"
#include "protocol/chunk_frame.h"
#include "storage/block_layout.h"
#include "tests/business/handler_fixture.h"

namespace qel::business::test {

class AppendFixture : public HandlerFixture {
 protected:
  void TearDown() override {
    HandlerFixture::TearDown();  // joins the threads before the handler goes
    append_.reset();
  }

  void start_append(std::uint32_t store_queue_max = 4096,
                    SessionBudgetLimits budget = SessionBudgetLimits{},
                    NodeBudgets node = NodeBudgets{}) {
    start(store_queue_max);
    append_ = std::make_unique<AppendHandler>(
        loop_.io, config_.storage, config_.limits, config_.heartbeat, config_.wallet,
        config_.system, config_.storage_sync, *relay_client_, *store_, &metrics_, enforcement_);
    state_ = std::make_shared<SessionState>("5e55", "127.0.0.1:4000",
                                            std::make_shared<SessionBudget>(budget, std::move(node)));
  }

  // One request on a fresh recorder; returns the recorder to wait on.
  std::unique_ptr<RecordingSession> send(const nlohmann::json& request) {
    auto recorder = std::make_unique<RecordingSession>();
    const std::string action = request.value("action", "");
    if (action == "append_entries") append_->handle_append_entries(recorder->request(), request, state_);
    if (action == "append_finish") append_->handle_append_finish(recorder->request(), request, state_);
    if (action == "append_batch") append_->handle_append_batch(recorder->request(), request, state_);
    if (action == "append_batch_finish") {
      append_->handle_append_batch_finish(recorder->request(), request, state_);
    }
    return recorder;
  }

  nlohmann::json call(const nlohmann::json& request) { return send(request)->wait_reply(); }

  // One frame through the handler; returns its replies (mostly none).
  std::vector<nlohmann::json> append_chunk(const std::string& block_id, std::uint64_t offset,
                                           const std::string& bytes) {
    protocol::ChunkFrame frame;
    frame.kind = protocol::FrameKind::AppendChunk;
    frame.block_id = block_id;
    frame.offset = offset;
    frame.data_len = static_cast<std::uint32_t>(bytes.size());
    RecordingSession recorder;
    append_->handle_append_chunk(recorder.request(), state_, frame,
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return recorder.replies();
  }

  std::vector<nlohmann::json> record_chunk(const std::string& batch_id,
                                           const std::string& record_id, std::uint64_t offset,
                                           const std::string& bytes,
                                           std::uint32_t record_len = 0) {
    protocol::ChunkFrame frame;
    frame.kind = protocol::FrameKind::RecordChunk;
    frame.batch_id = batch_id;
    frame.record_id = record_id;
    frame.offset = offset;
    frame.record_len = record_len;
    frame.data_len = static_cast<std::uint32_t>(bytes.size());
    RecordingSession recorder;
    append_->handle_record_chunk(recorder.request(), state_, frame,
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return recorder.replies();
  }

  // The block's body as stored, or "" when there is none.
  std::string body_of(const std::string& block_id) {
    const storage::ReadResult read = store_->do_read(block_id);
    return read.ok ? std::string(read.data.begin(), read.data.end()) : std::string();
  }

  std::unique_ptr<AppendHandler> append_;
  std::shared_ptr<SessionState> state_;
};

// A well-formed META_CHAIN_LINK entry: 3410 bytes with the fixed header.
inline std::string meta_chain_link_entry() {
  std::string entry(storage::kMetaChainLinkSize, '\x11');
  entry[0] = '\x85';
  entry[1] = '\x00';
  entry[2] = '\x00';
  entry[3] = '\x00';
  entry[4] = '\x00';
  entry[5] = '\x4a';
  entry[98] = '\x01';
  entry[99] = '\x0c';
  entry[100] = '\xed';
  return entry;
}

// The "code" of a reply's "error" ("" when it has none).
inline std::string code_of(const nlohmann::json& reply) {
  return reply["error"].value("code", "");
}

// A row of a frame-order table: the frames (offset, bytes) of one stream or
// record, what the block holds after the finish ("" when it is refused) and
// the offsets a refusal names.
struct FrameOrderCase {
  struct Frame {
    std::uint64_t offset;
    std::string bytes;
  };
  const char* name;
  std::vector<Frame> frames;
  std::string stored;
  std::uint64_t expected_offset;
  std::uint64_t received_offset;
};

// The finish of a stream or batch failed by a frame out of place.
inline void expect_offset_refusal(const nlohmann::json& done, const FrameOrderCase& c) {
  EXPECT_EQ(code_of(done), "INVALID_PAYLOAD") << done;
  const nlohmann::json& details = done["error"]["details"];
  EXPECT_EQ(details["expected_offset"], c.expected_offset) << done;
  EXPECT_EQ(details["received_offset"], c.received_offset) << done;
  EXPECT_NE(details.value("reason", "").find("offset " + std::to_string(c.received_offset)),
            std::string::npos)
      << done;
}

}  // namespace qel::business::test
