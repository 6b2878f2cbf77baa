/*
 * Saves a block's manifest and rebuilds the block's state from the manifest and the body together.
 * load_manifest_checked() starts from the stored manifest if there is a usable one, takes size and
 * existence from the body and fills in missing hashes; otherwise it builds a linear record from
 * the body alone. load_manifest() follows the same path and drops the failure details.
 */
#include "storage/manifest_store.h"

#include <system_error>

#include "storage/block_layout.h"
#include "storage/content_hash.h"
#include "storage/durable_file.h"
#include "storage/mergeable_entries.h"
#include "storage/record_json.h"
#include "storage/sync_records.h"

namespace qel::storage {

namespace fs = std::filesystem;

bool save_manifest(const fs::path& body_path, const BlockManifest& manifest,
                   const FileOps& ops) {
  return write_json_file_atomic(manifest_path(body_path), manifest_to_json(manifest), ops);
}

std::optional<nlohmann::json> read_manifest_object(const fs::path& body_path) {
  return read_json_object_file(manifest_path(body_path));
}

void recompute_manifest_hashes(BlockManifest& manifest, const Bytes& body) {
  if (manifest.consistency_mode == kMergeableMode && !manifest.append_entries.empty()) {
    recompute_mergeable_hashes(manifest, body);
  } else {
    recompute_linear_hashes(manifest, body);
  }
}

BlockManifest load_manifest(const std::string& block_id, const fs::path& body_path,
                            const FileOps& ops) {
  return load_manifest_checked(block_id, body_path, ops).manifest;
}

ManifestLoad load_manifest_checked(const std::string& block_id, const fs::path& body_path,
                                   const FileOps& ops) {
  ManifestLoad load;
  auto note_failure = [&load](const fs::path& path, int error) {
    // The first failure stays: if the manifest gives EIO and the body then EACCES, the load
    // reports EIO with the manifest's path.
    if (load.error != 0 || FileRead::is_absence_error(error)) return;
    load.error = error;
    load.failed_path = path;
  };
  auto read_body = [&]() {
    FileRead body = read_whole_file(body_path, ops);
    note_failure(body_path, body.error);
    return std::move(body.bytes);
  };

  const fs::path file = manifest_path(body_path);
  JsonObjectRead object = read_json_object(file, ops);
  // A manifest that could not be read takes the same fall-back path as an absent one; noting the
  // error here is what lets the caller tell the two results apart.
  note_failure(file, object.error);
  std::optional<BlockManifest> stored;
  if (object.object) stored = manifest_from_json(*object.object, block_id);

  std::error_code ec;
  if (stored) {
    auto size = fs::file_size(body_path, ec);
    if (ec) {
      note_failure(body_path, ec.value());
      // The other stored fields are still returned, so the caller sees the last recorded state of
      // a block whose body is gone.
      stored->exists = false;
      load.manifest = std::move(*stored);
      return load;
    }
    stored->size_bytes = size;
    stored->exists = true;
    // One empty hash is enough to have them all recomputed. If the body cannot be read, the
    // manifest goes back with its hashes as stored.
    if (stored->content_hash.empty() || stored->state_hash.empty() ||
        stored->physical_body_hash.empty()) {
      if (auto body = read_body()) recompute_manifest_hashes(*stored, *body);
    }
    load.manifest = std::move(*stored);
    return load;
  }

  // Refers into `load`, so the two early returns below hand back a manifest in which only block_id
  // has been set.
  BlockManifest& legacy = load.manifest;
  legacy.block_id = block_id;
  auto size = fs::file_size(body_path, ec);
  if (ec) {
    note_failure(body_path, ec.value());
    return load;
  }
  auto body = read_body();
  if (!body) return load;
  legacy.exists = true;
  legacy.size_bytes = size;
  legacy.updated_at_us = static_cast<std::uint64_t>(file_mtime_us(body_path));
  legacy.origin_node_id = "legacy";
  recompute_linear_hashes(legacy, *body);
  return load;
}

bool manifest_names_commit(const JsonObjectRead& read, const std::string& commit_id) {
  return read.object && json_string_field(*read.object, "last_commit_id") == commit_id;
}

}  // namespace qel::storage
