/*
 * Reads and checks the authentication and string fields of a JSON request. The readers rest on
 * json_string_ref, which turns a missing or wrongly typed member into an empty string, so callers
 * need no type checks of their own. signed_fields_fault combines the results of the other checks
 * into the first fault found, while required_string_fault and batch_item_fault_details word the
 * faults of plain and batched fields.
 */
#include "business/request_field_checks.h"

namespace qel::business {

namespace {

bool is_signature_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

std::string get_auth_kind(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  auto auth = request.find("auth");
  if (auth != request.end() && auth->is_object()) {
    auto kind = auth->find("kind");
    // A string here wins even when it is empty; the flat "auth_kind" is read only when the nested
    // one is missing or not a string.
    if (kind != auth->end() && kind->is_string()) return kind->get<std::string>();
  }
  return json_get_string(request, "auth_kind");
}

bool is_signed_auth_kind(const std::string& kind) {
  return kind == "block_sig" || kind == "block_validate";
}

bool signature_form_ok(const std::string& signature) {
  // An empty signature passes, so callers test for emptiness separately. Standard base64's '+',
  // '/' and '=' fail.
  for (char c : signature) {
    if (!is_signature_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool crypto_profile_ok(const nlohmann::json& request) {
  if (!request.is_object()) return true;
  auto profile = request.find("crypto_profile");
  if (profile == request.end()) return true;
  // A member that is present must match: null or a number is refused, while leaving the member out
  // is accepted.
  return profile->is_string() && profile->get_ref<const std::string&>() == kCryptoProfile;
}

std::optional<SignedFieldsFault> signed_fields_fault(const std::string& signature,
                                                     const std::string& auth_kind,
                                                     bool crypto_profile_ok, SignatureRule rule) {
  using protocol::ErrorCode;
  // Without a signature the profile is not looked at. A signed kind is a fault under either rule,
  // so {"auth_kind": "block_sig"} alone gets the kind's reason, not the general one.
  if (signature.empty()) {
    if (is_signed_auth_kind(auth_kind)) {
      return SignedFieldsFault{ErrorCode::INVALID_INPUT, kReasonKindNeedsSignature};
    }
    if (rule == SignatureRule::required) {
      return SignedFieldsFault{ErrorCode::INVALID_INPUT, kReasonSignatureRequired};
    }
    return std::nullopt;
  }
  // The order decides which fault is reported: a malformed signature with a wrong profile gives
  // INVALID_INPUT, not UNSUPPORTED_PROTOCOL.
  if (!signature_form_ok(signature)) {
    return SignedFieldsFault{ErrorCode::INVALID_INPUT, kReasonSignatureForm};
  }
  if (!crypto_profile_ok) {
    return SignedFieldsFault{ErrorCode::UNSUPPORTED_PROTOCOL, kReasonCryptoProfile};
  }
  if (!is_signed_auth_kind(auth_kind)) {
    return SignedFieldsFault{ErrorCode::INVALID_INPUT, kReasonSignatureNeedsKind};
  }
  return std::nullopt;
}

std::string get_crypto_profile(const nlohmann::json&) { return kCryptoProfile; }

void put_auth_kind(nlohmann::json& body, const std::string& kind) {
  if (kind.empty()) return;
  body["auth_kind"] = kind;
  // The two forms differ for "block_sig": the flat member keeps it and the nested one says
  // "block_validate", which is what get_auth_kind would read back.
  body["auth"] = nlohmann::json{{"kind", kind == "block_sig" ? "block_validate" : kind}};
}

std::string json_get_string(const nlohmann::json& value, const std::string& key) {
  return json_string_ref(value, key);
}

std::string required_string_fault(const nlohmann::json& request,
                                  std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    // find is called on objects only; for anything else the next line reports the first key as
    // required.
    const auto member = request.is_object() ? request.find(std::string(key)) : request.end();
    if (!request.is_object() || member == request.end()) return std::string(key) + " is required";
    if (!member->is_string()) return std::string(key) + " must be a string";
    if (member->get_ref<const std::string&>().empty()) return std::string(key) + " is empty";
  }
  return {};
}

nlohmann::json batch_item_fault_details(std::string_view list, std::size_t index,
                                        std::string_view fault, const nlohmann::json& item) {
  // For list "items", index 2 and fault "block_id is empty" the reason reads "items[2].block_id is
  // empty".
  nlohmann::json details = {
      {"reason", std::string(list) + "[" + std::to_string(index) + "]." + std::string(fault)},
      {"item_index", index}};
  const std::string& item_id = json_string_ref(item, "request_id");
  if (!item_id.empty()) details["item_id"] = item_id;
  const std::string& block_id = json_string_ref(item, "block_id");
  if (!block_id.empty()) details["block_id"] = block_id;
  return details;
}

const std::string& json_string_ref(const nlohmann::json& value, const std::string& key) {
  // Static, so the reference returned for a missing member stays valid. The other return refers
  // into `value`, which must outlive its use and not be changed meanwhile.
  static const std::string kEmpty;
  if (!value.is_object()) return kEmpty;
  auto member = value.find(key);
  if (member == value.end() || !member->is_string()) return kEmpty;
  return member->get_ref<const std::string&>();
}

}  // namespace qel::business
