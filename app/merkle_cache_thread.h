#pragma once

#include <memory>
#include <string>
#include <thread>

namespace qel::system {
class RuntimeControl;
}

namespace qel::app {

// Starts the thread that keeps "<data_dir>/cache/merkle_roots.json" fresh:
// it rebuilds only while `runtime_control` says the node is the active
// writer holding its lock (on becoming one, when the dirty marker asks, and
// every 300 s), and otherwise never looks at the marker. A stop request is
// seen within about a second, after any rebuild in progress. The runtime
// control is shared with the thread.
std::jthread start_merkle_cache_thread(std::string blocks_dir, std::string data_dir,
                                       std::shared_ptr<system::RuntimeControl> runtime_control);

}  // namespace qel::app
