#pragma once

#include <string>

namespace qel::relay {

// The raw outcome of one HTTPS exchange with the relay, as both transports
// (one-shot and pooled) deliver it.
// Invariant: status == 0 exactly when error is non-empty. An HTTP error
// status (404, 500, ...) is a successful exchange at this level.
struct HttpsResponse {
  int status = 0;     // HTTP status read; 0 when no response was read
  std::string body;   // body exactly as received; empty when status is 0
  std::string error;  // "timeout" or "<step>: <library message>"
};

}  // namespace qel::relay
