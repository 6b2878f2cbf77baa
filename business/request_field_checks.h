#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <optional>

#include <nlohmann/json.hpp>

#include "protocol/error_code.h"

namespace qel::business {

// The authentication fields every signed data path shares (reads, writes,
// write batches, appends). Pure functions of their arguments: none throws on
// client input, none keeps state, any thread.

// The only crypto profile the node forwards to the relay.
inline constexpr const char* kCryptoProfile = "qel-pq-v1";

// Reasons sent under details "reason" when a rule is broken.
inline constexpr const char* kReasonBlockIdForm =
    "block_id must be 16 lowercase hexadecimal characters";
inline constexpr const char* kReasonSignatureForm =
    "signature must be base64url ML-DSA-65 transport";
inline constexpr const char* kReasonCryptoProfile =
    "crypto_profile must be qel-pq-v1 for signed Protocol v3 requests";
inline constexpr const char* kReasonSignatureNeedsKind =
    "signature requires auth.kind block_sig or block_validate (or top-level auth_kind)";
inline constexpr const char* kReasonKindNeedsSignature =
    "block_sig/block_validate requires non-empty signature";
inline constexpr const char* kReasonSignatureRequired = "signature is required for write";
// A batch whose frames name it by its id: no frame carries more.
inline constexpr const char* kReasonBatchIdLength = "batch_id longer than 255 bytes";

// request "auth"."kind" when that is a string, else a string "auth_kind",
// else "".
std::string get_auth_kind(const nlohmann::json& request);

// True exactly for "block_sig" and "block_validate" (case-sensitive).
bool is_signed_auth_kind(const std::string& kind);

// True when every byte is an ASCII letter, digit, "-" or "_" (base64url
// without padding). The empty signature passes; callers test emptiness.
bool signature_form_ok(const std::string& signature);

// True when "crypto_profile" is absent or the string "qel-pq-v1".
bool crypto_profile_ok(const nlohmann::json& request);

// The profile sent to the relay: always "qel-pq-v1".
std::string get_crypto_profile(const nlohmann::json& request);

// A write (and each write batch item) must be signed; a read or an append
// may be, else the nonce alone is checked.
enum class SignatureRule { optional, required };

// A broken rule of the signed fields: its code and details "reason".
struct SignedFieldsFault {
  protocol::ErrorCode code = protocol::ErrorCode::INVALID_INPUT;
  const char* reason = "";
};

// The one check of a request's signed fields, the same on every path, in
// this order. An empty signature: with a signed auth kind
// kReasonKindNeedsSignature, else (when required) kReasonSignatureRequired,
// else the request is unsigned and passes. A signature: its base64url form
// (kReasonSignatureForm), the crypto profile (UNSUPPORTED_PROTOCOL,
// kReasonCryptoProfile), a signed auth kind (kReasonSignatureNeedsKind).
// Every refusal but the profile's is INVALID_INPUT.
std::optional<SignedFieldsFault> signed_fields_fault(const std::string& signature,
                                                     const std::string& auth_kind,
                                                     bool crypto_profile_ok, SignatureRule rule);

// Writes "auth_kind" (the client's own text) and "auth": {"kind": ...}, with
// "block_sig" sent as "block_validate". An empty kind leaves body unchanged.
void put_auth_kind(nlohmann::json& body, const std::string& kind);

// Why the first of `keys` is not a non-empty string member of `request`:
// "<key> is required" (absent), "<key> must be a string" (another type) or
// "<key> is empty"; "" when every one is a non-empty string.
std::string required_string_fault(const nlohmann::json& request,
                                  std::initializer_list<std::string_view> keys);

// The refusal of a whole batch for one of its items: {"reason":
// "<list>[<index>].<fault>", "item_index"} and the item's "item_id" (its
// "request_id") and "block_id" when those are non-empty strings. `fault`
// is a rule's text about one member ("nonce_id is required").
nlohmann::json batch_item_fault_details(std::string_view list, std::size_t index,
                                        std::string_view fault, const nlohmann::json& item);

// The member's string when value is an object holding key as a string;
// else "".
std::string json_get_string(const nlohmann::json& value, const std::string& key);
// The same without a copy, for bodies of megabytes: valid while `value` is.
const std::string& json_string_ref(const nlohmann::json& value, const std::string& key);

}  // namespace qel::business
