// Binary chunk frames: each kind reaches its sink with the connection's
// state, or is answered naming the stream its header named (and a malformed
// one fails that stream); the runtime control's in-flight counts cover the
// sink call and nothing longer, whichever way the call ends.

#include "business/binary_frame_dispatch.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/runtime_control.h"
#include "tests/business/recording_session.h"
#include "tests/business/stderr_capture.h"
#include "tests/support/frame_builder.h"
#include "tests/telemetry/temp_dir.h"

namespace qel::business {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;
using qel::test::FrameBuilder;

constexpr std::uint64_t kLimit = 64;

// Offset 8 takes eight bytes and data_len 3 takes four, followed by exactly three bytes of 'w'.
// The two must agree, because bytes left over past data_len make a frame malformed.
Bytes write_frame() {
  return FrameBuilder{}.text("QELW").field("b1").field("i1").be(8, 8).be(3, 4).data(3, 'w').bytes;
}
Bytes append_frame() {
  return FrameBuilder{}.text("QELA").field("0123456789abcdef").be(0, 8).be(2, 4).data(2, 'a').bytes;
}
// The three numbers are the record's length, the chunk's offset in it and data_len, four bytes
// each: 5 + 4 = 9, so this chunk ends its record exactly.
Bytes record_frame() {
  return FrameBuilder{}.text("QELR").field("b2").field("r1").be(9, 4).be(5, 4).be(4, 4)
      .data(4, 'r').bytes;
}
Bytes read_frame() {
  return FrameBuilder{}.text("QEL2").field("b3").field("i3").be(0, 8).be(1, 4).data(1).bytes;
}

// One sink call as the sink saw it, with the in-flight counts during it.
struct SinkCall {
  std::string sink;
  protocol::ChunkFrame frame;
  std::string data;
  std::shared_ptr<transport::WsSession> session;
  std::shared_ptr<business::SessionState> state;
  std::uint32_t requests_during = 0;
  std::uint32_t mutations_during = 0;
};

// start must run before send, since it creates the control and the dispatch. The callbacks given
// to the dispatch capture this and read state_ and during_sink_ when they are called, so a test
// can change either between messages without building a new dispatch.
class BinaryFrameDispatchTest : public ::testing::Test {
 protected:
  // A node in `role` of slot "slot-a" with its writer lock in a temporary
  // directory, and one connection with a registered state.
  void start(const std::string& role) {
    control_ = std::make_shared<system::RuntimeControl>("slot-a", role, dir_.file("writer.lock"));
    ASSERT_TRUE(control_->start()) << control_->last_error();
    BinaryFrameDispatch::Parts parts;
    // state_ is read on each lookup rather than captured by value, so setting it to null later
    // makes the connection look closed. An unknown id gives null too.
    parts.find_state = [this](const std::string& id) {
      return id == session_.session()->id() ? state_ : nullptr;
    };
    parts.runtime_control = control_;
    // Filled by position: the three chunk sinks come first, then the three refused sinks in the
    // same write, append, record order. The names are what the tests compare, so a swapped pair
    // shows up as a wrong sink name.
    parts.sinks = {recording_sink("write"),   recording_sink("append"),
                   recording_sink("record"),  refused_sink("write"),
                   refused_sink("append"),    refused_sink("record")};
    parts.max_chunk_data_bytes = kLimit;
    dispatch_ = std::make_unique<BinaryFrameDispatch>(std::move(parts));
  }

  ChunkSink recording_sink(std::string name) {
    return [this, name](std::shared_ptr<business::Request> session,
                        const std::shared_ptr<business::SessionState>& state,
                        const protocol::ChunkFrame& frame, const std::uint8_t* data) {
      // The counts are read here, while dispatch is still running, because they must be zero again
      // once it returns. The call is recorded before the hook runs, so it is kept even when the
      // hook throws or starts a drain.
      calls_.push_back({name, frame, std::string(data, data + frame.data_len), session->session(),
                        state, control_->active_requests(), control_->active_mutations()});
      if (during_sink_) during_sink_();
    };
  }

  RefusedFrameSink refused_sink(std::string name) {
    // The state is checked on every call, so a refusal delivered with another connection's state
    // fails whichever test caused it.
    return [this, name](const std::shared_ptr<business::SessionState>& state,
                        const protocol::ChunkFrame& head, const protocol::FrameError& error) {
      EXPECT_EQ(state, state_);
      refused_.push_back({name, head, error.message});
    };
  }

  // Dispatches one message; the in-flight counts must be back to zero after.
  void send(const Bytes& message) {
    // Nothing here catches, so dispatch itself must turn a sink's exception into a reply. Checking
    // right after it returns also shows that the counts are released synchronously.
    dispatch_->dispatch(session_.session(), message);
    EXPECT_EQ(control_->active_requests(), 0u);
    EXPECT_EQ(control_->active_mutations(), 0u);
  }

  telemetry::testing::TempDir dir_;
  business::test::RecordingSession session_;
  std::shared_ptr<business::SessionState> state_ =
      std::make_shared<business::SessionState>("state-id", "10.0.0.1:5");
  std::shared_ptr<system::RuntimeControl> control_;
  std::unique_ptr<BinaryFrameDispatch> dispatch_;
  std::vector<SinkCall> calls_;
  struct RefusedCall {
    std::string sink;
    protocol::ChunkFrame head;
    std::string reason;
  };
  std::vector<RefusedCall> refused_;
  std::function<void()> during_sink_;
};

// One message and its whole expected outcome. The last two members have defaults, so a case that
// omits them demands that an error reply names no id and that no refused sink is called.
struct FrameCase {
  const char* label;
  Bytes message;
  const char* sink;        // nullptr: no sink is called
  const char* error_code;  // nullptr: no reply
  std::string reason;
  json named = json::object();  // the ids the reply names
  const char* refused = nullptr;  // the refused sink told to fail its stream
};

class BinaryFrameDispatchCases : public BinaryFrameDispatchTest,
                                 public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BinaryFrameDispatchCases, ReachTheirSinkOrAreAnswered) {
  const FrameCase& c = GetParam();
  start("active");
  send(c.message);

  if (c.sink == nullptr) {
    EXPECT_TRUE(calls_.empty());
  } else {
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].sink, c.sink);
    EXPECT_EQ(calls_[0].state, state_);
    EXPECT_EQ(calls_[0].session.get(), session_.session().get());
    EXPECT_EQ(calls_[0].requests_during, 1u);
    EXPECT_EQ(calls_[0].mutations_during, 1u);
    // The data pointer starts right after the header.
    const auto& frame = calls_[0].frame;
    // Comparing with the message up to its end also ties data_len to the bytes present: for
    // write_frame the sink must see exactly "www".
    EXPECT_EQ(calls_[0].data,
              std::string(c.message.begin() + static_cast<std::ptrdiff_t>(frame.header_size),
                          c.message.end()));
  }
  if (c.error_code == nullptr) {
    EXPECT_TRUE(session_.texts().empty());
  } else {
    const auto replies = session_.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["action"], "binary");
    EXPECT_EQ(replies[0]["status"], "error");
    EXPECT_EQ(replies[0]["protocol"], "v3");
    EXPECT_EQ(replies[0]["error"]["code"], c.error_code);
    EXPECT_EQ(replies[0]["error"]["details"]["reason"], c.reason);
    // Gathers the ids the reply holds and compares them as one object, so an id too many fails as
    // well as one missing. record_id is looked for in the error details, the other three at the
    // top level.
    json named = json::object();
    for (const char* key : {"block_id", "batch_id", "request_id"}) {
      if (replies[0].contains(key)) named[key] = replies[0][key];
    }
    if (replies[0]["error"]["details"].contains("record_id")) {
      named["record_id"] = replies[0]["error"]["details"]["record_id"];
    }
    EXPECT_EQ(named, c.named);
  }
  // A refused sink is expected only when the kind is one that clients send and the stream's first
  // id could be read; otherwise there is no stream to fail.
  if (c.refused == nullptr) {
    EXPECT_TRUE(refused_.empty());
  } else {
    ASSERT_EQ(refused_.size(), 1u);
    EXPECT_EQ(refused_[0].sink, c.refused);
    EXPECT_EQ(refused_[0].reason, c.reason);
  }
}

// The sizes sit at the edges: data_len 64 passes and 65 is refused; twelve data bytes with
// data_len 4 leave 12 - 4 = 8 past it; eight bytes cannot hold the record's three four-byte
// numbers, which need twelve. A cut-off id declares more bytes than follow, as 9 against the three
// of "abc". The label becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, BinaryFrameDispatchCases,
    ::testing::Values(
        FrameCase{"write", write_frame(), "write", nullptr, ""},
        FrameCase{"append", append_frame(), "append", nullptr, ""},
        FrameCase{"record", record_frame(), "record", nullptr, ""},
        FrameCase{"data_at_the_limit",
                  FrameBuilder{}.text("QELW").field("b").field("i").be(0, 8).be(kLimit, 4)
                      .data(kLimit).bytes,
                  "write", nullptr, ""},
        // The node only sends these; one from a client used to go unanswered.
        FrameCase{"read_data", read_frame(), nullptr, "INVALID_PAYLOAD",
                  "QEL2 frames go from the node to clients only",
                  {{"batch_id", "b3"}, {"request_id", "i3"}}},
        FrameCase{"empty", {}, nullptr, "INVALID_PAYLOAD", "buffer shorter than magic bytes"},
        FrameCase{"unknown_magic", FrameBuilder{}.text("QELX").field("b").bytes, nullptr,
                  "INVALID_PAYLOAD", "unknown magic bytes"},
        // Malformed frames are answered naming what their header named
        // before the fault, and fail that stream.
        FrameCase{"truncated", FrameBuilder{}.text("QELA").field("k").be(0, 8).bytes, nullptr,
                  "INVALID_PAYLOAD", "truncated offset/data_len", {{"block_id", "k"}}, "append"},
        FrameCase{"block_id_cut_off", FrameBuilder{}.text("QELA").be(9, 1).text("abc").bytes,
                  nullptr, "INVALID_PAYLOAD", "truncated block_id"},
        FrameCase{"one_byte_over_the_limit",
                  FrameBuilder{}.text("QELW").field("b").field("i").be(0, 8).be(kLimit + 1, 4)
                      .data(kLimit + 1).bytes,
                  nullptr, "PAYLOAD_TOO_LARGE", "chunk data_len 65 exceeds max 64",
                  {{"batch_id", "b"}, {"request_id", "i"}}, "write"},
        FrameCase{"item_id_cut_off", FrameBuilder{}.text("QELW").field("b").be(200, 1).bytes,
                  nullptr, "INVALID_PAYLOAD", "truncated item_id", {{"batch_id", "b"}}, "write"},
        FrameCase{"append_data_past_data_len",
                  FrameBuilder{}.text("QELA").field("k").be(0, 8).be(4, 4).data(12).bytes,
                  nullptr, "INVALID_PAYLOAD", "8 bytes past data_len 4", {{"block_id", "k"}},
                  "append"},
        FrameCase{"record_data_past_data_len",
                  FrameBuilder{}.text("QELR").field("b2").field("r1").be(0, 4).be(0, 4)
                      .be(4, 4).data(12).bytes,
                  nullptr, "INVALID_PAYLOAD", "8 bytes past data_len 4",
                  {{"batch_id", "b2"}, {"record_id", "r1"}}, "record"},
        FrameCase{"record_numbers_cut_off",
                  FrameBuilder{}.text("QELR").field("b2").field("r1").be(0, 8).bytes, nullptr,
                  "INVALID_PAYLOAD", "truncated record_len/offset/data_len",
                  {{"batch_id", "b2"}, {"record_id", "r1"}}, "record"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BinaryFrameDispatchTest, SessionGivenToTheSinkDoesNotKeepTheFrameInFlight) {
  start("active");
  send(write_frame());
  ASSERT_EQ(calls_.size(), 1u);
  // The sink still holds its session pointer, yet nothing is counted.
  EXPECT_NE(calls_[0].session, nullptr);
  EXPECT_EQ(control_->active_mutations(), 0u);
  // A drain gives up the writer lock at once only when no mutation is in flight, so the lock being
  // gone is a second proof that the count is not tied to the session pointer.
  control_->begin_drain();
  EXPECT_FALSE(control_->holds_writer_lock());
}

// The drain starts while the append is counted as a mutation, so the lock must outlast begin_drain
// and be gone once dispatch has returned. Releasing it earlier would give up the lock while this
// sink is still running.
TEST_F(BinaryFrameDispatchTest, DrainDuringTheSinkReleasesTheLockOnceTheSinkReturns) {
  start("active");
  bool locked_inside = false;
  during_sink_ = [&] {
    control_->begin_drain();
    locked_inside = control_->holds_writer_lock();
  };
  send(append_frame());
  EXPECT_TRUE(locked_inside);
  EXPECT_FALSE(control_->holds_writer_lock());

  // The hook is cleared so that the second frame tests admission alone: after the drain it must
  // reach no sink, which leaves only the call from before, and it must still be answered.
  during_sink_ = nullptr;
  send(append_frame());
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(session_.wait_reply()["error"]["code"], "SERVICE_UNAVAILABLE");
}

// The five replies are expected in the order the frames were sent, and the indexes below rely on
// that. Invalid frames get INVALID_PAYLOAD rather than SERVICE_UNAVAILABLE, so a fault in the
// frame takes precedence over the slot's role.
TEST_F(BinaryFrameDispatchTest, StandbyRefusesChunksButAnswersMalformedFrames) {
  start("standby");
  for (const Bytes& frame : {write_frame(), append_frame(), record_frame()}) send(frame);
  send(read_frame());
  send(Bytes{'Q', 'E', 'L'});
  EXPECT_TRUE(calls_.empty());

  const auto replies = session_.replies();
  ASSERT_EQ(replies.size(), 5u);
  json details = {{"reason", "slot_not_accepting_mutations"},
                  {"slot", "slot-a"},
                  {"slot_role", "standby"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i]["error"]["code"], "SERVICE_UNAVAILABLE") << replies[i];
  }
  // Each refusal names what its frame named, so a client can tell which
  // stream it failed.
  EXPECT_EQ(replies[0]["error"]["details"], details);
  EXPECT_EQ(replies[0].value("batch_id", ""), "b1");
  EXPECT_EQ(replies[0].value("request_id", ""), "i1");
  EXPECT_EQ(replies[1]["error"]["details"], details);
  EXPECT_EQ(replies[1].value("block_id", ""), "0123456789abcdef");
  // Only the record refusal carries a record id in its details, so the shared expectation is
  // extended here, after the write and append refusals have been compared.
  details["record_id"] = "r1";
  EXPECT_EQ(replies[2]["error"]["details"], details);
  EXPECT_EQ(replies[2].value("batch_id", ""), "b2");
  EXPECT_EQ(replies[3]["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_EQ(replies[3]["batch_id"], "b3");
  EXPECT_EQ(replies[4]["error"]["code"], "INVALID_PAYLOAD");
  EXPECT_EQ(replies[4]["error"]["details"]["reason"], "buffer shorter than magic bytes");
}

TEST_F(BinaryFrameDispatchTest, FrameOfAClosedConnectionIsDroppedSilently) {
  start("active");
  state_ = nullptr;
  send(append_frame());
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(session_.texts().empty());
}

// Both ways of throwing are covered: a standard exception's text becomes the reason in the reply,
// while a thrown int has no text and gets a fixed reason. Each also leaves its own line on stderr.
TEST_F(BinaryFrameDispatchTest, SinkExceptionsAreAnsweredAndReleaseTheCounts) {
  start("active");
  business::test::StderrCapture captured;
  during_sink_ = [] { throw std::runtime_error("disk on fire"); };
  send(write_frame());
  during_sink_ = [] { throw 42; };
  send(record_frame());

  const auto replies = session_.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["error"]["code"], "INTERNAL_ERROR");
  EXPECT_EQ(replies[0]["error"]["details"], json({{"reason", "disk on fire"}}));
  EXPECT_EQ(replies[1]["error"]["code"], "INTERNAL_ERROR");
  EXPECT_EQ(replies[1]["error"]["details"], json({{"reason", "internal error"}}));
  const std::string err = captured.text();
  EXPECT_NE(err.find("ws on_binary exception: disk on fire\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ws on_binary unknown exception\n"), std::string::npos) << err;
  // Still admitting: a drain finds nothing in flight.
  control_->begin_drain();
  // The lock would still be held if either throw had left a mutation counted.
  EXPECT_FALSE(control_->holds_writer_lock());
}

}  // namespace
}  // namespace qel::business
