#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/relay_double.h"

namespace qel::test {

// The relay double's control endpoint: plain HTTP on a loopback port, one
// request per connection, for tests that run the double as a program.
//
//   GET    /requests           every recorded request, oldest first
//   DELETE /requests           forget them
//   POST   /script             {"path":..., "times":n, answer fields} queue an answer
//   DELETE /script             drop every scripted answer
//   GET    /stats              {"tcp_connections","tls_handshakes","requests"}
//   POST   /close-connections  drop the relay's open connections
//
// Answer fields: "status", "json" (a JSON body) or "body" (raw text),
// "content_type", "delay_ms", "close_without_answer", "connection_close",
// "omit_content_length". "times" 0 keeps the answer for every request.
class RelayDoubleControl {
 public:
  explicit RelayDoubleControl(RelayDouble& relay);
  ~RelayDoubleControl();
  RelayDoubleControl(const RelayDoubleControl&) = delete;
  RelayDoubleControl& operator=(const RelayDoubleControl&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) on its own thread.
  // Returns an empty string on success, else why not.
  std::string start(std::uint16_t port);
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  void do_accept();

  RelayDouble& relay_;
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace qel::test
