// Any text message: parse_request must answer with a result, never crash,
// and every reply it builds must serialise without throwing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto result = qel::protocol::parse_request(text);
  if (result.ok) {
    if (!result.message.is_object() || !result.error_response.is_null()) std::abort();
    if (result.type == qel::protocol::MessageType::Unknown) std::abort();
    (void)result.message.dump();
  } else {
    if (!result.message.is_null() || !result.error_response.is_object()) std::abort();
    (void)result.error_response.dump();
  }
  return 0;
}
