#pragma once

// The node's open-file limit: at start-up the soft limit is raised to the
// hard one, a reserve is kept back for everything that is not a client
// connection (the store's workers, the I/O threads, the relay connections,
// the telemetry files and the process's own), and the connection caps of
// the WebSocket and the HTTP port are fitted into the rest, so that clients
// and probes together can never take the descriptors the node needs.

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/config.h"
#include "storage/block_layout.h"

namespace qel::app {

// The node's worker pools, as it builds them from the configuration.
struct PoolThreads {
  std::uint32_t file = 0;      // threads.file_pool, at least 1
  std::uint32_t work = 0;      // as many as the file pool
  std::uint32_t priority = 0;  // half the file pool (1 up to 3) when on, else 0
};
PoolThreads pool_threads(const Config& config);

// What the reserve is sized from.
struct DescriptorNeeds {
  std::uint32_t store_threads = 0;      // file pool and priority pool threads
  std::uint32_t io_threads = 0;
  std::uint32_t relay_clients = 1;      // the relay and each fallback relay
  std::uint32_t relay_pool_size = 0;    // pooled connections of each; 0 when off
  std::uint32_t work_threads = 0;       // work pool threads: they run large commits

  friend bool operator==(const DescriptorNeeds&, const DescriptorNeeds&) = default;
};

struct DescriptorBudget {
  std::uint64_t limit = 0;    // the soft limit the node runs with
  std::uint64_t reserve = 0;  // kept back from the connection caps
  // The caps of open connections in all, each port's configured cap or less.
  std::uint32_t ws_connections = 0;
  std::uint32_t http_connections = 0;
  // True when the configured caps did not fit and were lowered.
  bool clamped = false;

  friend bool operator==(const DescriptorBudget&, const DescriptorBudget&) = default;
};

// A commit holds the body file, the source of a copy, the duplicate a
// shared flush closes, and the directory it flushes.
inline constexpr std::uint64_t kCommitDescriptors = 4;
// A walk of blocks/ (folder summaries, cluster snapshots, listings, the
// start-up scans, the merkle cache) keeps one directory open per level on
// its way down, blocks/ itself and each level of the layout, plus the
// manifest and the body it reads at the bottom.
inline constexpr std::uint64_t kWalkDescriptors = 1 + storage::kBlockDirectoryLevels + 2;
// Per store thread: one job at a time, a commit or a walk.
inline constexpr std::uint64_t kDescriptorsPerStoreThread =
    std::max(kCommitDescriptors, kWalkDescriptors);
// Per work pool thread: a large write's or read's store job (never a walk)
// beside parses and decodes that open nothing.
inline constexpr std::uint64_t kDescriptorsPerWorkThread = kCommitDescriptors;
// Walks outside the store's pools: the merkle cache thread's, and the
// start-up scans when they run on the thread that starts the store.
inline constexpr std::uint64_t kScanWalks = 2;
// Per I/O thread: its context's epoll, eventfd and timerfd, and a staging
// file or a small state file opened in a handler.
inline constexpr std::uint64_t kDescriptorsPerIoThread = 5;
// Per relay client beside its pool: its one-shot sockets (retries,
// background jobs, the pool shut by the breaker), each counted until closed.
inline constexpr std::uint64_t kRelayOneShotDescriptors = 8;
// Telemetry streams (one open file each) with their rotation and prune files.
inline constexpr std::uint64_t kLogDescriptors = 32;
// The process itself: standard streams, listeners, the event loop's own
// descriptors, the writer lock, signals, name resolution, host statistics.
inline constexpr std::uint64_t kProcessDescriptors = 64;

// The reserve: 64 + 10 x store threads + 4 x work threads + 2 x 10 for the scans
// + 5 x I/O threads + (pool size + 8) x relay clients + 32.
std::uint64_t descriptor_reserve(const DescriptorNeeds& needs);

// The needs of a loaded configuration (thread counts as the node runs them).
DescriptorNeeds descriptor_needs(const Config& config);

// Keeps the configured caps when both fit into `limit` minus the reserve.
// Otherwise lowers them: the HTTP port keeps its cap up to an eighth of the
// room, the WebSocket port gets the rest, and what the WebSocket port leaves
// goes back to the HTTP port up to its cap. Each cap stays at least 1 (a
// limit below the reserve then leaves the reserve short). A cap is never
// raised.
DescriptorBudget size_descriptor_budget(std::uint64_t limit, const DescriptorNeeds& needs,
                                        std::uint32_t ws_connections,
                                        std::uint32_t http_connections);

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the process was started with
  std::uint64_t after = 0;   // the soft limit now
  std::string error;         // why raising failed; empty when it did not
};

// Raises the soft RLIMIT_NOFILE to the hard limit (an unlimited hard limit
// to the kernel's fs.nr_open, else 1,048,576). On failure the soft limit
// stays and `error` says why.
OpenFileLimit raise_open_file_limit();

struct DescriptorReport {
  OpenFileLimit open_files;
  DescriptorBudget budget;
  // The caps as configured, before fitting.
  std::uint32_t configured_ws_connections = 0;
  std::uint32_t configured_http_connections = 0;
};

// Start-up: raises the limit, sizes the budget from `config` and writes the
// fitted caps into config.limits.max_connections and
// config.limits.http_max_connections (per-address caps above them are
// lowered to them). Call on the main thread before any other thread starts.
DescriptorReport fit_descriptor_limit(Config& config);

// The line for standard error: "descriptors: limit <n>, reserve <r>,
// connections: websocket <a>, http <b>", with " (raised from <m>)" after
// the limit when it was raised, "; soft limit not raised: <error>" when
// raising failed, and "; caps lowered to fit (configured: websocket <x>,
// http <y>)" when clamped.
std::string describe_descriptor_report(const DescriptorReport& report);

}  // namespace qel::app
