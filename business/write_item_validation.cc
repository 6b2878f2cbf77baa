/*
 * Builds the relay's item for a write, has items validated, and reads which ones an answer
 * refuses. Validation takes one of two paths: the whole body in one batch call, or a chain in
 * which each accepting answer starts the call for the next item. The pending callback owns the
 * chain's state, so nothing else has to keep it between answers. On the chain path, a body without
 * a non-empty items array is accepted with no relay call.
 */
#include "business/write_item_validation.h"

#include <memory>
#include <utility>
#include <vector>

#include "business/billing_fields.h"
#include "business/request_field_checks.h"
#include "relay/relay_client.h"

namespace qel::business {
namespace {

using nlohmann::json;

// One item-by-item validation: exactly one relay call in flight, so the
// state is never touched by two threads at once.
struct SingleValidateState : std::enable_shared_from_this<SingleValidateState> {
  relay::RelayClient* relay_client = nullptr;
  std::vector<json> items;
  std::size_t next_index = 0;
  relay::RelayCallback done;

  // The state must already be held by a shared_ptr here, since shared_from_this() has nothing to
  // share otherwise.
  void next() {
    if (next_index >= items.size()) {
      relay::RelayResult accepted;
      accepted.ok = true;
      // Items already sent were moved from, not erased, so the size is still the full count: three
      // accepted items report 3.
      accepted.data = {{"fallback", "single_validate"}, {"items", items.size()}};
      accepted.http_status = 200;
      return std::exchange(done, nullptr)(std::move(accepted));
    }
    // The index moves on before the call, so the answer finds it at the following item.
    json item = std::move(items[next_index++]);
    relay_client->validate_block(std::move(item),
                                 [self = shared_from_this()](relay::RelayResult result) {
                                   if (result.ok) return self->next();
                                   std::exchange(self->done, nullptr)(std::move(result));
                                 });
  }
};

}  // namespace

json make_relay_write_item(const std::string& item_id, const std::string& block_id,
                           const std::string& nonce_id, const std::string& signature,
                           const json& billing, const std::string& auth_kind,
                           const std::string& crypto_profile) {
  json item = {{"block_id", block_id}, {"nonce_id", nonce_id}, {"signature", signature}};
  put_auth_kind(item, auth_kind);
  item["crypto_profile"] = crypto_profile.empty() ? std::string(kCryptoProfile) : crypto_profile;
  put_billing(item, billing, "write");
  item["id"] = item_id;
  return item;
}

void validate_write_items(relay::RelayClient& relay_client, bool batch_mode, json body,
                          relay::RelayCallback done) {
  if (batch_mode) return relay_client.validate_batch(std::move(body), std::move(done));
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array() || items->empty()) {
    relay::RelayResult nothing;
    nothing.ok = true;
    nothing.data = {{"items", 0}};
    nothing.http_status = 200;
    return done(std::move(nothing));
  }
  std::string protocol = "v3";
  const auto body_protocol = body.find("protocol");
  // A protocol that is not a string counts as absent and leaves "v3".
  if (body_protocol != body.end() && body_protocol->is_string()) protocol = *body_protocol;

  auto state = std::make_shared<SingleValidateState>();
  state->relay_client = &relay_client;
  state->done = std::move(done);
  for (auto& item : *items) {
    // An item that is no object would make the keyed assignment below throw, for instance on a
    // number. As an empty object it keeps its place and is still put to the relay: [5,
    // {"protocol":"v2"}] under a body without a protocol is sent as {"protocol":"v3"}, then
    // {"protocol":"v2"}.
    if (!item.is_object()) item = json::object();
    if (!item.contains("protocol")) item["protocol"] = protocol;
    state->items.push_back(std::move(item));
  }
  state->next();
}

std::set<std::string> relay_refused_item_ids(const json& data) {
  std::set<std::string> refused;
  if (!data.is_object()) return refused;
  const auto items = data.find("items");
  if (items == data.end() || !items->is_array()) return refused;
  for (const auto& element : *items) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    const auto ok = element.find("ok");
    const auto valid = element.find("valid");
    // Either flag is enough: {"ok":true,"valid":false} refuses, while "ok":0 or a missing flag
    // does not.
    const bool refuses = (ok != element.end() && ok->is_boolean() && !ok->get<bool>()) ||
                         (valid != element.end() && valid->is_boolean() && !valid->get<bool>());
    if (refuses) refused.insert(id->get<std::string>());
  }
  return refused;
}

json relay_refused_item_entry(const std::string& item_id, const std::string& block_id) {
  return {{"item_id", item_id},
          {"block_id", block_id},
          {"success", false},
          {"error", "RELAY_REJECTED"},
          {"error_details", {{"reason", "relay_item_refused"}, {"retryable", false}}}};
}

}  // namespace qel::business
