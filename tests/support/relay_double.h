#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/relay_double_answers.h"
#include "tests/support/test_certificates.h"

namespace qel::test {

// One request as the double received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  nlohmann::json json;          // parsed body, null when it is not JSON
  std::uint64_t connection = 0; // which TCP connection carried it (1, 2, ...)

  nlohmann::json to_json() const;
};

struct RelayDoubleOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;        // 0: the system picks one
  std::string cert_pem;          // empty: loopback_certificates()
  std::string key_pem;
  bool approve_all = false;      // development mode; loopback addresses only
  int threads = 1;
  // Where a connection would end (the client closes, or an answer with
  // "Connection: close"), neither answer the client's close_notify nor
  // close: the connection stays open on the double's side until stop().
  bool never_close = false;
};

// Options for a double that presents `certificates` instead of the
// loopback ones (for instance a certificate naming another host).
RelayDoubleOptions relay_double_options(const TestCertificates& certificates);

// A real HTTPS relay for tests: TLS 1.2, keep-alive, every relay endpoint
// with realistic default answers, per-path scripted answers, a record of
// every request and counts of TCP connections and TLS handshakes.
// Runs its own I/O threads; every method is safe from any thread.
class RelayDouble {
 public:
  explicit RelayDouble(RelayDoubleOptions options = {});
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  // Binds, listens and starts serving. Returns an empty string on success,
  // else why it could not start.
  std::string start();
  // Stops accepting, drops every connection and joins the threads.
  void stop();

  std::uint16_t port() const { return port_; }
  // "https://<address>:<port>" followed by base_path.
  std::string url(const std::string& base_path = "") const;

  // Queues `answer` for the next `times` requests to `path` (the target's
  // path, query removed); times 0 keeps it for every later request.
  void script(const std::string& path, ScriptedAnswer answer, std::uint32_t times = 1);
  void clear_scripts();
  void set_approve_all(bool approve_all) { approve_all_ = approve_all; }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();

  std::uint64_t tcp_connections() const { return tcp_connections_; }
  std::uint64_t tls_handshakes() const { return tls_handshakes_; }
  // Closes every open connection, as a relay dropping idle keep-alives.
  void close_connections();
  // Connections accepted and not yet closed by the double.
  std::size_t open_connections() const;
  // Waits (up to 10 s) until the double has closed every connection.
  bool wait_until_all_closed() const;

  // Used by the connections themselves.
  ScriptedAnswer answer_for(const RecordedRequest& request);
  void record(RecordedRequest request);
  void count_handshake() { ++tls_handshakes_; }
  bool never_close() const { return options_.never_close; }

 private:
  class Session;
  void do_accept();

  // The TLS context outlives the I/O context, whose destruction frees the
  // sessions still queued in it.
  RelayDoubleOptions options_;
  std::string setup_error_;
  boost::asio::ssl::context ssl_context_;
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::atomic<bool> approve_all_;
  std::atomic<std::uint64_t> tcp_connections_{0};
  std::atomic<std::uint64_t> tls_handshakes_{0};

  mutable std::mutex mutex_;  // guards the members below
  struct Script {
    ScriptedAnswer answer;
    std::uint32_t times = 1;  // 0: forever
  };
  std::map<std::string, std::deque<Script>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> held_;  // never_close: ended, kept open
  void hold(std::shared_ptr<Session> session);
};

}  // namespace qel::test
