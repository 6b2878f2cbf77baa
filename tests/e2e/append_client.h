#pragma once

// A client of the real node for the append tests: JSON requests and the
// binary "QELA" and "QELR" chunk frames on one WebSocket connection.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/ws_test_client.h"

namespace qel::test {

class AppendClient {
 public:
  // Empty on success, else why the connection failed.
  std::string connect(std::uint16_t port) {
    const auto ec = ws_.connect(port);
    return ec ? ec.message() : std::string();
  }

  void send(const nlohmann::json& request) { ws_.send_text(request.dump()); }

  // The next text message, parsed; null on a read failure.
  nlohmann::json read() {
    const WsMessage message = ws_.read();
    if (!message.ok || message.binary) return nullptr;
    return nlohmann::json::parse(message.data, nullptr, false);
  }

  nlohmann::json call(const nlohmann::json& request) {
    send(request);
    return read();
  }

  // Any binary message, well-formed or not.
  void send_frame(const std::string& frame) { ws_.send_binary(frame); }

  // "QELA": block id, 64-bit offset, 32-bit length, data.
  void send_append_chunk(const std::string& block_id, std::uint64_t offset,
                         const std::string& data) {
    std::string frame = "QELA";
    put_string(frame, block_id);
    put_number(frame, offset, 8);
    put_number(frame, data.size(), 4);
    ws_.send_binary(frame + data);
  }

  // "QELR": batch id, record id, 32-bit record length, offset and data
  // length, data.
  void send_record_chunk(const std::string& batch_id, const std::string& record_id,
                         std::uint32_t offset, const std::string& data,
                         std::uint32_t record_len = 0) {
    std::string frame = "QELR";
    put_string(frame, batch_id);
    put_string(frame, record_id);
    put_number(frame, record_len, 4);
    put_number(frame, offset, 4);
    put_number(frame, data.size(), 4);
    ws_.send_binary(frame + data);
  }

 private:
  static void put_string(std::string& frame, const std::string& text) {
    frame += static_cast<char>(text.size());
    frame += text;
  }
  static void put_number(std::string& frame, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((value >> (8 * i)) & 0xff);
  }

  WsTestClient ws_{std::chrono::seconds(30)};
};

}  // namespace qel::test
