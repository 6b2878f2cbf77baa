#pragma once

// SHA3-256 over domain-separated inputs: block content and state hashes and
// the commit id. Peers recompute these, so every byte fed here is binding.
// A digest that cannot be computed is the empty text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_records.h"

namespace qel::storage {

inline constexpr std::string_view kLinearContentDomain = "qel-storage-block-content-v1|linear|";
inline constexpr std::string_view kLinearStateDomain = "qel-storage-block-state-v1|linear|";

std::string to_hex(const std::uint8_t* data, std::size_t length);

std::string sha3_256_hex(const std::uint8_t* data, std::size_t length);
std::string sha3_256_hex(std::string_view text);
std::string sha3_256_hex(const Bytes& bytes);

// Hash of the prefixes, then the file's bytes (read in 128 KiB pieces), then
// the trailing bytes. Empty when the file cannot be read.
std::string sha3_256_file_hex(const std::vector<std::string>& prefixes,
                              const std::filesystem::path& file,
                              const Bytes& trailing = {});

std::string linear_content_hash(const Bytes& body);

// The two hashes a linear body needs, from one pass over it: its SHA3-256
// (head and physical hash) and its linear content hash. Either is empty
// when it cannot be computed.
struct LinearHashes {
  std::string physical;
  std::string content;
};
LinearHashes linear_hashes(const Bytes& body);
// The same of a file's bytes followed by `trailing`, the file read once;
// both empty when it cannot be read.
LinearHashes linear_file_hashes(const std::filesystem::path& file, const Bytes& trailing = {});
std::string linear_state_hash(const std::string& block_id, const std::string& content_hash,
                              std::uint64_t size, std::uint64_t generation,
                              const std::string& last_commit_id);

// Sets mode, size, entries and every linear hash of the manifest from the
// body; set generation and last_commit_id first when they change.
void recompute_linear_hashes(BlockManifest& manifest, const Bytes& body);
// The same from the hashes of a body of `size` bytes, already computed.
void set_linear_hashes(BlockManifest& manifest, std::uint64_t size, const LinearHashes& hashes);
// Only the state hash, after generation or last_commit_id changed: the body
// hashes it covers stay.
void reseal_linear_state(BlockManifest& manifest);

// The canonical commit text ("storage-sync-v1" line first) and its hash.
std::string canonical_commit_text(const CommitInfo& commit);
std::string compute_commit_id(const CommitInfo& commit);

}  // namespace qel::storage
