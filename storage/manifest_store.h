#pragma once

// A block's manifest file beside its body ("<body>.manifest"): saving it
// durably and loading it with the fall-backs for bodies without a usable
// manifest. The caller holds the block's mutex.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/file_ops.h"
#include "storage/storage_records.h"
#include "storage/sync_records.h"

namespace qel::storage {

// Atomic, durable replace of the manifest file. false on any failure.
bool save_manifest(const std::filesystem::path& body_path, const BlockManifest& manifest,
                   const FileOps& ops = default_file_ops());

// The parsed manifest file when it exists and holds a JSON object. Nothing
// also when it cannot be read: whatever decides on the block's state uses
// read_json_object (sync_records.h), which tells absence from a failure.
std::optional<nlohmann::json> read_manifest_object(const std::filesystem::path& body_path);

// The block's state from disk; never fails. `exists` is false when there is
// no readable body. The size always comes from the body itself; missing
// hashes are recomputed in memory (not written back). A body whose manifest
// is missing or unusable loads as a "legacy" linear block.
BlockManifest load_manifest(const std::string& block_id, const std::filesystem::path& body_path,
                            const FileOps& ops = default_file_ops());

// load_manifest's state with what its reads met. `error` is 0 when every
// file it looked at was read or absent; otherwise it is the errno of the
// first open, stat or read that failed for another reason (EMFILE, EIO,
// EACCES...) and `failed_path` that file: the state is then a fall-back
// that says nothing about the block, not to be cached or answered.
struct ManifestLoad {
  BlockManifest manifest;
  int error = 0;
  std::filesystem::path failed_path;
  // Set when the block was refused before any of its files was read,
  // because every block is (a commit record that cannot be read): why,
  // naming the record and what to do, for the answer and the line on
  // standard error (StoreContext::report_load_failure).
  std::string refusal;

  bool failed() const { return error != 0; }
};
ManifestLoad load_manifest_checked(const std::string& block_id,
                                   const std::filesystem::path& body_path,
                                   const FileOps& ops = default_file_ops());

// Whether a manifest file, as read_json_object read it, names `commit_id` as
// its last commit: false when it is absent or holds no object (what a torn
// one tells is the caller's to decide).
bool manifest_names_commit(const JsonObjectRead& read, const std::string& commit_id);

// Recomputes every hash of the manifest from the body: the mergeable rule
// for a mergeable manifest with entries, the linear rule otherwise.
void recompute_manifest_hashes(BlockManifest& manifest, const Bytes& body);

}  // namespace qel::storage
