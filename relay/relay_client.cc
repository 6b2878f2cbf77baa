/*
 * Carries each relay call from do_request to its callback. An attempt is handed to the topology
 * child if the checkpoint names one, otherwise sent on a pooled connection or as a one-shot
 * request, and both kinds of answer meet in on_response. That either arms a timer that re-enters
 * do_request with one retry fewer, or ends the call in handle_response. The one-shot slot count,
 * its waiting queue and the pool share mutex_, which is released before a completion runs, because
 * a completion may call back into the client. Handlers hold a plain `this`, so the client has to
 * outlive them.
 */
#include "relay/relay_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <iostream>
#include <optional>

#include "relay/https_request.h"
#include "relay/relay_response.h"
#include "relay/relay_url.h"
#include "relay/tls_client_setup.h"
#include "telemetry/client_text.h"
#include "telemetry/json_writer.h"
#include "telemetry/log_line.h"
#include "telemetry/metrics_collector.h"
#include "telemetry/mutex_lock.h"

namespace qel::relay {
namespace net = boost::asio;
using nlohmann::json;

// One execution of do_request, from its start to the end of its attempt.
struct RelayClient::RequestState {
  Verb verb;
  std::string path;
  // Kept beside the serialised text because a retry moves it into a new do_request, which
  // serialises again.
  json body;
  std::uint32_t timeout_ms;
  std::uint32_t retries_left;
  // Set anew for each attempt, so a recorded duration leaves out earlier attempts and the waits
  // between them.
  std::chrono::steady_clock::time_point started;
  RelayCallback callback;
};

// One one-shot request, from start_one_shot to its completion.
struct RelayClient::OneShot {
  Verb verb;
  std::string target;
  std::string body;
  std::uint32_t timeout_ms;
  // Moved out before it is called, so that what it captured is not held until the last reference
  // to this object goes.
  std::function<void(HttpsResponse)> completion;
  // Armed only when it has to wait for a slot; ends at its deadline.
  std::optional<net::steady_timer> wait_timer;
  std::chrono::steady_clock::time_point deadline;
  // Under the client's mutex_: set by whichever takes it out of the wait,
  // its start or its deadline, so that only one does.
  bool taken = false;
};

RelayClientSeams::RelayClientSeams()
    : retry_delay([](std::uint32_t attempt) { return std::chrono::milliseconds(500) * attempt; }),
      steady_now(std::chrono::steady_clock::now),
      unix_seconds([] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      }) {}

// Only this public constructor warns. Children are built through the ChildTag overload, so a
// client with three candidates prints the warning once, not four times.
RelayClient::RelayClient(net::io_context& io_context, const RelayConfig& config,
                         telemetry::MetricsCollector* metrics,
                         telemetry::JsonWriter* json_writer, RelayClientSeams seams)
    : RelayClient(ChildTag{}, io_context, config, metrics, json_writer, std::move(seams)) {
  if (config_.insecure_skip_verify) {
    telemetry::write_stderr_line(
        "relay_client: tls: relay.insecure_skip_verify is on, the relay's certificate "
        "is not checked (development only)");
  }
}

// The breaker's clock is read from seams_, not from the parameter, which has been moved from by
// then. This depends on seams_ being declared before breaker_ in the class.
RelayClient::RelayClient(ChildTag, net::io_context& io_context, const RelayConfig& config,
                         telemetry::MetricsCollector* metrics,
                         telemetry::JsonWriter* json_writer, RelayClientSeams seams)
    : io_context_(io_context),
      ssl_context_(make_tls_client_context(config.ca_bundle, config.insecure_skip_verify)),
      config_(config),
      metrics_(metrics),
      json_writer_(json_writer),
      seams_(std::move(seams)),
      breaker_(config.circuit_breaker_failures, config.circuit_breaker_open_ms,
               seams_.steady_now) {
  const RelayEndpoint endpoint = parse_relay_url(config_.url);
  host_ = endpoint.host;
  port_ = endpoint.port;
  base_path_ = endpoint.base_path;
  std::cout << "relay_client: " << host_ << ":" << port_ << base_path_ << std::endl;

  // With pooling off the pool stays empty and every request goes out as a one-shot.
  if (config_.http_pool_enabled) {
    for (std::uint32_t i = 0; i < config_.pool_size; ++i) {
      pool_.push_back(
          std::make_shared<PooledHttpsConnection>(io_context_, ssl_context_, host_, port_,
                                                  seams_.steady_now));
    }
  }
  for (const auto& url : config_.relay_candidates) {
    // The child keeps the parent's settings except the URL and the two cleared fields. With the
    // candidate list left in, each child would build children from the same list without end; with
    // the topology file left in, it would consult the checkpoint again.
    RelayConfig child = config_;
    child.url = url;
    child.topology_file.clear();
    child.relay_candidates.clear();
    // The ChildTag constructor is private, so std::make_unique could not reach it.
    fallback_clients_.push_back(std::unique_ptr<RelayClient>(
        new RelayClient(ChildTag{}, io_context_, child, metrics_, json_writer_, seams_)));
  }
  if (!config_.topology_file.empty()) {
    topology_ = std::make_unique<TopologyCheckpoint>(
        config_.topology_file, config_.topology_max_age_seconds, seams_.topology_files);
  }
}

RelayClient::~RelayClient() = default;

void RelayClient::drop_pending() {
  std::deque<std::shared_ptr<OneShot>> waiting;
  std::vector<std::shared_ptr<PooledHttpsConnection>> pool;
  {
    // Swapping empties both containers, so a later pick_connection finds no pool. Each armed wait
    // handler also holds its OneShot, which is why the I/O context has to be shut down first for
    // the callbacks to go.
    telemetry::MutexLock lock(mutex_);
    waiting.swap(one_shots_waiting_);
    pool.swap(pool_);
  }
  std::shared_ptr<RelayClient> topology_client;
  {
    // Taken in a scope of its own, so mutex_ and topology_mutex_ are never held together here.
    telemetry::MutexLock lock(topology_mutex_);
    topology_client = topology_client_;
  }
  for (const auto& child : fallback_clients_) child->drop_pending();
  if (topology_client) topology_client->drop_pending();
  // The callbacks go here, outside the locks, with the last references to
  // the waiting calls and the connections' queues.
}

void RelayClient::do_get(const std::string& path, std::uint32_t timeout_ms,
                         std::uint32_t retries_left, RelayCallback callback) {
  do_request(Verb::get, path, json::object(), timeout_ms, retries_left, std::move(callback));
}

void RelayClient::do_post(const std::string& path, json body, std::uint32_t timeout_ms,
                          std::uint32_t retries_left, RelayCallback callback) {
  do_request(Verb::post, path, std::move(body), timeout_ms, retries_left, std::move(callback));
}

// Runs one attempt. Retries come back through here, so the checkpoint and the breaker are
// consulted afresh each time; a call handed to a topology child does its retries inside that
// child.
void RelayClient::do_request(Verb verb, const std::string& path, json body,
                             std::uint32_t timeout_ms, std::uint32_t retries_left,
                             RelayCallback callback) {
  TopologyResolution topology = resolve_topology();
  if (topology.active) {
    if (!topology.error.empty()) return post_topology_failure(topology.error, std::move(callback));
    auto child = topology.client;
    // The wrapped callback holds a reference to the child, which keeps it alive until the answer
    // even if a changed checkpoint replaces topology_client_ meanwhile.
    child->do_request(verb, path, std::move(body), timeout_ms, retries_left,
                      [child, callback = std::move(callback)](RelayResult result) {
                        callback(std::move(result));
                      });
    return;
  }

  // Serialised once per attempt; the one-shot re-send reuses the text.
  auto body_text = std::make_shared<std::string>();
  if (verb != Verb::get) {
    try {
      *body_text = body.dump();
    } catch (const json::exception& e) {
      // Ends the call before any counter is touched or retry considered, since the same body would
      // fail to serialise again.
      RelayResult failure;
      failure.error_code = "INVALID_REQUEST";
      failure.error_message = std::string("relay request body cannot be serialised: ") + e.what();
      return post_result(std::move(failure), std::move(callback));
    }
  }
  // Counts attempts, not calls: a call with two retries that all fail adds 3. The immediate
  // re-send after a pooled failure adds nothing.
  if (metrics_) ++metrics_->relay_calls;

  const std::string target = base_path_ + path;
  // The state keeps `path` without the base path, because a retry passes it to do_request, which
  // prepends base_path_ again.
  auto state = std::make_shared<RequestState>(RequestState{verb, path, std::move(body), timeout_ms,
                                                           retries_left, seams_.steady_now(),
                                                           std::move(callback)});
  auto connection = pick_connection();
  if (!connection) {
    return start_one_shot(verb, target, *body_text, timeout_ms,
                          [this, state](HttpsResponse response) {
                            on_response(state, std::move(response));
                          });
  }
  PooledHttpsConnection::PendingRequest pending;
  pending.verb = verb;
  pending.target = target;
  // Copied rather than moved, since on_pooled_response may need the same text for its re-send.
  pending.body = *body_text;
  pending.timeout_ms = timeout_ms;
  pending.callback = [this, state, target, body_text](
                         HttpsResponse response, PooledHttpsConnection::Delivery delivery) {
    on_pooled_response(state, target, body_text, std::move(response), delivery);
  };
  connection->submit(std::move(pending));
}

// Returns null when pooling is off, the breaker is open or the pool is empty, and the caller then
// uses a one-shot. The counter picks connections in turn: with a pool of 4, counter values 5, 6, 7
// and 8 give indexes 1, 2, 3 and 0.
std::shared_ptr<PooledHttpsConnection> RelayClient::pick_connection() {
  if (!config_.http_pool_enabled || is_circuit_open()) return nullptr;
  telemetry::MutexLock lock(mutex_);
  if (pool_.empty()) return nullptr;
  return pool_[next_connection_++ % pool_.size()];
}

void RelayClient::start_one_shot(Verb verb, const std::string& target, const std::string& body,
                                 std::uint32_t timeout_ms,
                                 std::function<void(HttpsResponse)> completion) {
  auto one_shot = std::make_shared<OneShot>(
      OneShot{verb, target, body, timeout_ms, std::move(completion), std::nullopt, {}, false});
  one_shot->deadline = seams_.steady_now() + std::chrono::milliseconds(timeout_ms);
  // The slot check and the push onto the queue happen under one lock. Otherwise a closing request
  // could find the queue empty and give its slot back in between, leaving this one waiting
  // although a slot is free.
  telemetry::MutexLock lock(mutex_);
  if (one_shots_in_flight_ < kMaxOneShotInFlight) {
    ++one_shots_in_flight_;
    // Released before sending, as on_one_shot_closed takes the same mutex.
    lock.unlock();
    return do_one_shot(one_shot);
  }
  // Arming the wait calls nothing here: its handler runs later, on the I/O
  // context, and takes the mutex itself.
  one_shot->wait_timer.emplace(io_context_, std::chrono::milliseconds(timeout_ms));
  one_shot->wait_timer->async_wait([this, one_shot](boost::system::error_code ec) {
    on_one_shot_deadline(one_shot, ec);
  });
  one_shots_waiting_.push_back(one_shot);
}

// Holds one of the slots counted in one_shots_in_flight_ until its socket
// is closed.
void RelayClient::do_one_shot(const std::shared_ptr<OneShot>& one_shot) {
  std::uint32_t timeout_ms = one_shot->timeout_ms;
  // A request that got a slot at once has no timer and keeps its full timeout. One with a timeout
  // of 5000 ms that waited 1200 ms is sent with 3800 ms.
  if (one_shot->wait_timer) {
    // The wait counts against the request's time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        one_shot->deadline - seams_.steady_now());
    // Less than a millisecond may be left, or the deadline may have just passed. The floor of 1
    // keeps a negative remainder from turning into a huge unsigned timeout.
    timeout_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(1, left.count()));
  }
  std::make_shared<HttpsRequest>(
      io_context_, ssl_context_, host_, port_, std::move(one_shot->target),
      std::move(one_shot->body), timeout_ms,
      [one_shot](HttpsResponse response) {
        auto completion = std::move(one_shot->completion);
        completion(std::move(response));
      },
      one_shot->verb, [this] { on_one_shot_closed(); })
      ->run();
}

// Chooses under the lock and acts after it. With A already taken, B past its deadline and C live
// in the queue, A is skipped, B is collected for a timeout answer and C inherits the slot, so the
// count stays at 8. With an empty queue it drops to 7.
void RelayClient::on_one_shot_closed() {
  std::shared_ptr<OneShot> next;
  std::vector<std::shared_ptr<OneShot>> expired;
  {
    telemetry::MutexLock lock(mutex_);
    const auto now = seams_.steady_now();
    while (!next && !one_shots_waiting_.empty()) {
      std::shared_ptr<OneShot> front = std::move(one_shots_waiting_.front());
      one_shots_waiting_.pop_front();
      // Its deadline handler has already answered it; only the queue entry was left.
      if (front->taken) continue;
      front->taken = true;
      // Its deadline passed before its timer's handler ran: the answer is
      // already lost, so it is not sent.
      if (front->deadline <= now) {
        expired.push_back(std::move(front));
      } else {
        next = std::move(front);
      }
    }
    // The slot passes to the next waiting request, or is given back.
    if (!next) --one_shots_in_flight_;
  }
  // Done without the lock, because a completion can lead to a new request that locks mutex_ in
  // start_one_shot.
  for (const auto& one_shot : expired) {
    one_shot->wait_timer->cancel();
    expire_one_shot(one_shot);
  }
  if (next) {
    // If the timer has already fired and its handler is queued, cancelling comes too late, and the
    // `taken` flag makes that handler return. The timer object stays in place, which tells
    // do_one_shot to subtract the time waited.
    next->wait_timer->cancel();
    do_one_shot(next);
  }
}

// Leaves the entry in the queue, marked as taken, for on_one_shot_closed to discard.
void RelayClient::on_one_shot_deadline(const std::shared_ptr<OneShot>& one_shot,
                                       boost::system::error_code ec) {
  if (ec == net::error::operation_aborted) return;
  {
    telemetry::MutexLock lock(mutex_);
    if (one_shot->taken) return;
    one_shot->taken = true;
  }
  expire_one_shot(one_shot);
}

void RelayClient::expire_one_shot(const std::shared_ptr<OneShot>& one_shot) {
  // It may stay in the queue until a closing request skips it: keep nothing there.
  auto completion = std::move(one_shot->completion);
  // Swapping with an empty string releases the buffer, whereas clear() may keep its capacity.
  std::string().swap(one_shot->body);
  // Status 0 marks a transport failure, so on_response can still give the request a timed retry.
  completion(HttpsResponse{0, {}, "timeout"});
}

void RelayClient::on_pooled_response(const std::shared_ptr<RequestState>& state,
                                     const std::string& target,
                                     const std::shared_ptr<const std::string>& body_text,
                                     HttpsResponse response,
                                     PooledHttpsConnection::Delivery delivery) {
  if (metrics_ && delivery.reused) ++metrics_->relay_pool_reused;
  if (metrics_ && delivery.new_connection) ++metrics_->relay_pool_new_connection;
  // Any HTTP status counts as an answer for the breaker, a 500 included.
  if (response.status != 0) {
    record_pool_outcome(true);
    return on_response(state, std::move(response));
  }
  // Nothing went out, so nothing is learnt about the connection (the breaker
  // is left alone) and no fresh one is made: behind a slow relay, a backlog
  // expiring at once would otherwise open a connection per request. It takes
  // the timed retries, which queue on the pool again.
  if (delivery.expired_in_queue) return on_response(state, std::move(response));
  // A kept connection the relay dropped while idle is the common cause:
  // send once more at once on a fresh connection, outside the retry budget.
  record_pool_outcome(false);
  // The re-send gets a fresh timeout_ms and reports to on_response rather than back here, so it
  // happens at most once per attempt. The recorded duration covers both sends.
  start_one_shot(state->verb, target, *body_text, state->timeout_ms,
                 [this, state](HttpsResponse response) {
                   on_response(state, std::move(response));
                 });
}

void RelayClient::on_response(const std::shared_ptr<RequestState>& state,
                              HttpsResponse response) {
  const auto elapsed = seams_.steady_now() - state->started;
  // Clamped at zero, since a negative difference would become an enormous unsigned value.
  const auto duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (metrics_) metrics_->record_relay_request(duration_ms);

  // Only a missing answer is retried; an HTTP error status ends the call at once.
  if (response.status != 0 || state->retries_left == 0) {
    return handle_response(state->verb, state->path, duration_ms, response, state->callback);
  }
  // Numbers the retries from 1. With max_retries 3, retries_left of 3, 2 and 1 gives attempts 1, 2
  // and 3, and default waits of 500, 1000 and 1500 ms. This holds for callers that start from
  // config_.max_retries, as the endpoint calls do.
  const std::uint32_t attempt = config_.max_retries - state->retries_left + 1;
  auto timer = std::make_shared<net::steady_timer>(io_context_, seams_.retry_delay(attempt));
  // The handler captures the timer, because destroying it would cancel the wait.
  timer->async_wait([this, state, timer](boost::system::error_code ec) {
    // An aborted wait goes straight to the callback, without the error counters or a log record.
    if (ec) {
      RelayResult aborted;
      aborted.error_code = "RETRY_ABORTED";
      aborted.error_message = ec.message();
      return state->callback(std::move(aborted));
    }
    do_request(state->verb, state->path, std::move(state->body), state->timeout_ms,
               state->retries_left - 1, std::move(state->callback));
  });
  if (seams_.retry_wait_armed) seams_.retry_wait_armed(*timer);
}

// Final step of a call that is not retried further, so errors are counted once here however many
// attempts were made. The record is written first because the callback takes the result by move.
void RelayClient::handle_response(Verb verb, const std::string& path, std::uint64_t duration_ms,
                                  const HttpsResponse& response, const RelayCallback& callback) {
  RelayResult result = classify_relay_response(response);
  if (metrics_ && !result.ok) {
    ++metrics_->relay_errors;
    ++metrics_->relay_error_count;
  }
  log_request(verb, path, duration_ms, result);
  callback(std::move(result));
}

void RelayClient::log_request(Verb verb, const std::string& path, std::uint64_t duration_ms,
                              const RelayResult& result) {
  if (!json_writer_) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // `ts` is whole seconds by integer division: 1999 ms gives 1. Text is sanitised because
  // nlohmann's dump throws on invalid UTF-8.
  json record = {{"ts", now_ms / 1000},
                 {"ts_ms", now_ms},
                 {"source", "storage_runtime"},
                 {"host", host_},
                 {"method", std::string(boost::beast::http::to_string(verb))},
                 {"path", telemetry::bounded_text(sanitize_utf8(path, "/"))},
                 {"ok", result.ok},
                 {"http_status", result.http_status},
                 {"duration_ms", duration_ms},
                 {"schema_version", 1}};
  if (!result.error_code.empty()) {
    record["error_code"] = telemetry::bounded_text(sanitize_utf8(result.error_code, "RELAY_ERROR"));
  }
  if (!result.error_message.empty()) {
    // The relay's message may echo what a client sent.
    record["error_message"] = telemetry::bounded_text(
        sanitize_utf8(result.error_message, "relay returned non-UTF8 error"));
  }
  json_writer_->enqueue("relay_requests", std::move(record));
}

// net::post never runs the handler inside the call itself, so callers do not see their callback
// before do_request has returned.
void RelayClient::post_result(RelayResult result, RelayCallback callback) {
  net::post(io_context_, [result = std::move(result), callback = std::move(callback)]() mutable {
    callback(std::move(result));
  });
}

}  // namespace qel::relay
