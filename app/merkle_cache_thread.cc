#include "app/merkle_cache_thread.h"

#include "system/runtime_control.h"
#include "telemetry/merkle_cache_runner.h"
#include "telemetry/merkle_total_blocks.h"

namespace qel::app {

std::jthread start_merkle_cache_thread(std::string blocks_dir, std::string data_dir,
                                       std::shared_ptr<system::RuntimeControl> runtime_control,
                                       std::shared_ptr<telemetry::MerkleTotalBlocks> total_blocks) {
  return std::jthread([blocks_dir = std::move(blocks_dir), data_dir = std::move(data_dir),
                       runtime_control = std::move(runtime_control),
                       total_blocks = std::move(total_blocks)](std::stop_token stop) {
    storage::MerkleCacheHooks hooks;
    hooks.enabled = [&runtime_control] {
      return runtime_control->is_active_writer() && runtime_control->holds_writer_lock();
    };
    hooks.before_pass = [&total_blocks] { total_blocks->refresh(); };
    storage::MerkleCacheRunner runner(blocks_dir, data_dir, std::move(hooks));
    runner.run([&stop] { return stop.stop_requested(); });
  });
}

}  // namespace qel::app
