// Any text: the lenient decoder never fails and never yields more than
// 3 bytes per 4 characters; any bytes survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base64_decode(text);
  if (decoded.size() > size * 3 / 4) std::abort();

  const auto encoded = base64_encode(data, size);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  const auto round_trip = base64_decode(encoded);
  if (round_trip.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (round_trip[i] != data[i]) std::abort();
  }
  return 0;
}
