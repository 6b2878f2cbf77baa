/*
 * Fits the connection caps to the number of descriptors the process may open. The soft limit is
 * raised first, then a reserve for threads, relay clients and logs is subtracted, and the
 * remaining room is shared between WebSocket and HTTP connections. The caps in the configuration
 * are overwritten with the result, so code that builds limiters from them has to run after
 * fit_descriptor_limit(). The report keeps the configured values for the log line.
 */
#include "app/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qel::app {

namespace {

constexpr std::uint64_t kFallbackFileCeiling = 1048576;

// Saturates instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t as_cap(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// The most descriptors a process may have when the hard limit says none.
std::uint64_t kernel_file_ceiling() {
  // A file that cannot be opened or parsed fails the extraction and leads to the fallback, as does
  // a zero.
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return kFallbackFileCeiling;
}

}  // namespace

// Each relay client is charged its whole pool plus the one-shot descriptors. The pool size is
// widened first so that this sum is done in 64 bits.
std::uint64_t descriptor_reserve(const DescriptorNeeds& needs) {
  return kProcessDescriptors + kDescriptorsPerStoreThread * needs.store_threads +
         kDescriptorsPerWorkThread * needs.work_threads +
         kScanWalks * kWalkDescriptors + kDescriptorsPerIoThread * needs.io_threads +
         (std::uint64_t{needs.relay_pool_size} + kRelayOneShotDescriptors) * needs.relay_clients +
         kLogDescriptors;
}

PoolThreads pool_threads(const Config& config) {
  PoolThreads pools;
  // A pool without threads would queue storage jobs forever.
  pools.file = std::max<std::uint32_t>(config.threads.file_pool, 1);
  pools.work = pools.file;
  // Half of the file pool, but at least one thread: 8 gives 4, 4 gives 2, and 3 or fewer give 1.
  if (config.threads.priority_worker_pools) pools.priority = pools.file > 3 ? pools.file / 2 : 1;
  return pools;
}

DescriptorNeeds descriptor_needs(const Config& config) {
  DescriptorNeeds needs;
  const PoolThreads pools = pool_threads(config);
  // File and priority threads are both charged at the store thread rate; work threads have their
  // own.
  needs.store_threads = pools.file + pools.priority;
  needs.work_threads = pools.work;
  needs.io_threads = config.io_threads();
  needs.relay_clients = 1 + static_cast<std::uint32_t>(config.relay.relay_candidates.size());
  // With pooling off the size counts as 0, which leaves only the one-shot descriptors per client.
  needs.relay_pool_size = config.relay.http_pool_enabled ? config.relay.pool_size : 0;
  return needs;
}

DescriptorBudget size_descriptor_budget(std::uint64_t limit, const DescriptorNeeds& needs,
                                        std::uint32_t ws_connections,
                                        std::uint32_t http_connections) {
  DescriptorBudget budget;
  budget.limit = limit;
  budget.reserve = descriptor_reserve(needs);
  budget.ws_connections = ws_connections;
  budget.http_connections = http_connections;
  // A limit at or below the reserve gives no room; plain unsigned subtraction would wrap to a huge
  // number.
  const std::uint64_t room = limit > budget.reserve ? limit - budget.reserve : 0;
  if (std::uint64_t{ws_connections} + http_connections <= room) return budget;

  budget.clamped = true;
  const auto left = [room](std::uint64_t taken) { return room > taken ? room - taken : 0; };
  // HTTP is first promised an eighth of the room, WebSocket takes what it needs of the rest, and
  // HTTP then gets whatever is left. With room 800 and caps of 500 and 400, HTTP starts at 100,
  // WebSocket keeps 500 and HTTP ends at 300. A non-zero cap never drops below 1, even without
  // room.
  std::uint64_t http = std::min<std::uint64_t>(http_connections, std::max<std::uint64_t>(room / 8, 1));
  const std::uint64_t ws = std::min<std::uint64_t>(ws_connections, std::max<std::uint64_t>(left(http), 1));
  http = std::min<std::uint64_t>(http_connections, std::max(http, left(ws)));
  budget.ws_connections = as_cap(ws);
  budget.http_connections = as_cap(http);
  return budget;
}

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit result;
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // Unknown: sized as if the kernel's ceiling, so no cap is lowered on a guess.
    result.error = std::strerror(errno);
    // Equal values keep the report from claiming that the limit was raised.
    result.before = result.after = kernel_file_ceiling();
    return result;
  }
  const std::uint64_t ceiling =
      limits.rlim_max == RLIM_INFINITY ? kernel_file_ceiling() : limits.rlim_max;
  // An unlimited soft limit counts as the ceiling, so the comparison below returns without a
  // change.
  const std::uint64_t current = limits.rlim_cur == RLIM_INFINITY ? ceiling : limits.rlim_cur;
  result.before = result.after = current;
  if (current >= ceiling) return result;
  // Only the soft limit changes; the hard limit is passed back as it was read.
  limits.rlim_cur = ceiling;
  if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // `after` still holds the current limit, so the budget is sized by what is really in force.
    result.error = std::strerror(errno);
    return result;
  }
  result.after = ceiling;
  return result;
}

DescriptorReport fit_descriptor_limit(Config& config) {
  DescriptorReport report;
  report.open_files = raise_open_file_limit();
  // Saved before the caps are overwritten below.
  report.configured_ws_connections = config.limits.max_connections;
  report.configured_http_connections = config.limits.http_max_connections;
  report.budget = size_descriptor_budget(report.open_files.after, descriptor_needs(config),
                                         config.limits.max_connections,
                                         config.limits.http_max_connections);
  LimitsConfig& limits = config.limits;
  limits.max_connections = report.budget.ws_connections;
  limits.http_max_connections = report.budget.http_connections;
  // One address may not be allowed more than the whole port: a total lowered to 100 also lowers a
  // per-address cap of 200 to 100.
  limits.max_connections_per_ip = std::min(limits.max_connections_per_ip, limits.max_connections);
  limits.http_max_connections_per_ip =
      std::min(limits.http_max_connections_per_ip, limits.http_max_connections);
  return report;
}

// The raised, error and clamped parts are independent, so a failed raise and lowered caps can both
// appear in one line.
std::string describe_descriptor_report(const DescriptorReport& report) {
  const DescriptorBudget& budget = report.budget;
  std::string line = "descriptors: limit " + std::to_string(budget.limit);
  if (report.open_files.after > report.open_files.before) {
    line += " (raised from " + std::to_string(report.open_files.before) + ")";
  }
  line += ", reserve " + std::to_string(budget.reserve) + ", connections: websocket " +
          std::to_string(budget.ws_connections) + ", http " +
          std::to_string(budget.http_connections);
  if (!report.open_files.error.empty()) {
    line += "; soft limit not raised: " + report.open_files.error;
  }
  if (budget.clamped) {
    line += "; caps lowered to fit (configured: websocket " +
            std::to_string(report.configured_ws_connections) + ", http " +
            std::to_string(report.configured_http_connections) + ")";
  }
  return line;
}

}  // namespace qel::app
