// Any text: the lenient decoder never fails and never yields more than
// 3 bytes per 4 characters, decodes as it does one character at a time (a
// leading space, skipped, sends the whole text that way) and yields as many
// bytes as its size says; any bytes survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base64_decode(text);
  if (decoded.size() > size * 3 / 4) std::abort();
  if (base64_decode(" " + std::string(text)) != decoded) std::abort();
  if (base64_decoded_size(text) != decoded.size()) std::abort();
  if (base64_decodes_empty(text) != decoded.empty()) std::abort();

  const auto encoded = base64_encode(data, size);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  const auto round_trip = base64_decode(encoded);
  if (round_trip.size() != size) std::abort();
  for (std::size_t i = 0; i < size; ++i) {
    if (round_trip[i] != data[i]) std::abort();
  }
  return 0;
}
