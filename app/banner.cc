/*
 * Writes the start-up summary to the stream the caller passes in, as one chain of insertions split
 * only by the optional console line. The settings come from the finished configuration record,
 * while the I/O thread count and the build stamp arrive as arguments of their own.
 */
#include "app/banner.h"

namespace qel::app {

void print_banner(std::ostream& out, const Config& config, std::uint32_t io_threads,
                  const protocol::BuildStamp& build) {
  out << "╔══════════════════════════════════════════╗\n"
      << "║     QEL Storage Server v0.1.0            ║\n"
      << "║     Protocol v3 (PQ) + v2 compat         ║\n"
      << "╚══════════════════════════════════════════╝\n"
      << "  Сборка:       " << build.revision << " (" << build.time << ")\n"
      << "  Домен:        " << config.domain << "\n"
      << "  WS:           " << config.ws_bind << ":" << config.ws_port << "\n"
      << "  Health:       " << config.health_bind << ":" << config.health_port << "\n"
      << "  Relay API:    " << config.relay.url << "\n";
  if (!config.relay.console_url.empty()) {
    out << "  Relay console: " << config.relay.console_url << "\n";
  }
  // The count is a parameter because config.threads.io may hold 0, which stands for an automatic
  // choice and would be misleading here.
  out << "  IO потоки:    " << io_threads << "\n"
      << "  File pool:    " << config.threads.file_pool << " потоков\n"
      << "  Slot:         " << config.runtime.slot << " (" << config.runtime.slot_role << ")\n"
      << "  Блоки:        " << config.storage.blocks_dir << "\n"
      << "  Данные:       " << config.storage.data_dir << "\n"
      << std::endl;
}

}  // namespace qel::app
