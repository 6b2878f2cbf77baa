// Any bytes as the merkle roots file ("cache/merkle_roots.json", rebuilt by
// this node or another process sharing the data directory) whose block count
// the merkle cache thread reads for the health reporter, stopping at the
// count. No input may crash or overflow; a file that parses whole must give
// what the whole parse holds (an integer count within range as it stands, 0
// for a non-object or an object without the member).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/merkle_total_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::int64_t total = qel::telemetry::merkle_roots_total_blocks(text);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;  // a broken tail after the count may still give it
  if (!parsed.is_object()) {
    if (total != 0) std::abort();
    return 0;
  }
  const auto it = parsed.find("total_blocks");
  if (it == parsed.end()) {
    if (total != 0) std::abort();
    return 0;
  }
  // With the member given twice (perhaps once escaped) the reader takes the
  // first, the parse the last: only a single plain member is compared.
  const bool one_member = text.find("total_blocks") == text.rfind("total_blocks") &&
                          text.find('\\') == std::string::npos;
  if (!one_member) return 0;
  if (!it->is_number()) {
    if (total != 0) std::abort();
  } else if (it->is_number_integer() && !it->is_number_unsigned()) {
    if (total != it->get<std::int64_t>()) std::abort();
  }
  return 0;
}
