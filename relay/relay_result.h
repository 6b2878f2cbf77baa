#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace qel::relay {

// The outcome of one relay call, handed by value to the caller's callback.
//   ok:            a 2xx answer with a JSON body, or an empty 204/304
//   data:          the relay's JSON body whenever it parsed (also on error
//                  statuses); {} for an empty 204/304; null otherwise
//   error_code:    empty when ok; else "NETWORK_ERROR", "INVALID_RESPONSE",
//                  the relay's own code (default "RELAY_ERROR"),
//                  "RETRY_ABORTED", "RELAY_TOPOLOGY_UNAVAILABLE" or
//                  "INVALID_REQUEST" (a body that cannot be serialised)
//   error_message: empty when ok; else a text for people
//   http_status:   the relay's HTTP status; 0 when no HTTP answer came
struct RelayResult {
  bool ok = false;
  nlohmann::json data;
  std::string error_code;
  std::string error_message;
  int http_status = 0;
};

using RelayCallback = std::function<void(RelayResult)>;

}  // namespace qel::relay
