#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/circuit_breaker.h"
#include "relay/https_response.h"
#include "relay/pooled_https_connection.h"
#include "relay/relay_config.h"
#include "relay/relay_result.h"
#include "relay/topology_checkpoint.h"
#include "telemetry/mutex.h"
#include "telemetry/thread_annotations.h"

namespace qel::telemetry {
class MetricsCollector;
class JsonWriter;
}  // namespace qel::telemetry

namespace qel::relay {

class RelayClient;

// Clocks and waits of the client; tests shorten or pin them. Children
// (fallback and topology clients) share their parent's.
struct RelayClientSeams {
  // Wait before the retry that follows attempt n (1, 2, 3 ...): n x 500 ms.
  std::function<std::chrono::milliseconds(std::uint32_t attempt)> retry_delay;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<std::int64_t()> unix_seconds;  // wall clock, whole seconds
  // Called on the I/O thread with the timer of a retry wait once the wait
  // is armed (empty: nothing); a test may cancel it.
  std::function<void(boost::asio::steady_timer&)> retry_wait_armed;
  TopologyFileOps topology_files;
  RelayClientSeams();
};

// The result of looking at the topology checkpoint for one call.
//   active false: no checkpoint, the call goes to this client's relay
//   active, client set: the call goes to that child client
//   active, error set: the call fails with RELAY_TOPOLOGY_UNAVAILABLE
struct TopologyResolution {
  bool active = false;
  std::shared_ptr<RelayClient> client;
  std::string error;
};

// The node's client of the relay service. Every relay call of the node
// goes through do_request: the topology checkpoint, the circuit breaker,
// round-robin pooled connections or a one-shot request, a one-shot re-send
// after a pooled send without an answer (not after a request whose deadline
// passed in the pool's queue), timed retries after transport failures, the
// classification of the answer, its "relay_requests" record and the callback.
// At most kMaxOneShotInFlight one-shot sockets are open at once: a request
// holds its slot from its start until its socket is closed (after the
// answer, a bounded TLS close). Later ones wait first in first out; one whose
// timeout_ms (counted from when it began to wait, on seams.steady_now) has
// run out when it would be taken from the wait, or still waiting then, is
// answered "timeout" unsent.
//
// Every call returns at once; its callback runs exactly once, later, on an
// I/O thread, never inside the call. Calls may come from any thread.
//
// The owner keeps the client alive until the I/O threads have been joined:
// requests and pooled connections refer to its I/O and TLS contexts. The
// metrics collector and JSON writer (either may be null) must outlive it.
class RelayClient {
 public:
  using Verb = boost::beast::http::verb;

  // One-shot sockets open at once per client. The node's descriptor
  // reserve keeps pool_size + 8 for each relay client: this is the 8.
  static constexpr std::size_t kMaxOneShotInFlight = 8;

  // Builds the TLS context, splits the URL, prints "relay_client: host:port
  // base_path", makes the pool (no connection yet) and one child client per
  // relay candidate. Throws std::runtime_error or std::invalid_argument when
  // the TLS trust store or ca_bundle cannot be loaded or the URL's port is
  // out of range. Warns once on stderr when certificate checks are off.
  RelayClient(boost::asio::io_context& io_context, const RelayConfig& config,
              telemetry::MetricsCollector* metrics, telemetry::JsonWriter* json_writer,
              RelayClientSeams seams = {});
  ~RelayClient();

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Endpoint calls, each with read_timeout_ms and max_retries. The three
  // validation calls walk the relay candidates while the answer is
  // "NONCE_INVALID"; validate_batch falls back to validating the items one
  // by one through validate_block when the batch call fails.
  void validate_block(nlohmann::json body, RelayCallback callback);
  void verify_nonce(nlohmann::json body, RelayCallback callback);
  void validate_batch(nlohmann::json body, RelayCallback callback);
  void get_network_settings(RelayCallback callback);
  void get_system_state(RelayCallback callback);
  void get_blocklist(RelayCallback callback);
  void send_keep_alive(nlohmann::json body, RelayCallback callback);
  void pull_events(nlohmann::json body, RelayCallback callback);
  void send_heartbeat(nlohmann::json body, RelayCallback callback);

  // One relay call. `path` starts with "/" and follows the base path; the
  // body is not sent for GET. A body that cannot be serialised (text that
  // is not UTF-8) ends in INVALID_REQUEST through the callback; nothing is
  // sent then.
  void do_request(Verb verb, const std::string& path, nlohmann::json body,
                  std::uint32_t timeout_ms, std::uint32_t retries_left, RelayCallback callback);
  void do_get(const std::string& path, std::uint32_t timeout_ms, std::uint32_t retries_left,
              RelayCallback callback);
  void do_post(const std::string& path, nlohmann::json body, std::uint32_t timeout_ms,
               std::uint32_t retries_left, RelayCallback callback);

  // POST on this relay, then on each candidate in order while the answer's
  // code is exactly "NONCE_INVALID"; the caller gets the last answer.
  void do_post_with_nonce_fallback(const std::string& path, nlohmann::json body,
                                   std::uint32_t timeout_ms, std::uint32_t retries,
                                   RelayCallback callback);

  // Lets go of every call not answered yet, without its callback: those
  // waiting for a one-shot slot and those queued on the pooled connections,
  // here and in the child clients. For the node's stop: call once the I/O
  // threads are joined and the I/O context shut down, while what the
  // callbacks reach (requests finished into the loggers) still stands. The
  // client sends nothing on its pool afterwards.
  void drop_pending() EXCLUDES(mutex_, topology_mutex_);

  bool is_circuit_open() const { return breaker_.is_open(); }
  void record_pool_outcome(bool answered) { breaker_.record(answered); }

  // Reads the checkpoint (re-parsed only when the file changed) and, for a
  // usable one, returns the child client for its candidates, building it
  // when the candidates or snapshot hash changed. Runs on the caller's
  // thread.
  TopologyResolution resolve_topology() EXCLUDES(topology_mutex_);
  // Posts RELAY_TOPOLOGY_UNAVAILABLE with `reason` to the callback.
  void post_topology_failure(const std::string& reason, RelayCallback callback);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& base_path() const { return base_path_; }
  const RelayConfig& config() const { return config_; }
  std::size_t fallback_count() const { return fallback_clients_.size(); }

 private:
  struct RequestState;
  struct OneShot;
  struct ChildTag {};

  RelayClient(ChildTag, boost::asio::io_context& io_context, const RelayConfig& config,
              telemetry::MetricsCollector* metrics, telemetry::JsonWriter* json_writer,
              RelayClientSeams seams);

  void start_one_shot(Verb verb, const std::string& target, const std::string& body,
                      std::uint32_t timeout_ms, std::function<void(HttpsResponse)> completion)
      EXCLUDES(mutex_);
  void do_one_shot(const std::shared_ptr<OneShot>& one_shot);
  // A one-shot socket is closed: its slot goes to the first waiting request
  // still within its deadline; those past it on the way are answered unsent.
  void on_one_shot_closed() EXCLUDES(mutex_);
  void on_one_shot_deadline(const std::shared_ptr<OneShot>& one_shot,
                            boost::system::error_code ec) EXCLUDES(mutex_);
  static void expire_one_shot(const std::shared_ptr<OneShot>& one_shot);
  void on_pooled_response(const std::shared_ptr<RequestState>& state, const std::string& target,
                          const std::shared_ptr<const std::string>& body_text,
                          HttpsResponse response, PooledHttpsConnection::Delivery delivery);
  void on_response(const std::shared_ptr<RequestState>& state, HttpsResponse response);
  void handle_response(Verb verb, const std::string& path, std::uint64_t duration_ms,
                       const HttpsResponse& response, const RelayCallback& callback);
  void log_request(Verb verb, const std::string& path, std::uint64_t duration_ms,
                   const RelayResult& result);
  void post_result(RelayResult result, RelayCallback callback);
  std::shared_ptr<PooledHttpsConnection> pick_connection() EXCLUDES(mutex_);

  // Set at construction; never changed.
  boost::asio::io_context& io_context_;
  boost::asio::ssl::context ssl_context_;
  const RelayConfig config_;
  std::string host_;
  std::uint16_t port_ = 443;
  std::string base_path_;
  telemetry::MetricsCollector* const metrics_;
  telemetry::JsonWriter* const json_writer_;
  const RelayClientSeams seams_;
  std::vector<std::unique_ptr<RelayClient>> fallback_clients_;
  std::unique_ptr<TopologyCheckpoint> topology_;  // null without a checkpoint path

  CircuitBreaker breaker_;
  telemetry::Mutex mutex_;
  // Made at construction; emptied only by drop_pending().
  std::vector<std::shared_ptr<PooledHttpsConnection>> pool_ GUARDED_BY(mutex_);
  std::uint64_t next_connection_ GUARDED_BY(mutex_) = 0;
  std::size_t one_shots_in_flight_ GUARDED_BY(mutex_) = 0;
  std::deque<std::shared_ptr<OneShot>> one_shots_waiting_ GUARDED_BY(mutex_);

  telemetry::Mutex topology_mutex_;
  std::string topology_key_ GUARDED_BY(topology_mutex_);
  std::shared_ptr<RelayClient> topology_client_ GUARDED_BY(topology_mutex_);
};

}  // namespace qel::relay
