#include "app/merkle_cache_thread.h"

#include "system/runtime_control.h"
#include "telemetry/merkle_cache_runner.h"

namespace qel::app {

std::jthread start_merkle_cache_thread(std::string blocks_dir, std::string data_dir,
                                       std::shared_ptr<system::RuntimeControl> runtime_control) {
  return std::jthread([blocks_dir = std::move(blocks_dir), data_dir = std::move(data_dir),
                       runtime_control = std::move(runtime_control)](std::stop_token stop) {
    storage::MerkleCacheHooks hooks;
    hooks.enabled = [&runtime_control] {
      return runtime_control->is_active_writer() && runtime_control->holds_writer_lock();
    };
    storage::MerkleCacheRunner runner(blocks_dir, data_dir, std::move(hooks));
    runner.run([&stop] { return stop.stop_requested(); });
  });
}

}  // namespace qel::app
