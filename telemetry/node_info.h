#pragma once

#include <cstdint>
#include <string>

namespace qel::telemetry {

// The static description of this node repeated in every health record
// under "server"; filled once by the start-up code.
struct NodeInfo {
  std::string version;
  std::int32_t protocol_version = 0;
  std::string domain;
  std::string ws_bind;
  std::uint16_t ws_port = 0;
  std::string health_bind;
  std::uint16_t health_port = 0;
  std::string relay_url;
  std::uint32_t io_threads = 0;
  std::uint32_t file_pool_threads = 0;
  std::uint32_t file_pool_queue_max = 0;
  std::string data_dir;
  std::string blocks_dir;
};

}  // namespace qel::telemetry
