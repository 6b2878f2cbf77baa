#pragma once

// The relay's part in a write batch: the relay item of one batch item, the
// validation of all items (one batch call, or one call per item in order)
// and the items a batch answer refuses one by one. Used by both write batch
// transfers (binary chunks and inline base64).

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/relay_result.h"

namespace qel::relay {
class RelayClient;
}

namespace qel::business {

// {"id", "block_id", "nonce_id", "signature"} with the billing members
// merged (operation "write"), then "auth_kind"/"auth" when the kind is not
// empty and "crypto_profile" ("qel-pq-v1" when empty). "id" is set after
// the billing merge, so billing can replace none of the item's own members.
// Pure; any thread.
nlohmann::json make_relay_write_item(const std::string& item_id, const std::string& block_id,
                                     const std::string& nonce_id, const std::string& signature,
                                     const nlohmann::json& billing, const std::string& auth_kind,
                                     const std::string& crypto_profile);

// Has the relay accept every item of `body` ({"protocol", "items"}).
// batch_mode: one validate_batch call (the relay client falls back to item
// by item itself when it fails). Otherwise: validate_block per item, in
// order, one at a time, each item given the body's "protocol" unless it has
// one; the first refusal ends it with that result; all accepted gives ok
// with data {"fallback":"single_validate","items":N}; no items gives ok with
// {"items":0} at once, before this returns. `done` runs exactly once,
// otherwise on the I/O thread of the last relay answer. The relay client
// must outlive the validation.
void validate_write_items(relay::RelayClient& relay_client, bool batch_mode,
                          nlohmann::json body, relay::RelayCallback done);

// Ids the relay's accepted answer refuses one by one: elements of its
// "items" array that are objects with a string "id" and "ok" or "valid"
// exactly false. Any other answer refuses none. Pure.
std::set<std::string> relay_refused_item_ids(const nlohmann::json& data);

// The result entry of an item the relay refused: "success" false, "error"
// "RELAY_REJECTED", "error_details" {"reason":"relay_item_refused",
// "retryable":false}. Pure.
nlohmann::json relay_refused_item_entry(const std::string& item_id, const std::string& block_id);

}  // namespace qel::business
