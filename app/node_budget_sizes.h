#pragma once

// The node-wide client budgets at start-up: the limits section's values,
// each 0 replaced by a default sized from the host (the memory the process
// may use, the store's volume), and the shared objects every connection's
// budget draws on.

#include <cstdint>
#include <memory>
#include <string>

#include "app/memory_limit.h"
#include "business/session_budget.h"
#include "transport/limits_config.h"
#include "transport/spill_space.h"

namespace qel::app {

// What the host offers; 0 where it could not be read.
struct HostCapacity {
  std::uint64_t physical_memory = 0;
  MemoryLimit cgroup_memory;      // the memory cgroup's limit, if any
  std::uint64_t volume_size = 0;  // of the volume holding the data directory
  std::uint64_t volume_free = 0;  // on it, for an unprivileged writer

  // The memory the process may use: the smaller of the host's and the
  // cgroup's limit, of those known.
  std::uint64_t usable_memory() const;
};

struct NodeBudgetSizes {
  std::uint64_t max_buffered_bytes_total = 0;
  std::uint64_t max_staged_bytes_total = 0;
  std::uint64_t staging_free_space_reserve = 0;
  std::uint64_t max_spilled_bytes_total = 0;

  friend bool operator==(const NodeBudgetSizes&, const NodeBudgetSizes&) = default;
};

// Reads physical memory (sysconf), the memory cgroup's limit and the size
// and free space of `data_dir`'s volume.
HostCapacity read_host_capacity(const std::string& data_dir);

// What the node takes for itself beside what its clients make it hold: the
// binary and its tables, the telemetry and the store's caches at their
// usual sizes, and each thread's stack and allocator cache.
std::uint64_t node_own_memory(std::uint32_t threads);

// Configured values win; a 0 becomes a quarter of the usable memory left
// after `own_memory`, at least 32 MiB (buffered), half the volume (staged),
// a tenth of the volume, at least 64 MiB (reserve) and a quarter of the
// volume's free space (spilled). With the receiving room (half the buffered
// budget) and what clients within their fair shares take past a spent
// budget (at most the budget again) clients then hold at most 5/8 of that
// memory, which leaves the rest to the allocator's freed pages, the page
// cache and the caches that grow with the store. What could not be read falls back to fixed sizes
// (4 GiB buffered, 16 GiB staged, 1 GiB spilled).
NodeBudgetSizes size_node_budgets(const LimitsConfig& limits, const HostCapacity& host,
                                  std::uint64_t own_memory);

// The start-up line: "memory: <n> MiB usable (<source>), node's own <n> MiB,
// buffered budget <n> MiB (<how>), memory room <n> MiB", and a warning after
// it when the default budget is the 32 MiB floor (the limit is below the
// node's own needs, or leaves too little beside them).
std::string describe_memory_sizing(const LimitsConfig& limits, const HostCapacity& host,
                                   std::uint64_t own_memory, const NodeBudgetSizes& sizes);

// The shared node-wide budgets of these sizes, staging measured on the
// volume of `data_dir`.
business::NodeBudgets make_node_budgets(const NodeBudgetSizes& sizes, const std::string& data_dir);

// The spill space of the messages being received: <data_dir>/spill, bounded
// by sizes.max_spilled_bytes_total. Opened (open_spill_space) when `writer`;
// otherwise closed and the directory untouched until the node holds the
// writer lock.
std::shared_ptr<transport::SpillSpace> make_spill_space(const NodeBudgetSizes& sizes,
                                                        const std::string& data_dir, bool writer);
// Makes the space's directory, empties it of what earlier processes left and
// opens the space. A directory that cannot be made is written to standard
// error; every message that would spill is then refused (1013).
void open_spill_space(transport::SpillSpace& space);

}  // namespace qel::app
