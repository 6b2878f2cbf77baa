#include "app/node_budget_sizes.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "business/client_buffer_budget.h"
#include "business/staging_space.h"
#include "telemetry/log_line.h"
#include "transport/spill_file.h"

namespace qel::app {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kFallbackBuffered = 4 * kGiB;
constexpr std::uint64_t kFallbackStaged = 16 * kGiB;
constexpr std::uint64_t kFallbackSpilled = kGiB;
constexpr std::uint64_t kMinFreeSpaceReserve = 64 * kMiB;

std::uint64_t configured_or(std::uint64_t configured, std::uint64_t sized) {
  return configured != 0 ? configured : sized;
}

}  // namespace

HostCapacity read_host_capacity(const std::string& data_dir) {
  HostCapacity host;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    host.physical_memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  host.volume_size = business::VolumeProbe::statvfs_total_bytes(data_dir).value_or(0);
  host.volume_free = business::VolumeProbe::statvfs_free_bytes(data_dir).value_or(0);
  return host;
}

NodeBudgetSizes size_node_budgets(const LimitsConfig& limits, const HostCapacity& host) {
  NodeBudgetSizes sizes;
  sizes.max_buffered_bytes_total =
      configured_or(limits.max_buffered_bytes_total,
                    host.physical_memory != 0 ? host.physical_memory / 4 : kFallbackBuffered);
  sizes.max_staged_bytes_total =
      configured_or(limits.max_staged_bytes_total,
                    host.volume_size != 0 ? host.volume_size / 2 : kFallbackStaged);
  sizes.staging_free_space_reserve = configured_or(
      limits.staging_free_space_reserve, std::max(host.volume_size / 10, kMinFreeSpaceReserve));
  sizes.max_spilled_bytes_total =
      configured_or(limits.max_spilled_bytes_total,
                    host.volume_free != 0 ? host.volume_free / 4 : kFallbackSpilled);
  return sizes;
}

business::NodeBudgets make_node_budgets(const NodeBudgetSizes& sizes,
                                        const std::string& data_dir) {
  return {std::make_shared<business::ClientBufferBudget>(sizes.max_buffered_bytes_total),
          std::make_shared<business::StagingSpace>(data_dir, sizes.max_staged_bytes_total,
                                                   sizes.staging_free_space_reserve)};
}

std::shared_ptr<transport::SpillSpace> make_spill_space(const NodeBudgetSizes& sizes,
                                                        const std::string& data_dir) {
  const std::string directory = data_dir + "/spill";
  const std::string error = transport::prepare_spill_directory(directory);
  if (!error.empty()) telemetry::write_stderr_line(error);
  return std::make_shared<transport::SpillSpace>(directory, sizes.max_spilled_bytes_total);
}

}  // namespace qel::app
