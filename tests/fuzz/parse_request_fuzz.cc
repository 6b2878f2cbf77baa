// Any text message: parse_request must answer with a result, never crash,
// and every reply it builds must serialise without throwing. The parse that
// copies long plain strings whole must read the text as the reference parse
// does, under either tail rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_input/bounded_json.h"
#include "protocol/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using qel::json_input::JsonTail;
  for (const JsonTail tail : {JsonTail::whitespace_only, JsonTail::ignored}) {
    const auto fast = qel::json_input::parse_bounded_json(text, tail);
    const auto reference = qel::json_input::parse_bounded_json_reference(text, tail);
    if (fast.is_discarded() != reference.is_discarded()) std::abort();
    if (!fast.is_discarded() && fast != reference) std::abort();
  }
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
