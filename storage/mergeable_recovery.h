#pragma once

// Rebuilding the entry list of a mergeable block after a crash. A commit
// record carries only its own entry, so the list comes from the manifest on
// disk (the commit's base) plus that entry. The result is used only when it
// accounts for the body exactly; a mergeable manifest must never be saved
// with fewer entries than its body holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "storage/file_ops.h"
#include "storage/storage_records.h"

namespace qel::storage {

// What the commit's manifest holds beyond the record's own fields.
struct RecoveredMergeable {
  // In causal order, with offsets and sizes as laid out in the body.
  std::vector<AppendEntry> entries;
  // The record's generation, or the base manifest's next when that is
  // larger: a replicated commit carries its origin's generation, which may
  // be behind this node's, and its apply stored the larger one.
  std::uint64_t generation = 0;
};

// The entries of the block whose body file is `commit`'s complete new body:
// those the manifest file beside it lists plus the commit's own entry, and
// the generation. nullopt when the commit carries no entry, the body or an
// existing manifest file cannot be read, or the layout does not match the body (sizes, payload hashes,
// the commit's entry-set root and new head).
std::optional<RecoveredMergeable> recover_mergeable_entries(
    const CommitInfo& commit, const std::filesystem::path& body_path,
    const FileOps& ops = default_file_ops());

}  // namespace qel::storage
