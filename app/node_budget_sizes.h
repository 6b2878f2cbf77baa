#pragma once

// The node-wide client budgets at start-up: the limits section's values,
// each 0 replaced by a default sized from the host (its memory, the store's
// volume), and the shared objects every connection's budget draws on.

#include <cstdint>
#include <memory>
#include <string>

#include "business/session_budget.h"
#include "transport/limits_config.h"
#include "transport/spill_space.h"

namespace qel::app {

// What the host offers; 0 where it could not be read.
struct HostCapacity {
  std::uint64_t physical_memory = 0;
  std::uint64_t volume_size = 0;  // of the volume holding the data directory
  std::uint64_t volume_free = 0;  // on it, for an unprivileged writer
};

struct NodeBudgetSizes {
  std::uint64_t max_buffered_bytes_total = 0;
  std::uint64_t max_staged_bytes_total = 0;
  std::uint64_t staging_free_space_reserve = 0;
  std::uint64_t max_spilled_bytes_total = 0;

  friend bool operator==(const NodeBudgetSizes&, const NodeBudgetSizes&) = default;
};

// Reads physical memory (sysconf) and the size and free space of
// `data_dir`'s volume.
HostCapacity read_host_capacity(const std::string& data_dir);

// Configured values win; a 0 becomes a quarter of memory (buffered), half
// the volume (staged), a tenth of the volume, at least 64 MiB (reserve) and
// a quarter of the volume's free space (spilled). What could not be read
// falls back to fixed sizes (4 GiB buffered, 16 GiB staged, 1 GiB spilled).
NodeBudgetSizes size_node_budgets(const LimitsConfig& limits, const HostCapacity& host);

// The shared node-wide budgets of these sizes, staging measured on the
// volume of `data_dir`.
business::NodeBudgets make_node_budgets(const NodeBudgetSizes& sizes, const std::string& data_dir);

// The spill space of the messages being received: <data_dir>/spill, bounded
// by sizes.max_spilled_bytes_total, emptied of what earlier processes left.
// A directory that cannot be made is written to standard error; every
// message that would spill is then refused (1013).
std::shared_ptr<transport::SpillSpace> make_spill_space(const NodeBudgetSizes& sizes,
                                                        const std::string& data_dir);

}  // namespace qel::app
