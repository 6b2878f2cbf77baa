#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel::business {

// The optional "billing" object of a signed block request: merged into the
// body sent to "/block/validate" and checked before any relay call. Pure
// functions over caller-owned JSON; none throws on client input; any thread.

// Merges billing into the relay body. Null or an empty object: body
// unchanged (no "op"). Otherwise body "op" = op; a non-object billing is
// copied under "billing"; an object's members are copied except "nonce_id",
// then "billing_nonce_id" is set to the billing nonce when non-empty and
// "relay_amount" ("0.000000000") and "blocks_count" (1) are supplied when
// absent. Billing may add members but never replaces what the request set:
// "block_id", "nonce_id", "signature", "protocol", "crypto_profile",
// "auth_kind", "auth" (when the body had them) and "op" keep their values.
void put_billing(nlohmann::json& body, const nlohmann::json& billing, const std::string& op);

// The billing nonce recorded in a commit: "billing_nonce_id" when non-empty,
// else a string "nonce_id" (possibly empty), else "". "" for a non-object.
std::string billing_nonce_id(const nlohmann::json& billing);

// Ten diagnostic members about the body's wallet ids and nonces:
// source, {wallet,server_wallet,relay_wallet}_id_{len,valid},
// block_nonce_id_len, billing_nonce_id_len, billing_nonce_matches_block_nonce.
nlohmann::json describe_billing_wallet_ids(const nlohmann::json& body, const std::string& source);

// Null when the body passes (also when it has no "op", i.e. nothing was
// merged); else the describe object plus "reason", "retryable",
// "retryable_reason" and "message". Wallet ids are tested before the nonce.
nlohmann::json check_billing_wallet_ids(const nlohmann::json& body, const std::string& source);

// Exactly 32 bytes, each an ASCII letter or digit.
bool is_valid_wallet_id(const std::string& value);

}  // namespace qel::business
