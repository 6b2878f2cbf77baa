#pragma once

// Small builders of test bytes shared by the storage tests.

#include <string>

#include <nlohmann/json.hpp>

#include "storage/block_layout.h"
#include "storage/content_hash.h"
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
inline constexpr const char* kId = "0123456789abcdef";
inline const Bytes kOld = bytes_of("the old content of the block");
inline const Bytes kNew = bytes_of("new content");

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

}  // namespace qel::storage::test
