#pragma once

// Mergeable blocks: a block in the "mergeable_append" mode is a set of append
// entries whose payloads make up the body in a causal order that every
// replica computes from the entries alone. Everything here is pure
// computation over the values given; callers hold the block's mutex while
// they read and replace a block's entries.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_records.h"

namespace qel::storage {

// Each parent hash in stored order, each followed by ",". No parents: "".
std::string parents_key(const std::vector<std::string>& parents);
std::string parents_key(const AppendEntry& entry);

// Causal tie-break order: parents key, origin_hlc, client_microtimestamp,
// origin_node_id, entry_hash (texts compared as unsigned bytes). The
// remaining fields break the last ties, so this is a strict total order on
// distinct records and safe for std::sort and ordered containers; entries
// with distinct hashes are decided by the first five fields alone.
bool append_entry_less(const AppendEntry& a, const AppendEntry& b);

// SHA3-256 hex of "qel-storage-append-entry-v1|" + block id + payload hash +
// parents key + decimal origin_hlc + decimal client time + origin node id.
std::string append_entry_hash(std::string_view block_id,
                              std::string_view payload_hash,
                              const std::vector<std::string>& parents,
                              std::uint64_t origin_hlc,
                              std::uint64_t client_microtimestamp,
                              std::string_view origin_node_id);

// Copies of the entries in causal order: an entry comes after every parent
// that is in the list; among ready entries the least (append_entry_less)
// goes first; when none is ready (a cycle) the least pending entry goes.
// Entries with an empty hash are dropped; of repeated hashes the first stays.
// The result depends only on the set of entries, not on the list order.
std::vector<AppendEntry> order_append_entries(
    const std::vector<AppendEntry>& entries);

// Rebuilds a mergeable body: payloads are cut from old_body at each entry's
// offset and size (the new entry's payload is new_payload), the entries are
// ordered, and out_body becomes the ordered payloads with out_ordered holding
// the entries with their new offsets and sizes. Returns false when an entry
// lies outside old_body, an ordered entry has no payload, or a payload does
// not match its non-empty payload_hash; the outputs are then partial and must
// be discarded. old_body and out_body may be the same vector.
bool rebuild_mergeable_body(const std::vector<std::uint8_t>& old_body,
                            const std::vector<AppendEntry>& entries,
                            const AppendEntry& new_entry,
                            const std::vector<std::uint8_t>& new_payload,
                            std::vector<std::uint8_t>& out_body,
                            std::vector<AppendEntry>& out_ordered);

// Merkle root over the sorted, distinct, non-empty entry hashes; the hash of
// "qel-storage-entry-set-root-v1|empty" when there are none.
std::string entry_set_root(const std::vector<AppendEntry>& entries);

// Sets the mode, size, entry counts, entry-set root and every hash of a
// mergeable manifest from its append_entries (read, not reordered), its
// block_id, generation and last_commit_id, and the body.
void recompute_mergeable_hashes(BlockManifest& manifest,
                                const std::vector<std::uint8_t>& body);

}  // namespace qel::storage
