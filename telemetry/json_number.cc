/*
 * Converts a JSON number by the kind the library stored it as, clamping unsigned and floating
 * values that a signed 64-bit integer cannot hold.
 */
#include "telemetry/json_number.h"

#include <limits>

namespace qel::telemetry {

std::int64_t saturating_int64(const nlohmann::json& number) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested first because is_number_integer() is also true for unsigned values, which would then
  // skip the clamp.
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  if (number.is_number_integer()) return number.get<std::int64_t>();
  // 2^63 is exact as a double; every double below it in magnitude converts.
  const double value = number.get<double>();
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

}  // namespace qel::telemetry
