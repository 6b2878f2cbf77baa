/*
 * Takes the entries listed by the manifest beside the body, adds the commit's own entry, and
 * proves the merged list against the body bytes. The body must first hash to the commit's new
 * head, so the later checks run on the finished body. A mismatch gives nullopt rather than a
 * partial list.
 */
#include "storage/mergeable_recovery.h"

#include <algorithm>

#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/manifest_store.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"

namespace qel::storage {

std::optional<RecoveredMergeable> recover_mergeable_entries(
    const CommitInfo& commit, const std::filesystem::path& body_path, const FileOps& ops) {
  if (!commit.mergeable_entry) return std::nullopt;
  auto body = read_file_bytes(body_path, ops);
  if (!body || sha3_256_hex(*body) != commit.new_head_hash) return std::nullopt;

  // A manifest that exists but cannot be read leaves the base's entries
  // and generation unknown.
  JsonObjectRead stored = read_json_object(manifest_path(body_path), ops);
  if (stored.error != 0 && !stored.absent()) return std::nullopt;
  RecoveredMergeable recovered;
  recovered.generation = commit.generation;
  std::vector<AppendEntry> entries;
  // With no manifest, or one that manifest_from_json refuses, the list starts empty and the
  // commit's own entry must cover the whole body by itself.
  if (stored.object) {
    if (auto base = manifest_from_json(*stored.object, commit.block_id)) {
      entries = std::move(base->append_entries);
      if (base->last_commit_id != commit.commit_id) {
        // With a record at generation 5 and a base at 7, this gives max(5, 8) = 8.
        recovered.generation = std::max(commit.generation, base->generation + 1);
      }
    }
  }
  AppendEntry own = *commit.mergeable_entry;
  own.commit_id = commit.commit_id;
  auto known = std::find_if(entries.begin(), entries.end(), [&](const AppendEntry& e) {
    return e.entry_hash == own.entry_hash;
  });
  // The manifest may already list this entry; a second copy would count its bytes twice and fail
  // the layout check.
  if (known == entries.end()) {
    entries.push_back(own);
  } else {
    known->commit_id = commit.commit_id;
  }

  // Lay the entries out in causal order and check each against the body.
  std::vector<AppendEntry> ordered = order_append_entries(entries);
  std::uint64_t offset = 0;
  for (auto& entry : ordered) {
    // offset never passes the body size, so the subtraction cannot wrap: with 60 of 100 bytes
    // taken, an entry of 50 exceeds the 40 left.
    if (entry.size_bytes > body->size() - offset) return std::nullopt;
    const std::uint8_t* payload = body->data() + offset;
    if (!entry.payload_hash.empty() &&
        entry.payload_hash != sha3_256_hex(payload, entry.size_bytes)) {
      return std::nullopt;
    }
    entry.offset = offset;
    offset += entry.size_bytes;
  }
  if (offset != body->size()) return std::nullopt;
  if (!commit.entry_set_root.empty() && entry_set_root(ordered) != commit.entry_set_root) {
    return std::nullopt;
  }
  recovered.entries = std::move(ordered);
  return recovered;
}

}  // namespace qel::storage
