#include "app/config.h"

#include <thread>

namespace qel {

uint32_t io_thread_count(uint32_t configured, unsigned hardware_threads) {
  if (configured != 0) return configured;
  if (hardware_threads != 0) return hardware_threads;
  return 2;
}

uint32_t Config::io_threads() const {
  return io_thread_count(threads.io, std::thread::hardware_concurrency());
}

}  // namespace qel
