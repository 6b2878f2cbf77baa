#pragma once

// Where a block lives on disk, the sync directories of the journal, and the
// META_CHAIN_LINK entry that seals a meta-zone block.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qel::storage {

namespace fs = std::filesystem;

inline constexpr std::size_t kMetaChainLinkSize = 3410;

// Directories between blocks_dir and a block's body: b0b1 ... b12b13.
inline constexpr std::size_t kBlockDirectoryLevels = 7;

// blocks_dir/b0b1/b2b3/.../b12b13/b14.b15; the empty path for an invalid id.
fs::path block_body_path(const std::string& blocks_dir, const std::string& block_id);
// The body path followed by ".manifest".
fs::path manifest_path(const fs::path& body_path);

fs::path sync_root(const std::string& data_dir);
fs::path commits_dir(const std::string& data_dir);
fs::path outbox_dir(const std::string& data_dir);
fs::path chunks_dir(const std::string& data_dir);
fs::path inbox_dir(const std::string& data_dir);
// sync/inflight: one empty file per commit that may be left staged.
fs::path inflight_dir(const std::string& data_dir);
// sync/journal_pass_done: an empty file written once recovery has run a
// full pass over the journal that settled every record.
fs::path journal_pass_stamp_path(const std::string& data_dir);

// The block id whose body `file` is (nested layout or a flat 16-character
// leaf), or empty for manifests, temporary files and anything else.
std::string block_id_from_body_path(const fs::path& root, const fs::path& file);

// Whether `dir`, met while walking blocks_dir, is the data directory's
// rather than the blocks': the data directory itself (lying inside
// blocks_dir), or one directly inside it that is no block level (two
// lowercase hexadecimal characters), as when both are one directory.
bool is_data_not_blocks(const std::string& data_dir, const fs::path& dir);

// Ids of 16 characters beginning "fffc".
bool is_meta_zone_block(const std::string& block_id);

// A commit id is used as a file name only in its own form: exactly 64
// lowercase hexadecimal characters.
bool is_valid_commit_id(const std::string& commit_id);

bool is_meta_chain_link(const std::uint8_t* data, std::size_t length);
bool ends_with_meta_chain_link(const std::uint8_t* data, std::size_t length);
bool file_ends_with_meta_chain_link(const fs::path& path);

}  // namespace qel::storage
