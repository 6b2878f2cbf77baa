#pragma once

// The node's frame dispatch over the real append and write batch handlers
// and store, in one process: chunk frames go in as a connection's binary
// messages would, to one connection's state.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "business/binary_frame_dispatch.h"
#include "business/write_batch_handler.h"
#include "system/runtime_control.h"
#include "tests/business/append_fixture.h"

namespace qel::business {

class FrameDispatchFixture : public business::test::AppendFixture {
 protected:
  // Starts the handlers and the dispatch with frames of at most
  // `max_chunk_data_bytes` (0: the configuration's).
  void start_dispatch(std::uint64_t max_chunk_data_bytes = 0) {
    if (max_chunk_data_bytes != 0) config_.limits.max_chunk_data_bytes = max_chunk_data_bytes;
    start_append();
    writes_ = std::make_unique<business::WriteBatchHandler>(
        loop_.io, config_.storage, config_.limits, config_.relay, config_.system,
        config_.storage_sync, "test-node", *relay_client_, *store_, enforcement_);
    control_ = std::make_shared<system::RuntimeControl>("slot-a", "active",
                                                        (dir_.path() / "writer.lock").string());
    ASSERT_TRUE(control_->start()) << control_->last_error();
    BinaryFrameDispatch::Parts parts;
    parts.find_state = [this](const std::string&) { return state_; };
    parts.runtime_control = control_;
    parts.sinks = handler_frame_sinks(*writes_, *append_);
    parts.max_chunk_data_bytes = config_.limits.max_chunk_data_bytes;
    dispatch_ = std::make_unique<BinaryFrameDispatch>(std::move(parts));
  }

  void TearDown() override {
    AppendFixture::TearDown();
    writes_.reset();
  }

  std::unique_ptr<business::WriteBatchHandler> writes_;
  std::shared_ptr<system::RuntimeControl> control_;
  std::unique_ptr<BinaryFrameDispatch> dispatch_;
};

}  // namespace qel::business
