#pragma once

// What the last recovery of the journal (or retry of it) left unsettled:
// the commit records it could not settle, each with its block and the cause
// it met, and the records of live commits that did not end as they should
// (StoreContext::after_commit). A record that is there but cannot be used
// (its open or read fails, it is not a regular file, or it does not hold a
// commit record of its name) may be any block's commit in flight, so while
// one is left no block is served.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace qel::storage {

struct RecoveryOutcome {
  struct LeftRecord {
    std::string block_id;     // empty when the record names none
    bool unreadable = false;  // the file is there but cannot be used
    std::string cause;        // the lines its settling reported, joined
    // The commit stands and only its journal is unfinished (an outbox
    // record, second names of the old body): its block is served.
    bool block_served = false;
    // A live commit answered with an error that could not be undone: the
    // retry voids it and finishes its undo, never finishes the commit,
    // whatever its record says.
    bool answered_error = false;
    // Set for such a commit when it knows its own undo: the retry settles
    // it by this (under the block's mutex). true once the old body is back
    // and the record voided.
    std::function<bool()> put_back;
  };

  std::map<std::filesystem::path, LeftRecord> records;
  // A directory walk ended early: records it did not reach are unknown.
  bool walk_cut = false;
  // The full pass over an older data directory is not stamped yet: the
  // retry that settles its last record writes the stamp.
  bool pass_pending = false;

  bool every_block() const {
    if (walk_cut) return true;
    for (const auto& [path, left] : records) {
      if (left.unreadable) return true;
    }
    return false;
  }
  std::set<std::string> blocks() const {
    std::set<std::string> ids;
    for (const auto& [path, left] : records) {
      if (!left.block_id.empty() && !left.block_served) ids.insert(left.block_id);
    }
    return ids;
  }
  std::size_t unreadable_count() const {
    std::size_t count = 0;
    for (const auto& [path, left] : records) count += left.unreadable ? 1 : 0;
    return count;
  }
  bool anything_left() const { return !records.empty() || walk_cut; }
};

}  // namespace qel::storage
