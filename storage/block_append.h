#pragma once

// Appends to one block: linear blocks grow at the end, mergeable blocks gain
// one entry and have their body rebuilt in causal order. Every accepted
// append is one journalled commit with an outbox record. A linear append is
// written in place or through a temporary copy when the store's switches
// allow (AppendFastPath), else by rebuilding the body in memory.

#include <optional>
#include <string>

#include "storage/append_request.h"
#include "storage/store_context.h"
#include "storage/wall_clock.h"
#include <functional>
#include "storage/storage_records.h"

namespace qel::storage {

class BlockAppend {
 public:
  // `store` must outlive the object. `now_us` stamps the commit (tests fix
  // it so that two runs of the same appends give byte-identical records).
  explicit BlockAppend(StoreContext& store, std::function<std::uint64_t()> now_us = system_now_us)
      : store_(store), now_us_(std::move(now_us)) {}

  // Runs on a worker thread; takes the block's mutex for the whole append.
  // Every refusal and I/O failure is in the result (codes 4, 2, 12, 50, 22,
  // 11, 36, 61; a stale lease, 50, with the fence's details); only library
  // exceptions (allocation, JSON text that is not UTF-8) leave it.
  AppendResult run(const std::string& block_id, const Bytes& bytes,
                   CommitOptions options) const;

 private:
  // Checks after the state is loaded; nullopt when the append may go on.
  std::optional<AppendResult> check(AppendRequest& request) const;
  AppendResult rebuild(const AppendRequest& request) const;

  StoreContext& store_;
  std::function<std::uint64_t()> now_us_;
};

}  // namespace qel::storage
