/*
 * Maps block ids to body files and back, names the directories below the data directory, and
 * recognises ids and meta chain links by their form. block_body_path and block_id_from_body_path
 * mirror each other, so a change to the layout must be made in both. Apart from the relative path
 * lookup and the check of a file's tail, the functions work on text and bytes without touching the
 * disk.
 */
#include "storage/block_layout.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "protocol/block_id.h"

namespace qel::storage {

namespace {

// True for empty text, so a caller must settle the length itself.
bool is_lower_hex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

fs::path block_body_path(const std::string& blocks_dir, const std::string& block_id) {
  if (!qel::protocol::is_valid_block_id(block_id)) return {};
  fs::path path(blocks_dir);
  // Each level takes the next two characters: for 0123456789abcdef the first directory is 01 and
  // the file name is e.f.
  for (std::size_t level = 0; level < kBlockDirectoryLevels; ++level) {
    path /= block_id.substr(level * 2, 2);
  }
  path /= std::string{block_id[14], '.', block_id[15]};
  return path;
}

fs::path manifest_path(const fs::path& body_path) {
  // Added to the whole name, so e.f becomes e.f.manifest; replacing the extension would lose the
  // f.
  return fs::path(body_path.string() + ".manifest");
}

fs::path sync_root(const std::string& data_dir) { return fs::path(data_dir) / "sync"; }
fs::path commits_dir(const std::string& data_dir) { return sync_root(data_dir) / "commits"; }
fs::path outbox_dir(const std::string& data_dir) { return sync_root(data_dir) / "outbox"; }
fs::path chunks_dir(const std::string& data_dir) { return sync_root(data_dir) / "chunks"; }
fs::path inbox_dir(const std::string& data_dir) { return sync_root(data_dir) / "inbox"; }
fs::path inflight_dir(const std::string& data_dir) { return sync_root(data_dir) / "inflight"; }
fs::path journal_pass_stamp_path(const std::string& data_dir) {
  return sync_root(data_dir) / "journal_pass_done";
}

std::string block_id_from_body_path(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  fs::path relative = fs::relative(file, root, ec);
  if (ec) return {};
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty() || parts.back().empty()) return {};
  const std::string& leaf = parts.back();
  if (leaf.size() >= 5 && leaf.find(".tmp.") != std::string::npos) return {};
  if (leaf.size() >= 9 && leaf.ends_with(".manifest")) return {};
  // A file named by the full 16 digits carries its id in its name, whatever directories it lies
  // in.
  if (leaf.size() == 16) return is_lower_hex(leaf) ? leaf : std::string{};
  // There must be more parts than directory levels, or the unsigned start index below would wrap.
  if (leaf.size() == 3 && leaf[1] == '.' && parts.size() > kBlockDirectoryLevels) {
    std::string id;
    // Only the directories nearest the file count; those further up are ignored.
    for (std::size_t i = parts.size() - kBlockDirectoryLevels - 1; i < parts.size() - 1; ++i) {
      if (parts[i].size() != 2) return {};
      id += parts[i];
    }
    id += leaf[0];
    id += leaf[2];
    return is_lower_hex(id) ? id : std::string{};
  }
  return {};
}

bool is_data_not_blocks(const std::string& data_dir, const fs::path& dir) {
  auto normal = [](const fs::path& path) {
    fs::path n = path.lexically_normal();
    // A trailing slash leaves an empty file name; dropping it makes data/ and data compare equal.
    return n.has_filename() ? n : n.parent_path();
  };
  const fs::path data = normal(data_dir);
  const fs::path walked = normal(dir);
  if (walked == data) return true;
  const std::string name = walked.filename().string();
  // Directly under the data directory, sync counts as data, while ab may be the first level of a
  // block path. Deeper directories give false.
  return walked.parent_path() == data && !(name.size() == 2 && is_lower_hex(name));
}

bool is_meta_zone_block(const std::string& block_id) {
  return block_id.size() == 16 && block_id.starts_with("fffc");
}

bool is_valid_commit_id(const std::string& commit_id) {
  return commit_id.size() == 64 && is_lower_hex(commit_id);
}

bool is_meta_chain_link(const std::uint8_t* d, std::size_t length) {
  // The length is tested first, so the fixed positions are read only in input of the full size.
  return length == kMetaChainLinkSize && d[0] == 0x85 && d[1] == 0x00 && d[2] == 0x00 &&
         d[3] == 0x00 && d[4] == 0x00 && d[5] == 0x4A && d[98] == 0x01 && d[99] == 0x0C &&
         d[100] == 0xED;
}

bool ends_with_meta_chain_link(const std::uint8_t* data, std::size_t length) {
  // The length test also keeps the subtraction from wrapping on short input.
  return length >= kMetaChainLinkSize &&
         is_meta_chain_link(data + (length - kMetaChainLinkSize), kMetaChainLinkSize);
}

bool file_ends_with_meta_chain_link(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A file whose size cannot be read counts as one without a link; the caller cannot tell the two
  // apart.
  if (ec || size < kMetaChainLinkSize) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(size - kMetaChainLinkSize));
  if (!in) return false;
  std::vector<std::uint8_t> tail(kMetaChainLinkSize);
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  // The file may have shrunk since its size was taken, so a short read gives false.
  if (static_cast<std::size_t>(in.gcount()) != kMetaChainLinkSize) return false;
  return is_meta_chain_link(tail.data(), tail.size());
}

}  // namespace qel::storage
