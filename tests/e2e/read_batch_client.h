#pragma once

// A client of the node's read batches: sends requests, reads text messages
// and "QEL2" data frames (decoded here, without the node's codec), and
// acknowledges frames as a client would.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

struct DataFrame {
  bool valid = false;
  std::string batch_id;
  std::string item_id;
  std::uint64_t offset = 0;
  std::string data;
};

// Decodes one "QEL2" frame; valid false when the bytes are not one.
inline DataFrame decode_data_frame(const std::string& bytes) {
  DataFrame frame;
  std::size_t at = 0;
  auto take = [&](std::size_t count) {
    if (bytes.size() - at < count) return false;
    at += count;
    return true;
  };
  auto big_endian = [&](std::size_t start, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[start + i]);
    return value;
  };
  if (bytes.size() < 4 || bytes.compare(0, 4, "QEL2") != 0) return frame;
  at = 4;
  for (std::string* id : {&frame.batch_id, &frame.item_id}) {
    if (!take(1)) return frame;
    const std::size_t length = static_cast<std::uint8_t>(bytes[at - 1]);
    if (!take(length)) return frame;
    *id = bytes.substr(at - length, length);
  }
  if (!take(12)) return frame;
  frame.offset = big_endian(at - 12, 8);
  const std::uint64_t length = big_endian(at - 4, 4);
  if (bytes.size() - at != length) return frame;
  frame.data = bytes.substr(at);
  frame.valid = true;
  return frame;
}

// One message from the node: a text (parsed) or a data frame.
struct BatchEvent {
  bool ok = false;  // false: the read failed or timed out
  bool binary = false;
  std::uint16_t close_code = 0;  // the node's close code when it closed
  nlohmann::json text;
  DataFrame frame;

  std::string action() const { return binary ? "frame" : text.value("action", ""); }
};

class ReadBatchClient {
 public:
  std::string connect(std::uint16_t port) {
    const auto ec = ws_.connect(port);
    return ec ? ec.message() : std::string();
  }

  void send(const nlohmann::json& request) { ws_.send_text(request.dump()); }

  BatchEvent next() {
    BatchEvent event;
    const WsMessage message = ws_.read();
    if (!message.ok) {
      event.close_code = message.close_code;
      return event;
    }
    event.ok = true;
    event.binary = message.binary;
    if (message.binary) {
      event.frame = decode_data_frame(message.data);
    } else {
      event.text = nlohmann::json::parse(message.data, nullptr, false);
    }
    return event;
  }

  // Sends `request` and returns the next text message.
  nlohmann::json call(const nlohmann::json& request) {
    send(request);
    const BatchEvent event = next();
    return event.ok && !event.binary ? event.text : nlohmann::json();
  }

  void ack(const std::string& batch_id, const std::string& item_id, const nlohmann::json& next) {
    nlohmann::json request = {
        {"action", "read_batch_ack"}, {"protocol", "v3"}, {"batch_id", batch_id}, {"item_id", item_id}};
    if (!next.is_null()) request["next_offset"] = next;
    send(request);
  }

  // Sends a request that is always answered at once and returns every
  // message that arrives before that answer: what the node had queued.
  std::vector<BatchEvent> drain() {
    send({{"action", "read_batch_resume"}, {"protocol", "v3"}, {"batch_id", "probe"}});
    std::vector<BatchEvent> events;
    for (BatchEvent event = next(); event.ok; event = next()) {
      if (!event.binary && event.text.value("action", "") == "read_batch_resume") return events;
      events.push_back(std::move(event));
    }
    events.push_back({});  // the read failed: shows as a not-ok event
    return events;
  }

 private:
  WsTestClient ws_{std::chrono::seconds(30)};
};

// What one batch delivered, read to "read_batch_complete" (or an error
// reply) while every frame is acknowledged as it arrives.
struct BatchTranscript {
  std::vector<std::string> actions;                // in arrival order, "frame" for frames
  std::map<std::string, nlohmann::json> begins;    // by item id
  std::map<std::string, nlohmann::json> ends;      // by item id
  std::map<std::string, nlohmann::json> errors;    // by item id
  std::map<std::string, std::string> bodies;       // by item id, frames joined
  bool frames_in_order = true;                     // each frame starts where the last ended
  nlohmann::json last;                             // the message that ended the read
};

inline BatchTranscript read_whole_batch(ReadBatchClient& client, const std::string& batch_id) {
  BatchTranscript transcript;
  for (BatchEvent event = client.next(); event.ok; event = client.next()) {
    transcript.actions.push_back(event.action());
    if (event.binary) {
      const DataFrame& frame = event.frame;
      std::string& body = transcript.bodies[frame.item_id];
      if (!frame.valid || frame.batch_id != batch_id || frame.offset != body.size()) {
        transcript.frames_in_order = false;
      }
      body += frame.data;
      client.ack(batch_id, frame.item_id, frame.offset + frame.data.size());
      continue;
    }
    const nlohmann::json& text = event.text;
    const std::string action = text.value("action", "");
    const std::string item = text.value("item_id", "");
    if (action == "read_batch_item_begin") transcript.begins[item] = text;
    if (action == "read_batch_item_end") transcript.ends[item] = text;
    if (action == "read_batch_item_error") transcript.errors[item] = text;
    if (action == "read_batch_complete" || text.value("status", "") == "error") {
      transcript.last = text;
      break;
    }
  }
  return transcript;
}

}  // namespace qel::test
