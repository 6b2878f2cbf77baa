/*
 * Finds the first member of a request whose JSON type breaks the rules of its action. A table
 * built on first use holds one rule list per MessageType, put together from shared pieces.
 * find_field_fault checks the protocol tag where the action requires it, then walks the list;
 * check_members and check_items call each other to go down into objects and batch arrays,
 * extending the path on the way. Absent members and members without a rule pass, so required
 * fields are not enforced here. field_fault_details turns a fault into the details of an error
 * reply.
 */
#include "protocol/request_field_rules.h"

#include <array>
#include <vector>

#include "protocol/json_fields.h"

namespace qel::protocol {
namespace {

using nlohmann::json;

// One expected member: its key, its type and, for containers, what lies inside. The type nests in
// itself through the vector, so a rule list is a tree as deep as the request layout it describes.
struct FieldRule {
  const char* key;
  FieldType type;
  // An object's member rules, or the rules of each element of an array
  // (whose elements must be objects); empty for the other types.
  std::vector<FieldRule> members = {};
};

using Rules = std::vector<FieldRule>;

constexpr FieldType kText = FieldType::text;
constexpr FieldType kUint = FieldType::unsigned_integer;
constexpr FieldType kFlag = FieldType::boolean;

// Concatenates rule lists in the order given. That order decides which fault is reported when a
// request has several, since checking stops at the first. Repeated keys are not merged; each rule
// is checked by itself.
Rules joined(std::initializer_list<Rules> parts) {
  Rules all;
  for (const Rules& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Rules texts(std::initializer_list<const char*> keys) {
  Rules rules;
  for (const char* key : keys) rules.push_back({key, kText});
  return rules;
}

// The members of a signed request or item; "billing" goes to the relay
// and its ids into the commit.
Rules signed_fields() {
  // "auth" and "billing" carry rules of their own, so a number sent as the billing nonce_id is
  // reported as "billing.nonce_id".
  return {{"signature", kText},
          {"auth", FieldType::object, texts({"kind"})},
          {"auth_kind", kText},
          {"billing", FieldType::object,
           texts({"billing_nonce_id", "nonce_id", "wallet_id", "server_wallet_id",
                  "relay_wallet_id"})}};
}

// The conditions and options of a write and of each write batch item.
Rules write_conditions() {
  return {{"expected_size", kUint},
          {"base_head_hash", kText},
          {"lease_epoch", kUint},
          {"fencing_token", kText},
          {"replication_policy", kText}};
}

// The commit members of an append and of each append batch block.
Rules append_conditions() {
  return {{"expected_size", kUint},         {"base_head_hash", kText},
          {"consistency_mode", kText},      {"client_microtimestamp", kUint},
          {"lease_epoch", kUint},           {"fencing_token", kText},
          {"replication_policy", kText},    {"meta_chain_link", kFlag},
          {"legacy_meta_rollover", kFlag}};
}

// Every member of a peer's commit the store reads (storage/record_json.h):
// a lease epoch sent as "1" would otherwise be applied as 0. The node's own
// records write an empty base head hash as null.
Rules peer_commit() {
  const Rules entry = joined(
      {texts({"entry_hash", "payload_hash", "origin_node_id", "commit_id"}),
       {{"size_bytes", kUint},
        {"origin_hlc", kUint},
        {"client_microtimestamp", kUint},
        {"offset", kUint},
        {"parents", FieldType::text_list}}});
  const Rules commit = joined(
      {texts({"block_id", "commit_id", "op", "consistency_mode", "new_head_hash",
              "content_hash", "state_hash", "physical_body_hash", "body_hash", "merkle_root",
              "entry_set_root", "origin_node_id", "fencing_token", "billing_nonce_id",
              "replication_policy", "payload_ref", "status"}),
       {{"base_head_hash", FieldType::text_or_null},
        {"base_size", kUint},
        {"new_size", kUint},
        {"entries_count", kUint},
        {"generation", kUint},
        {"created_at_us", kUint},
        {"client_microtimestamp", kUint},
        {"lease_epoch", kUint},
        {"outbox_required", kFlag},
        {"meta_chain_sealed", kFlag},
        {"mergeable_entry", FieldType::object, entry}}});
  // The whole commit hangs under one key, which lets callers join it with members such as
  // body_b64. A string sent as the entry's size is reported as "commit.mergeable_entry.size_bytes
  // must be an unsigned integer".
  return {{"commit", FieldType::object, commit}};
}

using RuleTable = std::array<Rules, kMessageTypeCount>;

// Rows start out empty. An action without a set call, such as Ping, keeps an empty row and none of
// its own members are checked.
RuleTable make_rule_table() {
  RuleTable table;
  const auto set = [&table](MessageType type, Rules rules) {
    // The index is not checked, so `type` must be a real action: Unknown (38) lies one past the
    // last row. A second call for the same action replaces its rules instead of adding to them.
    table[static_cast<std::size_t>(type)] = std::move(rules);
  };
  set(MessageType::Signup, texts({"block_id", "nonce_id", "key_phrase", "additional_phrase",
                                  "output", "block_protected_secret"}));
  set(MessageType::Heartbeat, texts({"message_id"}));
  set(MessageType::Read, joined({texts({"block_id", "nonce_id"}), signed_fields()}));
  set(MessageType::Write, joined({texts({"block_id", "nonce_id", "data_b64"}), signed_fields(),
                                  write_conditions()}));
  // Checked for each element of "requests", so the second item's size is reported as
  // "requests[1].bytes".
  const Rules write_item = joined({texts({"request_id", "block_id", "nonce_id", "data_b64"}),
                                   {{"bytes", kUint}}, signed_fields(), write_conditions()});
  set(MessageType::WriteBatch,
      joined({texts({"batch_id", "transfer"}), {{"requests", FieldType::array, write_item}}}));
  set(MessageType::WriteBatchFinish, texts({"batch_id"}));
  set(MessageType::AppendEntries,
      joined({texts({"block_id", "batch_id", "nonce_id"}), {{"bytes", kUint}}, signed_fields(),
              append_conditions()}));
  set(MessageType::AppendFinish, texts({"block_id", "batch_id"}));
  set(MessageType::AppendBatch,
      joined({texts({"batch_id", "nonce_id"}),
              {{"total_bytes", kUint},
               {"records_count", FieldType::unsigned_32},
               {"blocks", FieldType::array, joined({texts({"block_id"}), append_conditions()})}}}));
  set(MessageType::AppendBatchFinish, texts({"batch_id"}));
  set(MessageType::ReadBatch,
      joined({texts({"batch_id", "nonce_id"}),
              {{"requests", FieldType::array, texts({"request_id", "block_id"})}}}));
  set(MessageType::ReadBatchAck,
      joined({texts({"batch_id", "item_id"}), {{"next_offset", kUint}}}));
  set(MessageType::SyncHead, texts({"block_id"}));
  set(MessageType::SyncPushManifest,
      joined({texts({"block_id", "body_b64"}), peer_commit()}));
  set(MessageType::SyncPullPlan,
      joined({texts({"block_id", "have_head_hash", "want_head_hash"}), {{"have_size", kUint}}}));
  set(MessageType::SyncGetChunk,
      joined({texts({"block_id", "hash"}), {{"offset", kUint}, {"size", kUint}}}));
  set(MessageType::SyncApplyCommit, joined({texts({"body_b64"}), peer_commit()}));
  set(MessageType::SyncCommitApply, joined({texts({"body_b64"}), peer_commit()}));
  set(MessageType::SyncAck, texts({"commit_id", "status"}));
  set(MessageType::SyncPrepareAck, texts({"commit_id", "status"}));
  set(MessageType::SyncApplyAck, texts({"commit_id", "status"}));
  set(MessageType::SyncCompareRoot, texts({"root_data_hash", "root_state_hash"}));
  set(MessageType::SyncCompareFolder, texts({"prefix", "folder_data_hash", "folder_state_hash"}));
  set(MessageType::SyncCompareBlock, joined({texts({"block_id"}), {{"deep_scrub", kFlag}}}));
  set(MessageType::SyncRepairPlan, texts({"mode"}));
  set(MessageType::SyncPeerPing, texts({"nonce"}));
  set(MessageType::SyncPrepareCommit, peer_commit());
  set(MessageType::SyncCommitAbort, texts({"commit_id"}));
  set(MessageType::SyncCommitStatus, texts({"commit_id"}));
  set(MessageType::SyncOutboxPull, {{"limit", kUint}});
  set(MessageType::SyncLeaseObserve, texts({"block_id"}));
  return table;
}

const Rules& rules_of(MessageType type) {
  // Both statics are built once, safely under concurrent first calls, and live until the program
  // ends, so the returned reference stays valid.
  static const RuleTable table = make_rule_table();
  static const Rules none;
  const auto index = static_cast<std::size_t>(type);
  // Unknown and larger numbers get the empty list, which finds no fault.
  return index < table.size() ? table[index] : none;
}

// The path goes into the reason too, for example "requests[1].bytes must be an unsigned integer".
// The item members stay unset; check_items fills them for faults inside a list.
FieldFault fault_at(const std::string& path, const char* words) {
  FieldFault fault;
  fault.field = path;
  fault.reason = path + " must be " + words;
  return fault;
}

// Declared ahead because check_items and check_members call each other. The recursion follows the
// rules, not the request, so a deeply nested request cannot make it go deeper.
std::optional<FieldFault> check_members(const json& object, const Rules& rules,
                                        const std::string& prefix);

// Each element of a batch list must be an object whose members keep
// `rules`; the fault names the element.
std::optional<FieldFault> check_items(const json& items, const Rules& rules,
                                      const std::string& path) {
  for (std::size_t index = 0; index < items.size(); ++index) {
    const json& item = items[index];
    const std::string item_path = path + "[" + std::to_string(index) + "]";
    std::optional<FieldFault> fault =
        item.is_object() ? check_members(item, rules, item_path + ".")
                         : fault_at(item_path, field_type_words(FieldType::object));
    if (!fault) continue;
    fault->item_index = index;
    // Both ids are read leniently, as the fault may be in them: an element that is not an object,
    // or a request_id sent as 7, gives an empty id, and only the index then names the item.
    fault->item_id = json_value_string(item, "request_id", "");
    fault->item_block_id = json_value_string(item, "block_id", "");
    return fault;
  }
  return std::nullopt;
}

std::optional<FieldFault> check_members(const json& object, const Rules& rules,
                                        const std::string& prefix) {
  for (const FieldRule& rule : rules) {
    const std::string path = prefix + rule.key;
    switch (field_presence(object, rule.key, rule.type)) {
      case FieldPresence::absent:
        // This continues the for loop, not the switch: an absent member is no fault, and the next
        // rule is tried.
        continue;
      case FieldPresence::wrong_type:
        return fault_at(path, field_type_words(rule.type));
      case FieldPresence::present:
        break;
    }
    // Without member rules the type test was the whole check. This covers the plain types,
    // including text_list, whose elements field_presence has already checked.
    if (rule.members.empty()) continue;
    // find cannot miss here, because field_presence has just reported the key as present.
    const json& value = *object.find(rule.key);
    std::optional<FieldFault> fault = rule.type == FieldType::array
                                          ? check_items(value, rule.members, path)
                                          : check_members(value, rule.members, path + ".");
    if (fault) return fault;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldFault> find_field_fault(MessageType type, const json& request) {
  // A request that is not an object has no members to judge, so no fault is reported for it here.
  if (!request.is_object()) return std::nullopt;
  // The tag is read by every action that requires it.
  static const Rules protocol_tag = texts({"protocol"});
  if (message_type_requires_protocol(type)) {
    // Checked before the action's own rules, so a wrongly typed tag is the fault reported even
    // when other members are wrong too. Only its type is looked at, not its text.
    if (std::optional<FieldFault> fault = check_members(request, protocol_tag, "")) return fault;
  }
  return check_members(request, rules_of(type), "");
}

json field_fault_details(const FieldFault& fault) {
  // Because "reason" is set, make_error_response keeps this text when given these details, instead
  // of adding the default words for the code.
  json details = {{"reason", fault.reason}, {"field", fault.field}};
  // The optional itself is tested, not the number, so a fault in the first item still reports
  // index 0.
  if (fault.item_index) details["item_index"] = *fault.item_index;
  if (!fault.item_id.empty()) details["item_id"] = fault.item_id;
  if (!fault.item_block_id.empty()) details["block_id"] = fault.item_block_id;
  return details;
}

}  // namespace qel::protocol
