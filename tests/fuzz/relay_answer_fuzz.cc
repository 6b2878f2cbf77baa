// One relay answer: the first two bytes give the HTTP status (0..599), the
// rest is the body. The answer is classified as the relay client does, then
// a refused validation or nonce check becomes the client's error reply as
// the read and write handlers build it. The result must keep its contract
// (ok exactly when there is no error code, the status passed through) and
// every reply must serialise to one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "business/relay_error_reply.h"
#include "business/reply_text.h"
#include "protocol/error_code.h"
#include "relay/relay_response.h"

namespace {

using qel::protocol::ErrorCode;

void check_reply(ErrorCode code, const qel::relay::RelayResult& result) {
  const auto reply = qel::business::make_relay_error_reply(code, "read", "block", result);
  const auto parsed = nlohmann::json::parse(qel::business::reply_text(reply), nullptr, false);
  if (!parsed.is_object() || parsed.value("status", "") != "error") std::abort();
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object() || !error->contains("details")) std::abort();
  const auto& details = error->at("details");
  if (!details.is_object() || !details.contains("relay_error") ||
      !details.at("relay_error").is_string()) {
    std::abort();
  }
  for (const char c : details.at("relay_error").get<std::string>()) {
    // The text shown to clients is printable ASCII only.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  qel::relay::HttpsResponse response;
  response.status = (data[0] << 8 | data[1]) % 600;
  response.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  if (response.status == 0) {
    // A transport failure carries the library's text instead of a body.
    response.error = response.body;
    response.body.clear();
  }
  const auto result = qel::relay::classify_relay_response(response);
  if (result.http_status != response.status) std::abort();
  if (result.ok != result.error_code.empty()) std::abort();
  if (result.ok && !result.error_message.empty()) std::abort();
  if (result.ok) {
    (void)result.data.dump();
    return 0;
  }
  check_reply(qel::business::relay_validate_error_code(result.error_code), result);
  check_reply(qel::business::relay_nonce_error_code(result.error_code), result);
  return 0;
}
