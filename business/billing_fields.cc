/*
 * Merges a client's billing object into the body meant for the relay and checks the result.
 * put_billing saves the request's own members, copies the billing members in and then restores the
 * saved ones, so the request wins each clash. It also sets "op", which check_billing_wallet_ids
 * takes as the sign that something was merged; the check therefore has to run after the merge. Its
 * refusals extend the diagnostics built by describe_billing_wallet_ids.
 */
#include "business/billing_fields.h"

#include <array>

#include "business/request_field_checks.h"

namespace qel::business {

namespace {

using nlohmann::json;

// Members the request itself puts into the relay body. The relay authorises
// what these say, so a billing object must not be able to change them.
constexpr std::array<const char*, 7> kRequestOwnMembers = {
    "block_id", "nonce_id", "signature", "protocol", "crypto_profile", "auth_kind", "auth"};

// Plain ASCII ranges, unlike std::isalnum, whose answer depends on the locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

json with_reason(json details, const char* reason, const char* retryable_reason,
                 const char* message) {
  details["reason"] = reason;
  details["retryable"] = false;
  details["retryable_reason"] = retryable_reason;
  details["message"] = message;
  return details;
}

}  // namespace

// Counts bytes, not characters: 30 letters followed by a two-byte UTF-8 letter make 32 bytes, yet
// fail at the 31st.
bool is_valid_wallet_id(const std::string& value) {
  if (value.size() != 32) return false;
  for (char c : value) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string billing_nonce_id(const json& billing) {
  std::string nonce = json_get_string(billing, "billing_nonce_id");
  if (!nonce.empty()) return nonce;
  return json_get_string(billing, "nonce_id");
}

void put_billing(json& body, const json& billing, const std::string& op) {
  // Returning before "op" is set is what lets the later check pass a request without billing.
  if (billing.is_null() || (billing.is_object() && billing.empty())) return;
  json own = json::object();
  if (body.is_object()) {
    for (const char* key : kRequestOwnMembers) {
      auto member = body.find(key);
      if (member != body.end()) own[key] = *member;
    }
  }
  // Saved along with the request's members so that an "op" inside billing is overwritten too.
  own["op"] = op;
  body["op"] = op;
  if (!billing.is_object()) {
    body["billing"] = billing;
    return;
  }
  const std::string nonce = billing_nonce_id(billing);
  for (const auto& [key, value] : billing.items()) {
    // Billing's "nonce_id" means the billing nonce, while the body's means the block nonce. With
    // "A" in the body and "B" in billing, the result is nonce_id "A" and billing_nonce_id "B".
    if (key != "nonce_id") body[key] = value;
  }
  // Must follow the copy above, or billing could replace what the request set.
  for (const auto& [key, value] : own.items()) body[key] = value;
  if (!nonce.empty()) body["billing_nonce_id"] = nonce;
  // Defaults come last, so a value from either side is kept, even a null one, because contains()
  // tests only for the key.
  if (!body.contains("relay_amount")) body["relay_amount"] = "0.000000000";
  if (!body.contains("blocks_count")) body["blocks_count"] = 1;
}

json describe_billing_wallet_ids(const json& body, const std::string& source) {
  const std::string wallet_id = json_get_string(body, "wallet_id");
  const std::string server_wallet_id = json_get_string(body, "server_wallet_id");
  const std::string relay_wallet_id = json_get_string(body, "relay_wallet_id");
  const std::string block_nonce = json_get_string(body, "nonce_id");
  const std::string billing_nonce = json_get_string(body, "billing_nonce_id");
  // Reports lengths and flags, never the ids or nonces themselves. Two empty nonces do not count
  // as a match.
  return json{
      {"source", source},
      {"wallet_id_len", wallet_id.size()},
      {"server_wallet_id_len", server_wallet_id.size()},
      {"relay_wallet_id_len", relay_wallet_id.size()},
      {"wallet_id_valid", is_valid_wallet_id(wallet_id)},
      {"server_wallet_id_valid", is_valid_wallet_id(server_wallet_id)},
      {"relay_wallet_id_valid", is_valid_wallet_id(relay_wallet_id)},
      {"block_nonce_id_len", block_nonce.size()},
      {"billing_nonce_id_len", billing_nonce.size()},
      {"billing_nonce_matches_block_nonce", !block_nonce.empty() && block_nonce == billing_nonce},
  };
}

json check_billing_wallet_ids(const json& body, const std::string& source) {
  if (!body.is_object() || !body.contains("op")) return nullptr;
  json details = describe_billing_wallet_ids(body, source);
  if (!details["wallet_id_valid"].get<bool>() || !details["server_wallet_id_valid"].get<bool>() ||
      !details["relay_wallet_id_valid"].get<bool>()) {
    return with_reason(std::move(details), "invalid_billing_wallet_ids",
                       "client_must_send_32_alnum_wallet_ids",
                       "wallet_id, server_wallet_id and relay_wallet_id must be exactly 32 "
                       "latin letters or digits");
  }
  // Block nonce "A" with billing nonce "A" is refused; with "B", or with no billing nonce, it
  // passes.
  if (details["billing_nonce_matches_block_nonce"].get<bool>()) {
    return with_reason(std::move(details), "billing_nonce_matches_block_nonce",
                       "client_must_separate_block_and_billing_nonces",
                       "billing_nonce_id must be the wallet write nonce, not the block "
                       "validation nonce");
  }
  return nullptr;
}

}  // namespace qel::business
