#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qel::telemetry {

// A JSON number as a signed 64-bit integer for files other processes (or an
// older run) wrote: a fraction is cut toward zero and a value beyond the
// range is held at its nearest end, so no input makes the conversion
// undefined. `number` must be a number (is_number()).
std::int64_t saturating_int64(const nlohmann::json& number);

}  // namespace qel::telemetry
