#pragma once

// Messages the receiving tests send the real node: pings padded to a size
// (answered at once, whatever their size), block writes and reads, and a
// sender that paces a message's bytes as a slow or pausing client would.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/block_client.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

inline const std::string kTestSignature = "bWwtZHNhLTY1LXNpZw-_";

// A ping padded to `bytes` of text.
inline std::string padded_ping(std::uint64_t bytes) {
  const std::string head = R"({"action":"ping","pad":")";
  const std::string tail = R"("})";
  return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

inline nlohmann::json block_write_request(const std::string& block, const std::string& body) {
  return {{"action", "write"},          {"protocol", "v3"},
          {"block_id", block},          {"nonce_id", "limits-nonce"},
          {"signature", kTestSignature}, {"auth", {{"kind", "block_sig"}}},
          {"data_b64", to_base64(body)}};
}

inline nlohmann::json block_read_request(const std::string& block) {
  return {{"action", "read"}, {"protocol", "v3"}, {"block_id", block}, {"nonce_id", "n"}};
}

inline bool is_pong(const WsMessage& message) {
  return message.ok &&
         nlohmann::json::parse(message.data, nullptr, false).value("action", "") == "pong";
}

// How a paced sender hands over a text message.
struct Pace {
  std::uint64_t frame_bytes = 0;       // 0: the message in one frame
  std::uint64_t bytes_per_second = 0;  // 0: as fast as the socket takes them
  // One pause, once this many bytes went (0: none).
  std::uint64_t pause_after = 0;
  std::chrono::milliseconds pause{0};
  // Between frames (a client building its next one).
  std::chrono::milliseconds frame_gap{0};
};

// Sends `text` as `pace` says, in pieces of at most 4 KiB; an error once the
// node dropped the connection.
inline boost::beast::error_code send_paced(WsTestClient& client, const std::string& text,
                                           const Pace& pace) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint64_t kPiece = 4096;
  const std::uint64_t frame = pace.frame_bytes == 0 ? text.size() : pace.frame_bytes;
  const Clock::time_point start = Clock::now();
  Clock::duration paused{};
  bool pause_taken = false;
  for (std::uint64_t at = 0; at < text.size();) {
    const std::uint64_t length = std::min<std::uint64_t>(frame, text.size() - at);
    if (at != 0 && pace.frame_gap.count() != 0) {
      std::this_thread::sleep_for(pace.frame_gap);
      paused += pace.frame_gap;
    }
    if (auto ec = client.send_frame_header(length, at + length == text.size(), at != 0)) return ec;
    for (std::uint64_t end = at + length; at < end;) {
      const std::uint64_t piece = std::min(kPiece, end - at);
      if (auto ec = client.send_raw(text.substr(at, piece))) return ec;
      at += piece;
      if (!pause_taken && pace.pause_after != 0 && at >= pace.pause_after) {
        pause_taken = true;
        std::this_thread::sleep_for(pace.pause);
        paused += pace.pause;
      }
      if (pace.bytes_per_second != 0) {
        std::this_thread::sleep_until(start + paused +
                                      std::chrono::microseconds(at * 1000000 /
                                                                pace.bytes_per_second));
      }
    }
  }
  return {};
}

}  // namespace qel::test
