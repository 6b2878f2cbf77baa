#pragma once

#include <memory>
#include <string>
#include <thread>

namespace qel::system {
class RuntimeControl;
}
namespace qel::telemetry {
class MerkleTotalBlocks;
}

namespace qel::app {

// Starts the thread that keeps "<data_dir>/cache/merkle_roots.json" fresh:
// it rebuilds only while `runtime_control` says the node is the active
// writer holding its lock (on becoming one, when the dirty marker asks, and
// every 300 s), and otherwise never looks at the marker. A stop request is
// seen within about a second, after any rebuild in progress. Every pass,
// active writer or not, it also refreshes `total_blocks` from the roots file
// (a short read that stops at the count), so the health reporter's ticks do
// no file work for it. Both shared objects are shared with the thread.
std::jthread start_merkle_cache_thread(std::string blocks_dir, std::string data_dir,
                                       std::shared_ptr<system::RuntimeControl> runtime_control,
                                       std::shared_ptr<telemetry::MerkleTotalBlocks> total_blocks);

}  // namespace qel::app
