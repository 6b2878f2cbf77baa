/*
 * Maps each endpoint call to a path and sends it through do_get, do_post or the nonce fallback.
 * The two fallbacks are sequential state machines: a shared object starts one request, and that
 * request's callback holds the object alive and starts the next. They stack, since a failed batch
 * sends each item through validate_block, which walks the candidates anew. Timed retries happen
 * below in do_request, so these layers see only final results.
 */
#include <chrono>

#include "relay/relay_client.h"
#include "telemetry/metrics_collector.h"

// The typed endpoint calls of the relay client, the nonce fallback across
// relay candidates and the item-by-item fallback of batch validation.
namespace qel::relay {
namespace {

using nlohmann::json;

// One nonce-fallback call: the clients to try in order and the request;
// exactly one attempt is in flight, so no lock is needed.
struct NonceFallbackChain : std::enable_shared_from_this<NonceFallbackChain> {
  // Not owned: the first is the client that started the chain and the rest belong to its
  // fallback_clients_, so that client must outlive the chain.
  std::vector<RelayClient*> clients;
  std::string path;
  json body;
  std::uint32_t timeout_ms = 0;
  std::uint32_t retries = 0;
  RelayCallback callback;

  // `index` must be below clients.size(). Path and body are passed as copies, because a later
  // candidate may need them again.
  void attempt(std::size_t index) {
    clients[index]->do_post(
        path, body, timeout_ms, retries,
        [self = shared_from_this(), index](RelayResult result) {
          // Other failures, a timeout for instance, stop the chain. With three clients, index 2 is
          // the last: 2 + 1 is not below 3, so its answer goes to the caller even if it is
          // NONCE_INVALID.
          const bool try_next = !result.ok && result.error_code == "NONCE_INVALID" &&
                                index + 1 < self->clients.size();
          if (try_next) return self->attempt(index + 1);
          auto callback = std::move(self->callback);
          callback(std::move(result));
        });
  }
};

// Validates a failed batch's items one after another; the first refusal
// ends it with that item's result.
struct SingleValidateState : std::enable_shared_from_this<SingleValidateState> {
  RelayClient* client = nullptr;
  std::vector<json> items;
  std::size_t next_index = 0;
  RelayCallback callback;

  // Sends one item and returns. The following item starts from the callback, which runs later on
  // an I/O thread, so a long batch does not deepen the stack.
  void next() {
    if (next_index >= items.size()) {
      // No single relay answer stands for the whole batch, so a success is made up here. Moving
      // items out leaves the vector's size alone: three accepted items report `items` as 3.
      RelayResult done;
      done.ok = true;
      done.data = {{"fallback", "single_validate"}, {"items", items.size()}};
      done.http_status = 200;
      return callback(std::move(done));
    }
    // The index advances before the request goes out, so the callback's next() finds the following
    // item.
    json item = std::move(items[next_index++]);
    client->validate_block(std::move(item), [self = shared_from_this()](RelayResult result) {
      if (result.ok) return self->next();
      self->callback(std::move(result));
    });
  }
};

// Gives 0 for a body that is not an object, or whose `items` is absent or not an array.
// validate_batch then skips the item-by-item path.
std::size_t batch_item_count(const json& body) {
  if (!body.is_object()) return 0;
  const auto items = body.find("items");
  return items != body.end() && items->is_array() ? items->size() : 0;
}

// Items as validate_block sends them: an object without "protocol" (or a
// null item) gets the batch's protocol, "v3" when the batch names none.
// Items of other shapes go as they are and the relay judges them.
std::vector<json> items_for_single_validation(const json& body) {
  std::string protocol = "v3";
  const auto batch_protocol = body.find("protocol");
  // A protocol that is not a string is ignored and "v3" stays.
  if (batch_protocol != body.end() && batch_protocol->is_string()) protocol = *batch_protocol;
  std::vector<json> items;
  // On a const json, operator[] requires the key to exist. validate_batch ensures that by coming
  // here only when batch_item_count was above 0.
  for (const auto& element : body["items"]) {
    json item = element.is_null() ? json::object() : element;
    // An item that names its own protocol keeps it, even if the batch names another.
    if (item.is_object() && !item.contains("protocol")) item["protocol"] = protocol;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

void RelayClient::validate_block(json body, RelayCallback callback) {
  do_post_with_nonce_fallback("/block/validate", std::move(body), config_.read_timeout_ms,
                              config_.max_retries, std::move(callback));
}

void RelayClient::verify_nonce(json body, RelayCallback callback) {
  do_post_with_nonce_fallback("/wallet/nonce/verify", std::move(body), config_.read_timeout_ms,
                              config_.max_retries, std::move(callback));
}

// Any failed result, a transport failure included, leads to item-by-item validation, unless the
// batch had no items; then the caller gets the batch's own result.
void RelayClient::validate_batch(json body, RelayCallback callback) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t item_count = batch_item_count(body);
  // The body is moved into the batch call, so a copy is kept for building the single items.
  json batch = body;
  do_post_with_nonce_fallback(
      "/batch/block/validate", std::move(body), config_.read_timeout_ms, config_.max_retries,
      [this, batch = std::move(batch), started, item_count,
       callback = std::move(callback)](RelayResult result) mutable {
        // Recorded before any item-by-item work, so the time covers the batch call with its
        // retries and candidates but not the fallback.
        if (metrics_) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
          metrics_->record_relay_batch(item_count, static_cast<std::uint64_t>(ms));
        }
        if (result.ok || item_count == 0) return callback(std::move(result));
        auto state = std::make_shared<SingleValidateState>();
        state->client = this;
        state->items = items_for_single_validation(batch);
        state->callback = std::move(callback);
        state->next();
      });
}

// From here on the endpoint calls skip the nonce fallback: a NONCE_INVALID answer reaches the
// caller and no relay candidate is tried.
void RelayClient::get_network_settings(RelayCallback callback) {
  do_get("/network/settings", config_.read_timeout_ms, config_.max_retries, std::move(callback));
}

void RelayClient::get_system_state(RelayCallback callback) {
  do_get("/network/system/state", config_.read_timeout_ms, config_.max_retries,
         std::move(callback));
}

void RelayClient::get_blocklist(RelayCallback callback) {
  do_get("/network/blocklist", config_.read_timeout_ms, config_.max_retries, std::move(callback));
}

void RelayClient::send_keep_alive(json body, RelayCallback callback) {
  do_post("/host/keep-alive", std::move(body), config_.read_timeout_ms, config_.max_retries,
          std::move(callback));
}

void RelayClient::pull_events(json body, RelayCallback callback) {
  do_post("/network/relay/events/pull", std::move(body), config_.read_timeout_ms,
          config_.max_retries, std::move(callback));
}

void RelayClient::send_heartbeat(json body, RelayCallback callback) {
  do_post("/network/node/heartbeat", std::move(body), config_.read_timeout_ms,
          config_.max_retries, std::move(callback));
}

void RelayClient::do_post_with_nonce_fallback(const std::string& path, json body,
                                              std::uint32_t timeout_ms, std::uint32_t retries,
                                              RelayCallback callback) {
  // Resolved before the chain is built, so that under an active checkpoint the child walks its own
  // candidates instead of this client's.
  TopologyResolution topology = resolve_topology();
  if (topology.active) {
    if (!topology.error.empty()) return post_topology_failure(topology.error, std::move(callback));
    auto child = topology.client;
    child->do_post_with_nonce_fallback(path, std::move(body), timeout_ms, retries,
                                       [child, callback = std::move(callback)](RelayResult r) {
                                         callback(std::move(r));
                                       });
    return;
  }
  auto chain = std::make_shared<NonceFallbackChain>();
  // This client's relay comes first, then the candidates in configured order.
  chain->clients.push_back(this);
  for (const auto& fallback : fallback_clients_) chain->clients.push_back(fallback.get());
  chain->path = path;
  chain->body = std::move(body);
  chain->timeout_ms = timeout_ms;
  chain->retries = retries;
  chain->callback = std::move(callback);
  // After this returns, only the callback of the request in flight keeps the chain alive.
  chain->attempt(0);
}

}  // namespace qel::relay
