// Any bytes as the merkle roots file ("cache/merkle_roots.json", rebuilt by
// this node or another process sharing the data directory) whose block count
// the health reporter reads every tick. No input may crash or overflow; an
// integer count within range must be read as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "json_input/bounded_json.h"
#include "telemetry/health_reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int64_t total = qel::telemetry::merkle_roots_total_blocks(text);
  const auto parsed = qel::json_input::parse_bounded_json(text);
  if (!parsed.is_object()) {
    if (total != 0) std::abort();
    return 0;
  }
  const auto it = parsed.find("total_blocks");
  if (it == parsed.end() || !it->is_number()) {
    if (total != 0) std::abort();
  } else if (it->is_number_integer() && !it->is_number_unsigned()) {
    if (total != it->get<std::int64_t>()) std::abort();
  }
  return 0;
}
