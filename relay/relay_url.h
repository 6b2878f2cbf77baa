#pragma once

#include <cstdint>
#include <string>

namespace qel::relay {

// Where a relay URL points. The scheme is not kept: the relay is always
// reached over TLS.
struct RelayEndpoint {
  std::string host;
  std::uint16_t port = 443;
  std::string base_path;  // one trailing "/" removed; may be empty
};

// Splits `url` by "https?://([^/:]+)(?::(\d+))?(/.*)?" matched as a whole.
// A URL that does not match becomes the host name as it is (its calls then
// fail to resolve). Throws std::invalid_argument when the URL names a port
// above 65535: a start-up failure rather than a silently wrapped port.
RelayEndpoint parse_relay_url(const std::string& url);

}  // namespace qel::relay
