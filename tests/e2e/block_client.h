#pragma once

// A client of the real node for the block action tests: one WebSocket
// connection, one request and its one reply at a time.

#include <stdio.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/base64.h"
#include "tests/support/ws_test_client.h"

namespace qel::test {

class BlockClient {
 public:
  // Empty on success, else why the connection failed. `headers` go into the
  // upgrade request; `local_address` is the address to connect from.
  std::string connect(std::uint16_t port, const WsTestClient::Headers& headers = {},
                      const std::string& local_address = "") {
    const auto ec = ws_.connect(port, headers, local_address);
    return ec ? ec.message() : std::string();
  }

  // Sends `request` and returns the next text reply (null on a read failure).
  nlohmann::json call(const nlohmann::json& request) {
    send(request);
    return receive();
  }
  void send(const nlohmann::json& request) { ws_.send_text(request.dump()); }
  // The next text reply (null on a read failure).
  nlohmann::json receive() {
    const WsMessage message = ws_.read();
    if (!message.ok || message.binary) return nullptr;
    return nlohmann::json::parse(message.data, nullptr, false);
  }

 private:
  WsTestClient ws_{std::chrono::seconds(30)};
};

inline std::string to_base64(const std::string& text) {
  return protocol::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// SHA3-256 of prefix + body by OpenSSL's command-line tool, so the node's
// hashes are checked against a reckoning that shares no code with it.
inline std::string openssl_sha3(const std::string& scratch_file, const std::string& prefix,
                                const std::string& body) {
  std::ofstream(scratch_file, std::ios::binary | std::ios::trunc) << prefix << body;
  const std::string command = "openssl dgst -sha3-256 -r '" + scratch_file + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  const std::size_t read = ::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, read);
}

}  // namespace qel::test
