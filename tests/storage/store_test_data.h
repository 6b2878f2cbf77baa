#pragma once

// Small builders of test bytes shared by the storage tests.

#include <string>

#include <utility>

#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"
#include "storage/storage_records.h"

namespace qel::storage::test {

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The SHA3-256 hex of `text`.
inline std::string h(const std::string& text) { return sha3_256_hex(std::string_view(text)); }

// `commit` as a peer's node would send it: with the defaults the store's
// reader gives absent fields, and the id of its own canonical text.
inline CommitInfo with_own_commit_id(const CommitInfo& commit) {
  CommitInfo read = commit_from_json(commit_to_json(commit)).value_or(commit);
  read.commit_id = compute_commit_id(read);
  return read;
}
inline nlohmann::json with_own_commit_id(const nlohmann::json& commit) {
  const auto read = commit_from_json(commit);
  return read ? commit_to_json(with_own_commit_id(*read)) : commit;
}

// The block of the single-block store tests, its body before and after an
// overwrite.
inline CommitOptions mergeable() {
  CommitOptions options;
  options.consistency_mode = "mergeable";
  return options;
}

// An append of "+more!" over the 4-byte body "base" that `base` wrote: the
// record an in-place append stages before it writes (a torn one leaves the
// body "base+m").
inline CommitInfo append_over_base(const CommitInfo& base) {
  CommitInfo append = base;
  append.commit_id = std::string(64, 'a');
  append.op = "append";
  append.base_head_hash = base.new_head_hash;
  append.base_size = 4;
  append.new_size = 10;
  append.new_head_hash = sha3_256_hex(std::string_view("base+more!"));
  append.physical_body_hash = append.new_head_hash;
  append.generation = base.generation + 1;
  return append;
}

inline constexpr const char* kId = "0123456789abcdef";
inline const Bytes kOld = bytes_of("the old content of the block");
inline const Bytes kNew = bytes_of("new content");
// A second block beside kId, and a tail the sweeps append to kOld.
inline constexpr const char* kOtherId = "0123456789abcd00";
inline const Bytes kAppendedTail = bytes_of(" and an appended tail");

// One META_CHAIN_LINK entry: the fixed header bytes over a filler.
inline Bytes meta_chain_link(std::uint8_t filler = 0x11) {
  Bytes link(kMetaChainLinkSize, filler);
  link[0] = 0x85;
  link[1] = link[2] = link[3] = link[4] = 0x00;
  link[5] = 0x4A;
  link[98] = 0x01;
  link[99] = 0x0C;
  link[100] = 0xED;
  return link;
}

// A mergeable append of `payload` made by a peer whose block held no entry,
// at generation 1: its base is the peer's, not this node's. The entry has no
// parents and the earliest origin time, so a merge puts it before every
// entry already here. The commit's JSON and its payload.
inline std::pair<nlohmann::json, Bytes> peer_merge_commit(const std::string& id,
                                                          const Bytes& payload) {
  AppendEntry entry;
  entry.payload_hash = sha3_256_hex(payload);
  entry.size_bytes = payload.size();
  entry.origin_hlc = 1;
  entry.client_microtimestamp = 1;
  entry.origin_node_id = "peer";
  entry.entry_hash = append_entry_hash(id, entry.payload_hash, entry.parents, entry.origin_hlc,
                                       entry.client_microtimestamp, entry.origin_node_id);
  CommitInfo commit;
  commit.block_id = id;
  commit.op = "append";
  commit.consistency_mode = kMergeableMode;
  commit.base_head_hash = h("the peer's own block");
  commit.base_size = 20;
  commit.body_hash = entry.payload_hash;
  commit.new_head_hash = entry.payload_hash;
  commit.new_size = payload.size();
  commit.generation = 1;
  commit.origin_node_id = "peer";
  commit.created_at_us = 1;
  commit.client_microtimestamp = 1;
  commit.mergeable_entry = entry;
  commit.commit_id = compute_commit_id(commit);
  return {commit_to_json(with_own_commit_id(commit)), payload};
}

}  // namespace qel::storage::test
