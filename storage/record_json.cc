/*
 * Converts storage records to JSON objects and back. The readers go field by field through
 * json_string_field and json_u64_field, which turn a missing key or a wrong type into a default,
 * and then fill some empty fields from others read before them, so the order of those lines
 * matters. The sealed flag is the exception: both record readers check it first and give up when
 * it is malformed. The writers omit unset optional keys, which the readers then see as absent.
 */
#include "storage/wall_clock.h"
#include "storage/record_json.h"

#include <algorithm>
#include <chrono>

namespace qel::storage {

namespace {


// Optional u64: set only for an unsigned integer (a negative or floating
// value leaves it absent).
std::optional<std::uint64_t> json_optional_u64(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the int64 range would turn negative in the signed branch. That branch serves objects
  // built in code, where a signed 5 is stored as a signed number, while a parsed 5 is unsigned.
  // Both -3 and 5.0 end at the final nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// false when absent, the value when boolean; nothing for any other type.
std::optional<bool> read_sealed(const json& value) {
  auto it = value.find("meta_chain_sealed");
  if (it == value.end()) return false;
  // Reading a malformed flag as false would pass the record off as unsealed, so the caller gets
  // nothing and refuses the record.
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// json_string_field reads null back as an empty string, so writing an empty text as null loses
// nothing on the way back.
json text_or_null(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

std::string json_string_field(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The fallback replaces only an unusable value: a stored 0 stays 0, while -1, 2.5 or a quoted
// number gives the fallback.
std::uint64_t json_u64_field(const json& value, const char* key,
                             std::uint64_t fallback) {
  return json_optional_u64(value, key).value_or(fallback);
}

bool json_string_field_equals(const json& value, const char* key,
                              const std::string& expected) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  // Unlike a comparison with the result of json_string_field, a missing key does not equal an
  // empty expected string. get_ref compares in place without copying the text.
  return it != value.end() && it->is_string() &&
         it->get_ref<const std::string&>() == expected;
}

json append_entry_to_json(const AppendEntry& e) {
  return json{{"client_microtimestamp", e.client_microtimestamp},
              {"commit_id", e.commit_id},
              {"entry_hash", e.entry_hash},
              {"offset", e.offset},
              {"origin_hlc", e.origin_hlc},
              {"origin_node_id", e.origin_node_id},
              {"parents", e.parents},
              {"payload_hash", e.payload_hash},
              {"size_bytes", e.size_bytes}};
}

AppendEntry append_entry_from_json(const json& value) {
  AppendEntry e;
  e.entry_hash = json_string_field(value, "entry_hash");
  e.payload_hash = json_string_field(value, "payload_hash");
  e.size_bytes = json_u64_field(value, "size_bytes", 0);
  if (value.is_object()) {
    auto it = value.find("parents");
    if (it != value.end() && it->is_array()) {
      for (const auto& parent : *it) {
        if (parent.is_string()) e.parents.push_back(parent.get<std::string>());
      }
      // Sorting brings equal parents together, which std::unique needs, and gives one form
      // whatever order the record had: b, a, b becomes a, b.
      std::sort(e.parents.begin(), e.parents.end());
      e.parents.erase(std::unique(e.parents.begin(), e.parents.end()), e.parents.end());
    }
  }
  e.origin_hlc = json_u64_field(value, "origin_hlc", 0);
  e.client_microtimestamp = json_u64_field(value, "client_microtimestamp", 0);
  e.origin_node_id = json_string_field(value, "origin_node_id");
  e.commit_id = json_string_field(value, "commit_id");
  e.offset = json_u64_field(value, "offset", 0);
  return e;
}

json manifest_to_json(const BlockManifest& m) {
  json out = {{"block_id", m.block_id},
              {"consistency_mode", m.consistency_mode},
              {"content_hash", m.content_hash},
              {"entries_count", m.entries_count},
              {"entry_set_root", m.entry_set_root},
              {"generation", m.generation},
              {"head_hash", m.head_hash},
              {"last_commit_id", m.last_commit_id},
              {"lease_epoch", m.lease_epoch},
              {"merkle_root", m.merkle_root},
              {"meta_chain_sealed", m.meta_chain_sealed},
              {"origin_node_id", m.origin_node_id},
              {"physical_body_hash", m.physical_body_hash},
              {"size_bytes", m.size_bytes},
              {"state_hash", m.state_hash},
              {"sync_profile", kSyncProfile},
              {"sync_status", m.sync_status},
              {"updated_at_us", m.updated_at_us}};
  // Written only when there are entries: manifest_from_json lets a present array decide the count,
  // so an empty one would reset a nonzero entries_count to 0 on the next read.
  if (!m.append_entries.empty()) {
    json entries = json::array();
    for (const auto& e : m.append_entries) entries.push_back(append_entry_to_json(e));
    out["append_entries"] = std::move(entries);
  }
  // entry_count is a separate, optional field beside entries_count. Omitting it when unset lets it
  // read back as nullopt, distinct from a stored 0.
  if (m.entry_count) out["entry_count"] = *m.entry_count;
  if (m.last_sync_at_us) out["last_sync_at_us"] = *m.last_sync_at_us;
  if (!m.last_sync_error.empty()) out["last_sync_error"] = m.last_sync_error;
  return out;
}

std::optional<BlockManifest> manifest_from_json(const json& value,
                                                const std::string& expected_block_id) {
  if (!value.is_object()) return std::nullopt;
  auto sealed = read_sealed(value);
  // This tests the optional, not the flag in it: an unsealed manifest holds false and passes.
  if (!sealed) return std::nullopt;

  BlockManifest m;
  m.exists = true;
  m.block_id = json_string_field(value, "block_id");
  if (m.block_id.empty()) m.block_id = expected_block_id;
  m.consistency_mode = normalize_consistency_mode(json_string_field(value, "consistency_mode"));
  m.head_hash = null_text_to_empty(json_string_field(value, "head_hash"));
  m.content_hash = json_string_field(value, "content_hash");
  m.state_hash = json_string_field(value, "state_hash");
  m.physical_body_hash = json_string_field(value, "physical_body_hash");
  if (m.physical_body_hash.empty()) m.physical_body_hash = m.head_hash;
  m.merkle_root = json_string_field(value, "merkle_root");
  // Takes the content hash, or the head hash when that is empty too, so both must be read before
  // this line. A manifest with only head_hash "h1" ends with h1 as its physical_body_hash and its
  // merkle_root.
  if (m.merkle_root.empty()) m.merkle_root = m.content_hash.empty() ? m.head_hash : m.content_hash;
  m.entry_set_root = json_string_field(value, "entry_set_root");
  m.size_bytes = json_u64_field(value, "size_bytes", 0);
  m.generation = json_u64_field(value, "generation", 0);
  m.entries_count = json_u64_field(value, "entries_count", 0);
  m.updated_at_us = json_u64_field(value, "updated_at_us", 0);
  m.origin_node_id = json_string_field(value, "origin_node_id");
  m.lease_epoch = json_u64_field(value, "lease_epoch", 0);
  m.sync_status = json_string_field(value, "sync_status");
  if (m.sync_status.empty()) m.sync_status = "ok";
  m.last_commit_id = json_string_field(value, "last_commit_id");
  m.last_sync_error = json_string_field(value, "last_sync_error");
  m.meta_chain_sealed = *sealed;
  m.entry_count = json_optional_u64(value, "entry_count");
  // entry_count steps in only for a zero or missing entries_count: 0 with 5 gives 5, while 3 with
  // 5 stays 3. An append_entries array, read next, overrides either.
  if (m.entries_count == 0 && m.entry_count) m.entries_count = *m.entry_count;
  auto entries = value.find("append_entries");
  if (entries != value.end() && entries->is_array()) {
    for (const auto& e : *entries) {
      if (e.is_object()) m.append_entries.push_back(append_entry_from_json(e));
    }
    // Counts the entries kept, not the array's elements: two objects and a stray number give 2.
    m.entries_count = m.append_entries.size();
  }
  m.last_sync_at_us = json_optional_u64(value, "last_sync_at_us");
  return m;
}

// The key set stays fixed: an empty hash, root, last commit id or sync error is sent as null
// rather than left out, while origin_node_id and sync_status stay strings even when empty. The
// append entries themselves are not included, only their count and root.
json manifest_listing_json(const BlockManifest& m) {
  return json{{"block_id", m.block_id},
              {"consistency_mode", m.consistency_mode},
              {"content_hash", text_or_null(m.content_hash)},
              {"entries_count", m.entries_count},
              {"entry_set_root", text_or_null(m.entry_set_root)},
              {"exists", m.exists},
              {"generation", m.generation},
              {"head_hash", text_or_null(m.head_hash)},
              {"last_commit_id", text_or_null(m.last_commit_id)},
              {"last_sync_error", text_or_null(m.last_sync_error)},
              {"merkle_root", text_or_null(m.merkle_root)},
              {"meta_chain_sealed", m.meta_chain_sealed},
              {"origin_node_id", m.origin_node_id},
              {"physical_body_hash", text_or_null(m.physical_body_hash)},
              {"size_bytes", m.size_bytes},
              {"state_hash", text_or_null(m.state_hash)},
              {"sync_status", m.sync_status},
              {"updated_at_us", m.updated_at_us}};
}

json commit_to_json(const CommitInfo& c) {
  // base_head_hash is the one field here written as null when empty; the other empty texts in this
  // list stay empty strings.
  json out = {{"base_head_hash", text_or_null(c.base_head_hash)},
              {"base_size", c.base_size},
              {"block_id", c.block_id},
              {"body_hash", c.body_hash},
              {"client_microtimestamp", c.client_microtimestamp},
              {"commit_id", c.commit_id},
              {"consistency_mode", c.consistency_mode},
              {"content_hash", c.content_hash},
              {"created_at_us", c.created_at_us},
              {"entries_count", c.entries_count},
              {"entry_set_root", c.entry_set_root},
              {"fencing_token", c.fencing_token},
              {"generation", c.generation},
              {"lease_epoch", c.lease_epoch},
              {"merkle_root", c.merkle_root},
              {"meta_chain_sealed", c.meta_chain_sealed},
              {"new_head_hash", c.new_head_hash},
              {"new_size", c.new_size},
              {"op", c.op},
              {"origin_node_id", c.origin_node_id},
              {"outbox_required", c.outbox_required},
              {"payload_ref", c.payload_ref},
              {"physical_body_hash", c.physical_body_hash},
              {"protocol", "v3"},
              {"replication_policy", c.replication_policy},
              {"state_hash", c.state_hash},
              {"status", c.status},
              {"sync_profile", kSyncProfile}};
  if (!c.billing_nonce_id.empty()) out["billing_nonce_id"] = c.billing_nonce_id;
  // The nested object repeats two top-level fields. commit_from_json reads the top-level ones, so
  // the nested pair cannot stand in for them.
  if (c.consistency_mode == kMergeableMode && !c.entry_set_root.empty()) {
    out["mergeable"] = {{"entries_count", c.entries_count},
                        {"entry_set_root", c.entry_set_root}};
  }
  if (c.mergeable_entry) out["mergeable_entry"] = append_entry_to_json(*c.mergeable_entry);
  return out;
}

// Checks the shape of the record, not its content: one without a commit_id or block_id still comes
// back with those fields empty, so a caller must test the fields it relies on.
std::optional<CommitInfo> commit_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto sealed = read_sealed(value);
  if (!sealed) return std::nullopt;

  CommitInfo c;
  c.commit_id = json_string_field(value, "commit_id");
  c.block_id = json_string_field(value, "block_id");
  c.op = json_string_field(value, "op");
  c.consistency_mode = normalize_consistency_mode(json_string_field(value, "consistency_mode"));
  c.base_head_hash = null_text_to_empty(json_string_field(value, "base_head_hash"));
  c.base_size = json_u64_field(value, "base_size", 0);
  c.new_head_hash = json_string_field(value, "new_head_hash");
  c.content_hash = json_string_field(value, "content_hash");
  c.state_hash = json_string_field(value, "state_hash");
  c.physical_body_hash = json_string_field(value, "physical_body_hash");
  c.new_size = json_u64_field(value, "new_size", 0);
  c.body_hash = json_string_field(value, "body_hash");
  c.merkle_root = json_string_field(value, "merkle_root");
  // Needs new_head_hash read above. A manifest prefers its content hash for this fallback; a
  // commit goes straight to the new head.
  if (c.merkle_root.empty()) c.merkle_root = c.new_head_hash;
  c.entry_set_root = json_string_field(value, "entry_set_root");
  c.entries_count = json_u64_field(value, "entries_count", 0);
  c.generation = json_u64_field(value, "generation", 0);
  c.origin_node_id = json_string_field(value, "origin_node_id");
  // A record without a creation time takes the current time, so reading it twice can give two
  // different values.
  c.created_at_us = json_u64_field(value, "created_at_us", system_now_us());
  // Must follow created_at_us, its fallback: a record with created_at_us 100 and no client time
  // gets 100 for both.
  c.client_microtimestamp = json_u64_field(value, "client_microtimestamp", c.created_at_us);
  c.lease_epoch = json_u64_field(value, "lease_epoch", 0);
  c.fencing_token = json_string_field(value, "fencing_token");
  c.billing_nonce_id = json_string_field(value, "billing_nonce_id");
  c.replication_policy = json_string_field(value, "replication_policy");
  if (c.replication_policy.empty()) c.replication_policy = "strict";
  c.payload_ref = json_string_field(value, "payload_ref");
  c.status = json_string_field(value, "status");
  if (c.status.empty()) c.status = "committed";
  auto outbox = value.find("outbox_required");
  // Unlike the sealed flag, a value of the wrong type counts as false here and does not refuse the
  // record.
  c.outbox_required = outbox != value.end() && outbox->is_boolean() && outbox->get<bool>();
  c.meta_chain_sealed = *sealed;
  auto entry = value.find("mergeable_entry");
  // A null or any other non-object leaves the optional unset, which recover_mergeable_entries
  // answers with nullopt.
  if (entry != value.end() && entry->is_object()) c.mergeable_entry = append_entry_from_json(*entry);
  return c;
}

}  // namespace qel::storage
