/*
 * Turns what the host offers into the node's byte budgets and builds the objects that enforce
 * them. Host capacity is read first, then sized together with the configured limits and an
 * estimate of the node's own memory. The resulting sizes feed both the start-up description and
 * the budget and spill objects. A zero means "unknown" in a host reading and "not set" in a
 * configured limit, and each such case has its own fallback.
 */
#include "app/node_budget_sizes.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "business/client_buffer_budget.h"
#include "business/staging_space.h"
#include "telemetry/log_line.h"
#include "transport/memory_room.h"
#include "transport/spill_file.h"

namespace qel::app {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// The fallbacks apply when the matching host reading is 0: usable memory, volume size and free
// space in turn.
constexpr std::uint64_t kFallbackBuffered = 4 * kGiB;
constexpr std::uint64_t kFallbackStaged = 16 * kGiB;
constexpr std::uint64_t kFallbackSpilled = kGiB;
constexpr std::uint64_t kMinFreeSpaceReserve = 64 * kMiB;
// However small the memory: a largest message and as much again.
constexpr std::uint64_t kLeastBuffered = 32 * kMiB;
// The node's own memory: what an idle node with few threads holds, and
// what each thread adds (its stack's touched pages, its allocator cache and
// the buffers of the jobs it runs).
constexpr std::uint64_t kOwnBase = 128 * kMiB;
constexpr std::uint64_t kOwnPerThread = 2 * kMiB;

// Because 0 stands for unset, a configured limit of 0 cannot ask for a budget of nothing.
std::uint64_t configured_or(std::uint64_t configured, std::uint64_t sized) {
  return configured != 0 ? configured : sized;
}

}  // namespace

// Failed readings do not stop the node: sysconf returns -1 on failure, which the check keeps out
// of the unsigned product, and a volume that cannot be probed counts as 0.
HostCapacity read_host_capacity(const std::string& data_dir) {
  HostCapacity host;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    host.physical_memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  host.cgroup_memory = read_cgroup_memory_limit("");
  host.volume_size = business::VolumeProbe::statvfs_total_bytes(data_dir).value_or(0);
  host.volume_free = business::VolumeProbe::statvfs_free_bytes(data_dir).value_or(0);
  return host;
}

// With one side unknown (0), the larger is the known one; with both unknown the result is 0. A 64
// GiB host with a 2 GiB cgroup limit gives 2 GiB.
std::uint64_t HostCapacity::usable_memory() const {
  const std::uint64_t cgroup = cgroup_memory.bytes;
  if (physical_memory == 0 || cgroup == 0) return std::max(physical_memory, cgroup);
  return std::min(physical_memory, cgroup);
}

// 16 threads give 128 + 2 * 16 = 160 MiB.
std::uint64_t node_own_memory(std::uint32_t threads) { return kOwnBase + kOwnPerThread * threads; }

// With 1024 MiB usable and 160 MiB of its own, the node has 864 MiB left and buffers 216 MiB. With
// 200 MiB usable, a quarter of the 40 left is 10, so the 32 MiB floor applies.
NodeBudgetSizes size_node_budgets(const LimitsConfig& limits, const HostCapacity& host,
                                  std::uint64_t own_memory) {
  const std::uint64_t usable = host.usable_memory();
  // The subtraction is unsigned and would wrap to a huge budget if the node's own needs exceeded
  // the usable memory.
  const std::uint64_t left = usable > own_memory ? usable - own_memory : 0;
  NodeBudgetSizes sizes;
  sizes.max_buffered_bytes_total = configured_or(
      limits.max_buffered_bytes_total,
      usable != 0 ? std::max(left / 4, kLeastBuffered) : kFallbackBuffered);
  sizes.max_staged_bytes_total =
      configured_or(limits.max_staged_bytes_total,
                    host.volume_size != 0 ? host.volume_size / 2 : kFallbackStaged);
  // An unknown volume size needs no fallback of its own here: a tenth of 0 loses to the 64 MiB
  // minimum. A 100 GiB volume reserves 10 GiB.
  sizes.staging_free_space_reserve = configured_or(
      limits.staging_free_space_reserve, std::max(host.volume_size / 10, kMinFreeSpaceReserve));
  // Sized from the space free when the host was read, not from the volume's whole size as staging
  // is.
  sizes.max_spilled_bytes_total =
      configured_or(limits.max_spilled_bytes_total,
                    host.volume_free != 0 ? host.volume_free / 4 : kFallbackSpilled);
  return sizes;
}

std::string describe_memory_sizing(const LimitsConfig& limits, const HostCapacity& host,
                                   std::uint64_t own_memory, const NodeBudgetSizes& sizes) {
  std::ostringstream line;
  line << "memory: ";
  const std::uint64_t usable = host.usable_memory();
  if (usable == 0) {
    line << "usable unknown";
  } else {
    line << usable / kMiB << " MiB usable (";
    // When the cgroup limit equals the physical memory, the cgroup is named as the source.
    if (host.cgroup_memory.bytes != 0 && usable == host.cgroup_memory.bytes) {
      line << host.cgroup_memory.source << "; host " << host.physical_memory / kMiB << " MiB)";
    } else if (host.cgroup_memory.bytes != 0) {
      line << "host; " << host.cgroup_memory.source << " " << host.cgroup_memory.bytes / kMiB
           << " MiB)";
    } else {
      line << "host; no cgroup limit)";
    }
  }
  const std::uint64_t left = usable > own_memory ? usable - own_memory : 0;
  // Repeats the arithmetic of size_node_budgets(), so the two must change together or the line
  // will explain a budget that was not chosen that way.
  const bool floor = limits.max_buffered_bytes_total == 0 && usable != 0 &&
                     left / 4 < kLeastBuffered;
  // The order matters: a configured value wins over everything, and unknown memory is ruled out
  // before the floor is considered.
  const char* how = limits.max_buffered_bytes_total != 0 ? "configured"
                    : usable == 0                        ? "fallback"
                    : !floor                             ? "a quarter of what the node's own leaves"
                    : left == 0 ? "the 32 MiB floor: the limit is below the node's own needs"
                                : "the 32 MiB floor: a quarter of what the node's own leaves is less";
  line << ", node's own " << own_memory / kMiB << " MiB, buffered budget "
       << sizes.max_buffered_bytes_total / kMiB << " MiB (" << how << "), memory room "
       << transport::MemoryRoom::size_for(sizes.max_buffered_bytes_total) / kMiB << " MiB";
  if (floor) {
    line << "; warning: clients may make the node hold more than its memory limit leaves it: "
            "raise the limit, lower threads.file_pool or set limits.max_buffered_bytes_total";
  }
  return line.str();
}

business::NodeBudgets make_node_budgets(const NodeBudgetSizes& sizes,
                                        const std::string& data_dir) {
  return {std::make_shared<business::ClientBufferBudget>(sizes.max_buffered_bytes_total),
          std::make_shared<business::StagingSpace>(data_dir, sizes.max_staged_bytes_total,
                                                   sizes.staging_free_space_reserve)};
}

std::shared_ptr<transport::SpillSpace> make_spill_space(const NodeBudgetSizes& sizes,
                                                        const std::string& data_dir, bool writer) {
  auto space = std::make_shared<transport::SpillSpace>(data_dir + "/spill",
                                                       sizes.max_spilled_bytes_total);
  // Closed until the directory has been prepared, which happens here only for a writer; another
  // node keeps it closed until open_spill_space() is called.
  space->set_open(false);
  if (writer) open_spill_space(*space);
  return space;
}

void open_spill_space(transport::SpillSpace& space) {
  // An open space is left alone, so its directory is not prepared a second time while it may be in
  // use.
  if (space.is_open()) return;
  const std::string error = transport::prepare_spill_directory(space.directory());
  if (!error.empty()) telemetry::write_stderr_line(error);
  space.set_open(true);
}

}  // namespace qel::app
