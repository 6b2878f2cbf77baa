#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

// Digests of the blocks directory for the merkle cache: every block file
// contributes a SHA-256 fingerprint of its name, size and modification time
// (its bytes are never read); every directory the SHA-256 of its children's
// sorted "name:hash" lines. Symbolic links inside the tree are not followed
// and entries whose type, size or time cannot be read are skipped.
namespace qel::storage {

struct DirectoryDigest {
  std::string hash;  // 64 lowercase hex characters
  std::uint64_t total_size = 0;
  std::uint64_t blocks = 0;
  std::int64_t newest_mtime = 0;  // the directory's own mtime when no block has one
  bool cut_short = false;         // the walk was stopped: the rest is meaningless
};

// Asked before each entry of a walk; true stops it at once. Empty: never.
using WalkStop = std::function<bool()>;

// True when `text` has exactly `length` hexadecimal characters (any case).
bool is_hex_name(const std::string& text, std::size_t length);

// True for a block body path relative to the blocks directory: one 16-hex
// component, or seven 2-hex components and a last "h.h" one. A last
// component containing ".tmp." never qualifies.
bool is_block_relative_path(const std::string& relative);
// The same for `file` under `blocks_dir` (computed lexically).
bool is_block_file(const std::string& blocks_dir, const std::string& file);

// Last modification time in Unix seconds; 0 when it cannot be read.
std::int64_t mtime_unix(const std::string& path);

std::string digest_to_hex(const unsigned char* bytes, std::size_t count);

// SHA-256 of "name:size:mtime" in hex; "" when the digest fails.
std::string file_fingerprint(const std::string& name, std::uint64_t size, std::int64_t mtime);

// SHA-256 of `text` in hex; "" when the digest fails.
std::string sha256_hex(const std::string& text);

// Digest of `directory` (inside `blocks_dir`). Throws std::filesystem's error
// when a listing fails part way, so that no partial digest is published.
// `stop` cuts the walk short (cut_short set).
DirectoryDigest hash_directory(const std::string& blocks_dir, const std::string& directory,
                               const WalkStop& stop = {});

// The tree object of `directory` ("hash", "size", "blocks", "updated_at",
// "directories" with "path" and "name", "files"), whose "hash" equals
// hash_directory's. `relative` is its path under the blocks directory.
nlohmann::json build_directory_tree(const std::string& blocks_dir, const std::string& directory,
                                    const std::string& relative);

// The roots file's entry for the top-level directory `name`: its tree object
// with "name" and "path" both `name`, exactly as the JSON library writes it
// compactly (sorted keys), but built as text, so that memory stays near the
// size of that text. Empty when the directory holds no block file, or when
// `stop` cut the walk short.
std::string root_tree_text(const std::string& blocks_dir, const std::string& name,
                           const WalkStop& stop = {});

}  // namespace qel::storage
